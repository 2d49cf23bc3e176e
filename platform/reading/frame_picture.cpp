#include "platform/reading/frame_track.h"

#include "platform/colour/hdr.h"

std::optional<HdrColour> FrameSource::Track::hdrOf(const AVFrame* frame) {
  std::optional<HdrColour> now = hdrColourOf(frame, stream);
  if (now && hdr && now->transfer == hdr->transfer && now->primaries == hdr->primaries &&
      now->masteringPeak == 0 && now->contentPeak == 0) {
    now->masteringPeak = hdr->masteringPeak;
    now->contentPeak = hdr->contentPeak;
  }
  hdr = now;
  return now;
}

Picture FrameSource::Track::show(const std::shared_ptr<const AVFrame>& frame, std::int64_t pts) {
  auto data = std::make_shared<Picture::Data>();
  data->frame = frame;
  data->width = width;
  data->height = height;
  data->orientation = orientation;
  data->space = ColorSpace::named(ColorSpace::Kind::surfaceNative);
  data->alpha = hasAlphaChannel(frame.get()) ? AlphaMode::straight : AlphaMode::opaque;
  data->matrix = matrixOf(frame.get(), fallbackMatrix);
  data->fullRange = isFullRange(frame.get());
  data->hdr = hdrOf(frame.get());
  shownPts = pts;
  return Picture(std::move(data));
}
