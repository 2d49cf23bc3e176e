#include "platform/pictures/scaler.h"

extern "C" {
#include <libavutil/pixdesc.h>
#include <libswscale/swscale.h>
}

#include "platform/error.h"

namespace {

std::string formatName(AVPixelFormat format) {
  const char* name = av_get_pix_fmt_name(format);
  return name ? name : "unknown";
}

} // namespace

SwsContext* CachedScaler::contextFor(const Key& key, const std::string& what) {
  if (context_ && key == key_) return context_.get();
  context_.reset();
  if (!sws_isSupportedInput(key.srcFormat))
    throw PlatformError(what + ": pixel format " + formatName(key.srcFormat) + " is not supported");
  if (!sws_isSupportedOutput(key.dstFormat))
    throw PlatformError(what + ": pixel format " + formatName(key.dstFormat) + " cannot be written");
  context_.reset(sws_getContext(key.srcWidth, key.srcHeight, key.srcFormat, key.dstWidth, key.dstHeight,
                                key.dstFormat, key.flags, nullptr, nullptr, nullptr));
  if (!context_) throw PlatformError(what + ": the scaler cannot be set up");
  sws_setColorspaceDetails(context_.get(), sws_getCoefficients(key.srcMatrix), key.srcFullRange ? 1 : 0,
                           sws_getCoefficients(key.dstMatrix), key.dstFullRange ? 1 : 0, 0, 1 << 16, 1 << 16);
  key_ = key;
  return context_.get();
}

void CachedScaler::scale(const Key& key, const std::uint8_t* const src[4], const int srcStrides[4],
                         std::uint8_t* const dst[4], const int dstStrides[4], const std::string& what) {
  SwsContext* context = contextFor(key, what);
  int rows = sws_scale(context, src, srcStrides, 0, key.srcHeight, dst, dstStrides);
  if (rows < 0) {
    context_.reset(); // a failed run may leave the context half way through a picture
    throwAverror(what, rows);
  }
}
