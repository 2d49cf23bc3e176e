#include "platform/pictures/surface.h"

#include <algorithm>
#include <climits>
#include <cmath>
#include <cstring>

extern "C" {
#include <libavutil/imgutils.h>
}

#include "platform/error.h"
#include "platform/pictures/colour.h"
#include "platform/pictures/hdr.h"
#include "platform/pictures/picture_frame.h"
#include "platform/pictures/pixel_memory.h"
#include "platform/pictures/scaler.h"

// ---------------------------------------------------------------- scaling

namespace {

constexpr int kScaleFlags = SWS_BICUBIC;
const std::string kDrawing = "Cannot draw the picture";

// One scaler per use, kept between calls: a run of equal frames reuses its
// tables instead of rebuilding them for every picture.
thread_local CachedScaler frameScaler;
thread_local CachedScaler rgbaScaler;

AVPixelFormat pixelFormatOf(SurfaceLayout layout) {
  return layout == SurfaceLayout::rgbaPremultiplied ? AV_PIX_FMT_RGBA : AV_PIX_FMT_BGRA;
}

[[noreturn]] void refuseDrawing(const std::string& reason) { throw PlatformError(kDrawing + ": " + reason); }

// Pixels in FFmpeg's layout (platform/pictures/pixel_memory.h): where they start and
// how far apart their rows are.
struct PixelRows {
  std::uint8_t* data;
  std::ptrdiff_t bytesPerRow;
};

void scaleInto(CachedScaler& scaler, const CachedScaler::Key& key, const std::uint8_t* const srcData[4],
               const int srcStrides[4], PixelRows dst) {
  std::uint8_t* dstData[4] = {dst.data, nullptr, nullptr, nullptr};
  const int dstStrides[4] = {static_cast<int>(dst.bytesPerRow), 0, 0, 0};
  scaler.scale(key, srcData, srcStrides, dstData, dstStrides, kDrawing);
}

CachedScaler::Key pictureKey(const Picture::Data& picture, AVPixelFormat format, int width, int height) {
  const AVFrame* frame = picture.frame.get();
  CachedScaler::Key key;
  key.srcWidth = frame->width;
  key.srcHeight = frame->height;
  key.srcFormat = formatOf(frame);
  key.dstWidth = width;
  key.dstHeight = height;
  key.dstFormat = format;
  key.srcMatrix = key.dstMatrix = picture.matrix;
  key.srcFullRange = picture.fullRange;
  key.flags = kScaleFlags;
  return key;
}

// HDR pictures are scaled into 16-bit planar R'G'B' (FFmpeg's own padded
// planes, kept between calls) and tone-mapped from there, so the tone map
// reads what the decoder gave, never an 8-bit truncation of it. Planar
// output is also swscale's fast way out of high-bit-depth YCbCr.
class DeepScratch {
public:
  AVFrame* get(int width, int height, AVPixelFormat format) {
    if (frame_ && frame_->width == width && frame_->height == height && frame_->format == format)
      return frame_.get();
    frame_.reset();
    av::FramePtr made = av::makeFrame();
    made->width = width;
    made->height = height;
    made->format = format;
    if (int status = av_frame_get_buffer(made.get(), 0); status < 0) throwAverror(kDrawing, status);
    frame_ = std::move(made);
    return frame_.get();
  }

private:
  av::FramePtr frame_;
};

thread_local CachedScaler deepScaler;
thread_local DeepScratch deepScratch;

void scaleHdrPicture(const Picture::Data& picture, AVPixelFormat format, int width, int height, PixelRows dst,
                     ColorSpace::Kind target) {
  const bool alpha = picture.alpha != AlphaMode::opaque;
  AVFrame* deep = deepScratch.get(width, height, alpha ? AV_PIX_FMT_GBRAP16 : AV_PIX_FMT_GBRP16);
  const AVFrame* frame = picture.frame.get();
  deepScaler.scale(pictureKey(picture, formatOf(deep), width, height), frame->data, frame->linesize, deep->data,
                   deep->linesize, kDrawing);
  const ToneMap::Planes planes{{deep->data[0], deep->data[1], deep->data[2], alpha ? deep->data[3] : nullptr},
                               {deep->linesize[0], deep->linesize[1], deep->linesize[2], deep->linesize[3]}};
  const SdrEncoding encoding = target == ColorSpace::Kind::itur709 ? SdrEncoding::bt709 : SdrEncoding::srgb;
  ToneMap::of(*picture.hdr, encoding)
      ->apply(planes, width, height, dst.data, dst.bytesPerRow, format == AV_PIX_FMT_BGRA);
}

// The picture's stored pixels, converted to 8-bit 4-byte pixels of format and
// scaled to width × height; HDR pictures tone-mapped into the target space.
void scalePicture(const Picture::Data& picture, AVPixelFormat format, int width, int height, PixelRows dst,
                  ColorSpace::Kind target) {
  if (picture.hdr) {
    scaleHdrPicture(picture, format, width, height, dst, target);
    return;
  }
  const AVFrame* frame = picture.frame.get();
  scaleInto(frameScaler, pictureKey(picture, format, width, height), frame->data, frame->linesize, dst);
}

void scalePixels(PixelRows src, int srcW, int srcH, AVPixelFormat format, int width, int height, PixelRows dst) {
  CachedScaler::Key key;
  key.srcWidth = srcW;
  key.srcHeight = srcH;
  key.srcFormat = key.dstFormat = format;
  key.dstWidth = width;
  key.dstHeight = height;
  key.flags = kScaleFlags;
  const std::uint8_t* srcData[4] = {src.data, nullptr, nullptr, nullptr};
  const int srcStrides[4] = {static_cast<int>(src.bytesPerRow), 0, 0, 0};
  scaleInto(rgbaScaler, key, srcData, srcStrides, dst);
}

// ---------------------------------------------------------------- pixels

// Working memory for pictures that cannot be drawn straight into the surface,
// kept between calls so that a run of frames allocates it once.
class Scratch {
public:
  PixelRows get(int width, int height) {
    std::optional<PixelLayout> layout = paddedPixelLayout(width, height);
    if (!layout) refuseDrawing("the picture is too large");
    if (!memory_ || memory_->layout().bytes < layout->bytes) {
      memory_.reset();
      memory_ = PixelMemory::allocate(width, height, false);
      if (!memory_) refuseDrawing("out of memory");
    }
    return {memory_->data(), layout->bytesPerRow};
  }

private:
  std::optional<PixelMemory> memory_;
};

thread_local Scratch straightScratch;
thread_local Scratch scaledScratch;

void premultiply(PixelRows pixels, int width, int height) {
  for (int y = 0; y < height; ++y) {
    std::uint8_t* p = pixels.data + y * pixels.bytesPerRow;
    for (int x = 0; x < width; ++x, p += 4) {
      unsigned a = p[3];
      if (a == 255) continue;
      for (int c = 0; c < 3; ++c) p[c] = static_cast<std::uint8_t>((p[c] * a + 127) / 255);
    }
  }
}

// Copies (opaque) or blends source-over (premultiplied) the stored pixels src,
// of size srcW × srcH, into the surface memory, read through orientation.
template <bool blend>
void composite(PixelRows src, int srcW, int srcH, const Orientation& o, std::uint8_t* dst, int width, int height,
               std::ptrdiff_t bytesPerRow) {
  const std::ptrdiff_t srcRow = src.bytesPerRow;
  // Per displayed row: where its first pixel is read, and the step between pixels.
  const std::ptrdiff_t stepX = o.swapAxes ? (o.flipY ? -srcRow : srcRow) : (o.flipX ? -4 : 4);
  for (int y = 0; y < height; ++y) {
    std::ptrdiff_t startX, startY;
    if (o.swapAxes) {
      startX = o.flipX ? srcW - 1 - y : y;
      startY = o.flipY ? srcH - 1 : 0;
    } else {
      startX = o.flipX ? srcW - 1 : 0;
      startY = o.flipY ? srcH - 1 - y : y;
    }
    const std::uint8_t* s = src.data + startY * srcRow + startX * 4;
    std::uint8_t* d = dst + y * bytesPerRow;
    for (int x = 0; x < width; ++x, s += stepX, d += 4) {
      if constexpr (blend) {
        unsigned keep = 255u - s[3];
        if (keep == 255) continue;
        for (int c = 0; c < 4; ++c) d[c] = static_cast<std::uint8_t>(s[c] + (d[c] * keep + 127) / 255);
      } else {
        std::memcpy(d, s, 4);
      }
    }
  }
}

} // namespace

