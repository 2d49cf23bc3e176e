#pragma once
// Pixel format conversion and scaling with libswscale, with the context kept
// between calls: a run of equally shaped pictures builds the scaler's tables
// once. One piece serves drawing pictures and the movie writer's conversion
// to the encoder's format. Only platform/ sources include this.
//
// Destinations must be laid out for FFmpeg (platform/pictures/pixel_memory.h, or
// frames from av_frame_get_buffer): the scaler writes whole groups of pixels.

#include <string>

extern "C" {
#include <libavutil/pixfmt.h>
}

#include "platform/av_ptr.h"

class CachedScaler {
public:
  struct Key {
    int srcWidth = 0, srcHeight = 0;
    AVPixelFormat srcFormat = AV_PIX_FMT_NONE;
    int dstWidth = 0, dstHeight = 0;
    AVPixelFormat dstFormat = AV_PIX_FMT_NONE;
    // YCbCr on either side: its matrix (AVCOL_SPC_*) and whether it uses the
    // full 0–255 range. R'G'B' is always full range.
    int srcMatrix = AVCOL_SPC_BT709;
    bool srcFullRange = true;
    int dstMatrix = AVCOL_SPC_BT709;
    bool dstFullRange = true;
    int flags = 0; // SWS_* interpolation and rounding flags
    // Threads that share one conversion, each writing its own band of
    // destination rows; the result is the same for any number.
    int threads = 1;
    bool operator==(const Key&) const = default;
  };

  // Converts src (planes and strides as in an AVFrame) into dst. Throws
  // PlatformError "<what>: <reason>" when the formats are not supported or
  // the scaler fails.
  void scale(const Key& key, const std::uint8_t* const src[4], const int srcStrides[4], std::uint8_t* const dst[4],
             const int dstStrides[4], const std::string& what);

private:
  SwsContext* contextFor(const Key& key, const std::string& what);

  av::SwsPtr context_;
  Key key_{};
};
