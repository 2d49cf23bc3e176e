#include "platform/stills/ffmpeg/picture_decoding.h"

#include "platform/error.h"
#include "platform/pictures/picture.h"

namespace {

[[noreturn]] void refuse(const std::string& what, const std::string& reason) { throw PlatformError(what + ": " + reason); }

} // namespace

av::CodecContextPtr openPictureDecoder(const std::string& what, const AVCodec* codec,
                                       const AVCodecParameters* parameters) {
  if (!codec) refuse(what, "no decoder for this picture format");
  av::CodecContextPtr context(avcodec_alloc_context3(codec));
  if (!context) refuse(what, averrorText(AVERROR(ENOMEM)));
  if (parameters) {
    int status = avcodec_parameters_to_context(context.get(), parameters);
    if (status < 0) refuse(what, averrorText(status));
  }
  context->thread_count = 1;
  context->max_pixels = kMaxPicturePixels;
  int status = avcodec_open2(context.get(), codec, nullptr);
  if (status < 0) refuse(what, averrorText(status));
  return context;
}

av::FramePtr decodeStep(const std::string& what, AVCodecContext* decoder, const AVPacket* packet) {
  int status = avcodec_send_packet(decoder, packet);
  if (status < 0 && status != AVERROR(EAGAIN) && status != AVERROR_EOF) refuse(what, averrorText(status));
  av::FramePtr frame = av::makeFrame();
  status = avcodec_receive_frame(decoder, frame.get());
  if (status == 0) return frame;
  if (status == AVERROR(EAGAIN)) return nullptr;
  if (status == AVERROR_EOF) refuse(what, "the file holds no picture");
  refuse(what, averrorText(status));
}

av::FramePtr decodeOnePicture(const std::string& what, AVCodecContext* decoder, const AVPacket* packet) {
  if (av::FramePtr frame = decodeStep(what, decoder, packet)) return frame;
  if (av::FramePtr frame = decodeStep(what, decoder, nullptr)) return frame;
  refuse(what, "the file holds no picture");
}