// ---------------------------------------------------------------- Surface

std::optional<Surface> Surface::over(std::uint8_t* memory, std::int64_t width, std::int64_t height,
                                     std::ptrdiff_t bytesPerRow, SurfaceLayout layout, ColorSpace::Kind space) {
  if (!memory || width < 1 || height < 1 || width > INT_MAX || height > INT_MAX) return std::nullopt;
  if (av_image_check_size(static_cast<unsigned>(width), static_cast<unsigned>(height), 0, nullptr) < 0) return std::nullopt;
  std::optional<PixelLayout> padded = paddedPixelLayout(width, height);
  if (!padded || bytesPerRow < padded->bytesPerRow || bytesPerRow > INT_MAX) return std::nullopt;
  if (space != ColorSpace::Kind::srgb && space != ColorSpace::Kind::itur709) return std::nullopt;
  return Surface(memory, static_cast<int>(width), static_cast<int>(height), bytesPerRow, layout, space);
}

void Surface::fill(double grey, double alpha) {
  auto level = [](double v) { return static_cast<std::uint8_t>(std::lround(std::clamp(v, 0.0, 1.0) * 255)); };
  std::uint8_t a = level(alpha), g = level(grey * std::clamp(alpha, 0.0, 1.0));
  const std::uint8_t pixel[4] = {g, g, g, a};
  for (int y = 0; y < height_; ++y) {
    std::uint8_t* row = memory_ + y * bytesPerRow_;
    for (int x = 0; x < width_; ++x) std::memcpy(row + x * 4, pixel, 4);
  }
}

