#include "platform/pictures/picture.h"

extern "C" {
#include <libavutil/pixdesc.h>
}

#include "platform/colour/coded_colour.h"
#include "platform/pictures/picture_frame.h"

Picture::Picture(std::shared_ptr<const Data> data) : data_(std::move(data)) {}

int Picture::width() const { return data_->width; }
int Picture::height() const { return data_->height; }
const ColorSpace& Picture::colorSpace() const { return data_->space; }
const std::optional<HdrColour>& Picture::hdr() const { return data_->hdr; }
AlphaMode Picture::alpha() const { return data_->alpha; }

bool isGreyFormat(AVPixelFormat format) {
  const AVPixFmtDescriptor* desc = av_pix_fmt_desc_get(format);
  if (!desc) return false;
  // Palette formats are excluded by flag, since their component count does not tell whether the
  // colours are grey.
  return !(desc->flags & (AV_PIX_FMT_FLAG_RGB | AV_PIX_FMT_FLAG_PAL)) && desc->nb_components <= 2;
}

AVPixelFormat formatOf(const AVFrame* frame) { return static_cast<AVPixelFormat>(frame->format); }

std::optional<Picture> Picture::withColorSpace(ColorSpace space) const {
  if (isGreyFormat(formatOf(data_->frame.get()))) return std::nullopt;
  // Other Pictures may hold the same Data, so a copy is changed; the copied frame pointer still
  // shares the pixels.
  auto copy = std::make_shared<Data>(*data_);
  copy->space = std::move(space);
  return Picture(std::move(copy));
}

std::shared_ptr<const AVFrame> shareFrame(av::FramePtr frame) {
  return std::shared_ptr<const AVFrame>(frame.release(), [](const AVFrame* f) {
    // av_frame_free needs a non-const pointer it can set to null; it runs when the last owner lets
    // go.
    auto* owned = const_cast<AVFrame*>(f);
    av_frame_free(&owned);
  });
}

int matrixOf(const AVFrame* frame, int fallback) {
  const AVColorSpace matrix = codedColourOf(*frame).matrix;
  switch (matrix) {
  case AVCOL_SPC_UNSPECIFIED:
  case AVCOL_SPC_RESERVED:
  // The RGB id means no YCbCr matrix at all, so it cannot serve for a conversion.
  case AVCOL_SPC_RGB: return fallback;
  default: return matrix;
  }
}

bool isFullRange(const AVFrame* frame) {
  switch (formatOf(frame)) {
  case AV_PIX_FMT_YUVJ420P:
  case AV_PIX_FMT_YUVJ422P:
  case AV_PIX_FMT_YUVJ444P:
  case AV_PIX_FMT_YUVJ440P:
  // These formats are full range by definition, whatever color_range says.
  case AV_PIX_FMT_YUVJ411P: return true;
  default: return frame->color_range == AVCOL_RANGE_JPEG;
  }
}

bool hasAlphaChannel(const AVFrame* frame) {
  const AVPixFmtDescriptor* desc = av_pix_fmt_desc_get(formatOf(frame));
  return desc && (desc->flags & (AV_PIX_FMT_FLAG_ALPHA | AV_PIX_FMT_FLAG_PAL));
}
