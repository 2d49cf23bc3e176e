#include "platform/pictures/scaler.h"

extern "C" {
#include <libavutil/buffer.h>
#include <libavutil/opt.h>
#include <libavutil/pixdesc.h>
#include <libswscale/swscale.h>
}

#include "platform/error.h"

namespace {

std::string formatName(AVPixelFormat format) {
  const char* name = av_get_pix_fmt_name(format);
  return name ? name : "unknown";
}

bool setOptions(SwsContext* context, const CachedScaler::Key& key) {
  auto set = [&](const char* name, std::int64_t value) { return av_opt_set_int(context, name, value, 0) >= 0; };
  return set("srcw", key.srcWidth) && set("srch", key.srcHeight) && set("src_format", key.srcFormat) &&
         set("dstw", key.dstWidth) && set("dsth", key.dstHeight) && set("dst_format", key.dstFormat) &&
         set("sws_flags", key.flags) && set("threads", key.threads);
}

void keepNothing(void*, std::uint8_t*) {}

// A frame over planes that belong to someone else. The threaded scaler takes
// frames and references their buffers; a buffer that frees nothing stands in
// for the owner, who keeps the planes alive for the length of the call.
av::FramePtr borrowedFrame(const std::uint8_t* const planes[4], const int strides[4], int width, int height,
                           AVPixelFormat format, const std::string& what) {
  av::FramePtr frame = av::makeFrame();
  frame->width = width;
  frame->height = height;
  frame->format = format;
  for (int i = 0; i < 4; ++i) {
    frame->data[i] = const_cast<std::uint8_t*>(planes[i]);
    frame->linesize[i] = strides[i];
  }
  // Any byte will do for the stand-in: it is never read through.
  frame->buf[0] = av_buffer_create(frame->data[0], 1, keepNothing, nullptr, 0);
  if (!frame->buf[0]) throw PlatformError(what + ": out of memory");
  return frame;
}

} // namespace

SwsContext* CachedScaler::contextFor(const Key& key, const std::string& what) {
  if (context_ && key == key_) return context_.get();
  context_.reset();
  if (!sws_isSupportedInput(key.srcFormat))
    throw PlatformError(what + ": pixel format " + formatName(key.srcFormat) + " is not supported");
  if (!sws_isSupportedOutput(key.dstFormat))
    throw PlatformError(what + ": pixel format " + formatName(key.dstFormat) + " cannot be written");
  av::SwsPtr made(sws_alloc_context());
  if (!made || !setOptions(made.get(), key)) throw PlatformError(what + ": the scaler cannot be set up");
  if (sws_init_context(made.get(), nullptr, nullptr) < 0) throw PlatformError(what + ": the scaler cannot be set up");
  // After initialising: only then does a threaded context hand the matrix
  // and range on to the contexts of its threads.
  sws_setColorspaceDetails(made.get(), sws_getCoefficients(key.srcMatrix), key.srcFullRange ? 1 : 0,
                           sws_getCoefficients(key.dstMatrix), key.dstFullRange ? 1 : 0, 0, 1 << 16, 1 << 16);
  context_ = std::move(made);
  key_ = key;
  return context_.get();
}

void CachedScaler::scale(const Key& key, const std::uint8_t* const src[4], const int srcStrides[4],
                         std::uint8_t* const dst[4], const int dstStrides[4], const std::string& what) {
  SwsContext* context = contextFor(key, what);
  int status;
  if (key.threads > 1) {
    // Only the frame interface spreads a conversion over the scaler's threads.
    av::FramePtr from = borrowedFrame(src, srcStrides, key.srcWidth, key.srcHeight, key.srcFormat, what);
    av::FramePtr to = borrowedFrame(dst, dstStrides, key.dstWidth, key.dstHeight, key.dstFormat, what);
    status = sws_scale_frame(context, to.get(), from.get());
  } else {
    status = sws_scale(context, src, srcStrides, 0, key.srcHeight, dst, dstStrides);
  }
  if (status < 0) {
    context_.reset(); // a failed run may leave the context half way through a picture
    throwAverror(what, status);
  }
}