void Surface::draw(const Picture& picture) {
  const Picture::Data& data = picture.data();
  const Orientation& o = data.orientation;
  const AVPixelFormat format = pixelFormatOf(layout_);
  const int storedW = o.swapAxes ? height_ : width_;
  const int storedH = o.swapAxes ? width_ : height_;
  const ColourConversion colours = conversionFor(data, space_, layout_);
  const PixelRows surface{memory_, bytesPerRow_};

  if (data.alpha == AlphaMode::opaque) {
    if (o.isIdentity()) {
      scalePicture(data, format, width_, height_, surface, space_);
      convertColours(colours, memory_, width_, height_, bytesPerRow_);
      return;
    }
    PixelRows stored = scaledScratch.get(storedW, storedH);
    scalePicture(data, format, storedW, storedH, stored, space_);
    convertColours(colours, stored.data, storedW, storedH, stored.bytesPerRow);
    composite<false>(stored, storedW, storedH, o, memory_, width_, height_, bytesPerRow_);
    return;
  }

  // With alpha, colours are converted while straight and scaled once
  // premultiplied, so that transparent pixels lend no colour to their
  // neighbours.
  const AVFrame* frame = data.frame.get();
  const int srcW = frame->width, srcH = frame->height;
  PixelRows straight = straightScratch.get(srcW, srcH);
  scalePicture(data, format, srcW, srcH, straight, space_);
  if (colours.needed()) convertColours(colours, straight.data, srcW, srcH, straight.bytesPerRow);
  if (data.alpha == AlphaMode::straight) premultiply(straight, srcW, srcH);
  PixelRows stored = straight;
  if (srcW != storedW || srcH != storedH) {
    stored = scaledScratch.get(storedW, storedH);
    scalePixels(straight, srcW, srcH, format, storedW, storedH, stored);
  }
  composite<true>(stored, storedW, storedH, o, memory_, width_, height_, bytesPerRow_);
}
