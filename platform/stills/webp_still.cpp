#include "platform/stills/webp_still.h"

#include <cstring>
#include <memory>
#include <vector>

#include <webp/decode.h>
#include <webp/demux.h>

#include "platform/av_ptr.h"
#include "platform/error.h"
#include "platform/pictures/picture_frame.h"

namespace {

struct WebpDeleter {
  void operator()(WebPDemuxer* demuxer) const { WebPDemuxDelete(demuxer); }
  void operator()(WebPAnimDecoder* decoder) const { WebPAnimDecoderDelete(decoder); }
};
template <typename T>
using WebpPtr = std::unique_ptr<T, WebpDeleter>;

std::string statusText(VP8StatusCode status) {
  switch (status) {
  case VP8_STATUS_OUT_OF_MEMORY: return "out of memory";
  case VP8_STATUS_INVALID_PARAM: return "invalid parameter";
  case VP8_STATUS_BITSTREAM_ERROR: return "the WebP bitstream is damaged";
  case VP8_STATUS_UNSUPPORTED_FEATURE: return "a WebP feature libwebp does not support";
  case VP8_STATUS_NOT_ENOUGH_DATA: return "the WebP file is cut short";
  default: return "libwebp cannot decode the file";
  }
}

av::FramePtr pictureFrame(const std::string& path, int width, int height, AVPixelFormat format) {
  return stillFrame(path, width, height, format);
}

// The file's ICC profile chunk; empty when it has none.
std::vector<std::uint8_t> iccProfileOf(const WebPData& file) {
  WebpPtr<WebPDemuxer> demuxer(WebPDemux(&file));
  if (!demuxer || !(WebPDemuxGetI(demuxer.get(), WEBP_FF_FORMAT_FLAGS) & ICCP_FLAG)) return {};
  WebPChunkIterator chunk;
  if (!WebPDemuxGetChunk(demuxer.get(), "ICCP", 1, &chunk)) return {};
  std::vector<std::uint8_t> profile(chunk.chunk.bytes, chunk.chunk.bytes + chunk.chunk.size);
  WebPDemuxReleaseChunkIterator(&chunk);
  return profile;
}

av::FramePtr decodeStillPicture(const std::string& path, const WebPData& file, const WebPBitstreamFeatures& features) {
  const bool alpha = features.has_alpha;
  av::FramePtr frame = pictureFrame(path, features.width, features.height, alpha ? AV_PIX_FMT_RGBA : AV_PIX_FMT_RGB24);
  WebPDecoderConfig config;
  if (!WebPInitDecoderConfig(&config)) refuseStill(path, "libwebp cannot be set up");
  // Straight into the frame's memory, rows as FFmpeg lays them out.
  config.output.colorspace = alpha ? MODE_RGBA : MODE_RGB;
  // Loop filtering on a second thread.
  config.options.use_threads = 1;
  config.output.is_external_memory = 1;
  config.output.u.RGBA.rgba = frame->data[0];
  config.output.u.RGBA.stride = frame->linesize[0];
  config.output.u.RGBA.size = static_cast<std::size_t>(frame->linesize[0]) * static_cast<std::size_t>(frame->height);
  const VP8StatusCode status = WebPDecode(file.bytes, file.size, &config);
  WebPFreeDecBuffer(&config.output);
  if (status != VP8_STATUS_OK) refuseStill(path, statusText(status));
  return frame;
}

av::FramePtr decodeFirstFrame(const std::string& path, const WebPData& file) {
  WebPAnimDecoderOptions options;
  if (!WebPAnimDecoderOptionsInit(&options)) refuseStill(path, "libwebp cannot be set up");
  options.color_mode = MODE_RGBA;
  options.use_threads = 0;
  WebpPtr<WebPAnimDecoder> decoder(WebPAnimDecoderNew(&file, &options));
  if (!decoder) refuseStill(path, "the animated WebP file is damaged");
  WebPAnimInfo info;
  if (!WebPAnimDecoderGetInfo(decoder.get(), &info) || info.frame_count < 1) refuseStill(path, "the file holds no picture");
  std::uint8_t* canvas = nullptr;
  int timestamp = 0;
  if (!WebPAnimDecoderGetNext(decoder.get(), &canvas, &timestamp) || !canvas)
    refuseStill(path, "the first frame cannot be decoded");
  const int width = static_cast<int>(info.canvas_width), height = static_cast<int>(info.canvas_height);
  av::FramePtr frame = pictureFrame(path, width, height, AV_PIX_FMT_RGBA);
  for (int y = 0; y < height; ++y)
    std::memcpy(frame->data[0] + std::ptrdiff_t(y) * frame->linesize[0], canvas + std::ptrdiff_t(y) * width * 4,
                static_cast<std::size_t>(width) * 4);
  return frame;
}

bool claimsWebp(StillFile& file) {
  std::span<const std::uint8_t> head = file.head();
  return head.size() >= 12 && std::memcmp(head.data(), "RIFF", 4) == 0 && std::memcmp(head.data() + 8, "WEBP", 4) == 0;
}

Picture decodeWebp(StillFile& still) {
  std::span<const std::uint8_t> bytes = still.bytes();
  const WebPData file{bytes.data(), bytes.size()};
  WebPBitstreamFeatures features;
  if (const VP8StatusCode status = WebPGetFeatures(file.bytes, file.size, &features); status != VP8_STATUS_OK)
    refuseStill(still, statusText(status));
  // For an animation these are the canvas's, which libwebp allocates before
  // it decodes a frame.
  checkStillSize(still.path(), features.width, features.height);

  av::FramePtr frame = features.has_animation ? decodeFirstFrame(still.path(), file)
                                              : decodeStillPicture(still.path(), file, features);
  const AlphaMode alpha = formatOf(frame.get()) == AV_PIX_FMT_RGBA ? AlphaMode::straight : AlphaMode::opaque;
  return readerPicture(std::move(frame), stillProfileSpace(iccProfileOf(file)), alpha);
}

} // namespace

const StillReader kWebpStills = {"WebP", claimsWebp, decodeWebp};
