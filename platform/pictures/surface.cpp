#include "platform/pictures/surface.h"

#include <algorithm>
#include <climits>
#include <cmath>
#include <cstring>
#include <optional>
#include <vector>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

extern "C" {
#include <libavutil/imgutils.h>
#include <libavutil/pixdesc.h>
}

#include "platform/colour/colour.h"
#include "platform/colour/deep_ycbcr.h"
#include "platform/colour/hdr.h"
#include "platform/error.h"
#include "platform/pictures/deep_rgb.h"
#include "platform/pictures/picture_frame.h"
#include "platform/pictures/pixel_memory.h"
#include "platform/pictures/scaler.h"
#include "platform/pictures/two_threads.h"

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
  key.threads = isWorthTwoThreads(std::int64_t{width} * height) ? 2 : 1;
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

// Rows of stored pixels drawn at a time where the picture is turned: a band
// of 64 rows becomes 256 bytes, four cache lines, of every displayed row.
constexpr int kBandRows = 64;
// Rows turned at once in registers: 16 rows make one cache line.
constexpr int kTurnRows = 16;

void placeRows(PixelRows rows, int begin, int end, int storedW, int storedH, const Orientation& o, PixelRows surface);

// Working memory for one band of rows, one per thread.
PixelRows bandMemory(int width);

// Deep R'G'B' planes of one band of rows, one per thread: converted from the
// decoded YCbCr and tone-mapped while they are still in the cache.
class DeepBand {
public:
  struct Rows {
    std::uint16_t* green;
    std::uint16_t* blue;
    std::uint16_t* red;
    std::ptrdiff_t bytesPerRow;
    ToneMap::Planes planes() const {
      auto bytes = [](const std::uint16_t* p) { return reinterpret_cast<const std::uint8_t*>(p); };
      return {{bytes(green), bytes(blue), bytes(red), nullptr}, {bytesPerRow, bytesPerRow, bytesPerRow, 0}};
    }
  };

  Rows rows(int width) {
    const std::size_t stride = std::size_t(width + 31) / 32 * 32; // samples: rows 64 bytes apart
    const std::size_t plane = stride * kBandRows;
    if (samples_.size() < 3 * plane) samples_.resize(3 * plane);
    std::uint16_t* first = samples_.data();
    return {first, first + plane, first + 2 * plane, static_cast<std::ptrdiff_t>(stride * 2)};
  }

private:
  std::vector<std::uint16_t> samples_;
};

thread_local DeepBand deepBand;

// The picture tone-mapped into 8-bit 4-byte pixels of format, scaled to
// storedW × storedH and written into dst through placing.
void toneMapPicture(const Picture::Data& picture, AVPixelFormat format, int storedW, int storedH, PixelRows dst,
                    ColorSpace::Kind target, const Orientation& placing) {
  const bool alpha = picture.alpha != AlphaMode::opaque;
  const AVFrame* frame = picture.frame.get();
  const SdrEncoding encoding = target == ColorSpace::Kind::itur709 ? SdrEncoding::bt709 : SdrEncoding::srgb;
  const std::shared_ptr<const ToneMap> map = ToneMap::of(*picture.hdr, encoding);
  const bool blueFirst = format == AV_PIX_FMT_BGRA;
  const bool direct = placing.isIdentity();
  const bool split = isWorthTwoThreads(std::int64_t{storedW} * storedH);

  // Drawn at its own size, opaque: converted and tone-mapped band by band,
  // in one pass over the picture.
  const std::optional<DeepYCbCr> ycbcr = !alpha && frame->width == storedW && frame->height == storedH
                                             ? DeepYCbCr::of(frame, picture.matrix, picture.fullRange)
                                             : std::nullopt;
  if (ycbcr) {
    auto bands = [&](int begin, int end) {
      const DeepBand::Rows deepRows = deepBand.rows(storedW);
      const ToneMap::Planes planes = deepRows.planes();
      const PixelRows band = direct ? PixelRows{} : bandMemory(storedW);
      for (int y = begin; y < end; y += kBandRows) {
        const int last = std::min(end, y + kBandRows);
        ycbcr->convert(y, last, deepRows.green, deepRows.blue, deepRows.red, deepRows.bytesPerRow);
        if (direct) {
          map->apply(planes, storedW, last - y, dst.data + y * dst.bytesPerRow, dst.bytesPerRow, blueFirst);
        } else {
          map->apply(planes, storedW, last - y, band.data, band.bytesPerRow, blueFirst);
          placeRows(band, y, last, storedW, storedH, placing, dst);
        }
      }
    };
    if (split) onTwoThreads(storedH, kBandRows, bands);
    else bands(0, storedH);
    return;
  }

  AVFrame* deep = deepScratch.get(storedW, storedH, alpha ? AV_PIX_FMT_GBRAP16 : AV_PIX_FMT_GBRP16);
  deepScaler.scale(pictureKey(picture, formatOf(deep), storedW, storedH), frame->data, frame->linesize, deep->data,
                   deep->linesize, kDrawing);
  auto planesFrom = [&](int row) {
    ToneMap::Planes planes{};
    for (int i = 0; i < 4; ++i) {
      const bool used = deep->data[i] && (i < 3 || alpha);
      planes.data[i] = used ? deep->data[i] + std::ptrdiff_t{row} * deep->linesize[i] : nullptr;
      planes.bytesPerRow[i] = deep->linesize[i];
    }
    return planes;
  };
  auto rows = [&](int begin, int end) {
    if (direct) {
      map->apply(planesFrom(begin), storedW, end - begin, dst.data + begin * dst.bytesPerRow, dst.bytesPerRow,
                 blueFirst);
      return;
    }
    // Turned pictures: each band tone-mapped into memory that stays in the
    // cache, and from there to its displayed place.
    const PixelRows band = bandMemory(storedW);
    for (int y = begin; y < end; y += kBandRows) {
      const int last = std::min(end, y + kBandRows);
      map->apply(planesFrom(y), storedW, last - y, band.data, band.bytesPerRow, blueFirst);
      placeRows(band, y, last, storedW, storedH, placing, dst);
    }
  };
  if (split) onTwoThreads(storedH, kBandRows, rows);
  else rows(0, storedH);
}

// The picture's stored pixels, converted to 8-bit 4-byte pixels of format and
// scaled to width × height; HDR pictures tone-mapped into the target space.
void scalePicture(const Picture::Data& picture, AVPixelFormat format, int width, int height, PixelRows dst,
                  ColorSpace::Kind target) {
  if (picture.hdr) {
    toneMapPicture(picture, format, width, height, dst, target, Orientation{});
    return;
  }
  const AVFrame* frame = picture.frame.get();
  if (frame->width == width && frame->height == height && isPackedDeepRgb(frame)) {
    narrowDeepRgb(frame, format == AV_PIX_FMT_BGRA, dst.data, dst.bytesPerRow);
    return;
  }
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

// Blends the premultiplied stored pixels src, of size srcW × srcH,
// source-over into the surface memory, read through orientation.
void blend(PixelRows src, int srcW, int srcH, const Orientation& o, std::uint8_t* dst, int width, int height,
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
      unsigned keep = 255u - s[3];
      if (keep == 255) continue;
      for (int c = 0; c < 4; ++c) d[c] = static_cast<std::uint8_t>(s[c] + (d[c] * keep + 127) / 255);
    }
  }
}

thread_local Scratch bandScratch;

PixelRows bandMemory(int width) { return bandScratch.get(width, kBandRows); }

void copyPixels(const std::uint8_t* src, std::uint8_t* dst, int count, bool reversed) {
  if (!reversed) {
    std::memcpy(dst, src, std::size_t(count) * 4);
    return;
  }
  for (int i = 0; i < count; ++i) std::memcpy(dst + (count - 1 - i) * 4, src + i * 4, 4);
}

// Four displayed rows' kTurnRows pixels each, from four neighbouring stored
// columns of kTurnRows rows: 4 × 4 blocks of pixels transposed in registers,
// and each displayed row's 64 bytes written past the cache where they fill a
// whole line (the reply is read from memory by the kernel, not from here).
void turnFourColumns(const std::uint8_t* from, std::ptrdiff_t fromBytesPerRow, std::uint8_t* const to[4],
                     bool reversed) {
  static_assert(kTurnRows == 16);
#if defined(__SSE2__)
  bool whole = true;
  for (int j = 0; j < 4; ++j) whole = whole && (reinterpret_cast<std::uintptr_t>(to[j]) & 63) == 0;
  // columns[j][g]: column j's pixels of rows 4g to 4g + 3.
  __m128i columns[4][kTurnRows / 4];
  for (int group = 0; group < kTurnRows / 4; ++group) {
    const std::uint8_t* rows = from + group * 4 * fromBytesPerRow;
    const __m128i r0 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(rows));
    const __m128i r1 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(rows + fromBytesPerRow));
    const __m128i r2 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(rows + 2 * fromBytesPerRow));
    const __m128i r3 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(rows + 3 * fromBytesPerRow));
    const __m128i t0 = _mm_unpacklo_epi32(r0, r1), t1 = _mm_unpacklo_epi32(r2, r3);
    const __m128i t2 = _mm_unpackhi_epi32(r0, r1), t3 = _mm_unpackhi_epi32(r2, r3);
    const int at = reversed ? kTurnRows / 4 - 1 - group : group;
    columns[0][at] = _mm_unpacklo_epi64(t0, t1);
    columns[1][at] = _mm_unpackhi_epi64(t0, t1);
    columns[2][at] = _mm_unpacklo_epi64(t2, t3);
    columns[3][at] = _mm_unpackhi_epi64(t2, t3);
  }
  // Each displayed row's line written in one go.
  for (int j = 0; j < 4; ++j)
    for (int part = 0; part < kTurnRows / 4; ++part) {
      const __m128i pixels = reversed ? _mm_shuffle_epi32(columns[j][part], 0x1B) : columns[j][part];
      auto* place = reinterpret_cast<__m128i*>(to[j] + part * 16);
      if (whole) _mm_stream_si128(place, pixels);
      else _mm_storeu_si128(place, pixels);
    }
#else
  for (int j = 0; j < 4; ++j)
    for (int i = 0; i < kTurnRows; ++i)
      std::memcpy(to[j] + (reversed ? kTurnRows - 1 - i : i) * 4, from + i * fromBytesPerRow + j * 4, 4);
#endif
}

// Stored rows [begin, end), whose first is at rows, written into the surface
// where the orientation shows them. Stored pixel (x, y) of a w × h picture is
// shown at (flipX ? w-1-x : x, flipY ? h-1-y : y), or with swapAxes at
// (flipY ? h-1-y : y, flipX ? w-1-x : x).
void placeRows(PixelRows rows, int begin, int end, int storedW, int storedH, const Orientation& o, PixelRows surface) {
  const int count = end - begin;
  if (!o.swapAxes) {
    for (int y = begin; y < end; ++y) {
      const int shownY = o.flipY ? storedH - 1 - y : y;
      copyPixels(rows.data + (y - begin) * rows.bytesPerRow, surface.data + shownY * surface.bytesPerRow, storedW,
                 o.flipX);
    }
    return;
  }
  // Each stored column becomes part of a displayed row: the rows give it
  // count neighbouring pixels, in order or reversed. Whole groups of
  // kTurnRows rows are turned in registers, four columns at a time, so that
  // each displayed row receives whole cache lines in one go.
  const int turned = count / kTurnRows * kTurnRows;
  const int firstX = o.flipY ? storedH - end : begin;
  auto shownRow = [&](int x) {
    const int shownY = o.flipX ? storedW - 1 - x : x;
    return surface.data + shownY * surface.bytesPerRow + std::ptrdiff_t{firstX} * 4;
  };
  if (turned > 0) {
    for (int x = 0; x + 4 <= storedW; x += 4) {
      std::uint8_t* const to[4] = {shownRow(x), shownRow(x + 1), shownRow(x + 2), shownRow(x + 3)};
      for (int group = 0; group < turned; group += kTurnRows) {
        // Reversed, the group's pixels land where the rows after it would otherwise.
        const std::ptrdiff_t at = (o.flipY ? count - group - kTurnRows : group) * 4;
        std::uint8_t* const groupTo[4] = {to[0] + at, to[1] + at, to[2] + at, to[3] + at};
        turnFourColumns(rows.data + group * rows.bytesPerRow + x * 4, rows.bytesPerRow, groupTo, o.flipY);
      }
    }
#if defined(__SSE2__)
    _mm_sfence(); // the streamed lines reach memory before anyone reads them
#endif
  }
  // What the groups leave: the last columns, and the last rows.
  for (int x = 0; x < storedW; ++x) {
    const int firstRow = x < storedW / 4 * 4 ? turned : 0;
    std::uint8_t* to = shownRow(x);
    for (int i = firstRow; i < count; ++i)
      std::memcpy(to + (o.flipY ? count - 1 - i : i) * 4, rows.data + i * rows.bytesPerRow + x * 4, 4);
  }
}

// The whole stored picture, in memory of its own, written into the surface
// through the orientation, in bands of rows on both cores.
void placePicture(PixelRows stored, int storedW, int storedH, const Orientation& o, PixelRows surface) {
  auto rows = [&](int begin, int end) {
    for (int y = begin; y < end; y += kBandRows) {
      const int last = std::min(end, y + kBandRows);
      placeRows({stored.data + y * stored.bytesPerRow, stored.bytesPerRow}, y, last, storedW, storedH, o, surface);
    }
  };
  if (isWorthTwoThreads(std::int64_t{storedW} * storedH)) onTwoThreads(storedH, kBandRows, rows);
  else rows(0, storedH);
}

// Whether the scaler converts each pair of rows of the picture on its own,
// as it does 8-bit 4:2:0 and 4:2:2 YCbCr drawn at its size: then a band of
// rows can be converted as a picture of its own, with the same result as in
// the whole. Other conversions filter across rows (chroma of deeper pictures
// is interpolated between rows) and are converted whole.
bool convertsRowPairsAlone(const AVFrame* frame, int storedW, int storedH) {
  switch (formatOf(frame)) {
  case AV_PIX_FMT_YUV420P:
  case AV_PIX_FMT_YUVJ420P:
  case AV_PIX_FMT_YUV422P:
  case AV_PIX_FMT_YUVJ422P: return frame->width == storedW && frame->height == storedH && storedH % 2 == 0;
  default: return false;
  }
}

thread_local CachedScaler bandScaler;
thread_local CachedScaler lastBandScaler; // for a shorter last band, so that neither is rebuilt per picture

// A turned picture converted band by band into memory that stays in the
// cache, and placed from there: the converted picture never goes through
// memory as a whole.
void drawTurnedInBands(const Picture::Data& picture, AVPixelFormat format, int storedW, int storedH,
                       PixelRows surface) {
  const AVFrame* frame = picture.frame.get();
  const AVPixFmtDescriptor* desc = av_pix_fmt_desc_get(formatOf(frame));
  auto rows = [&](int begin, int end) {
    const PixelRows band = bandMemory(storedW);
    for (int y = begin; y < end; y += kBandRows) {
      const int count = std::min(end, y + kBandRows) - y;
      const std::uint8_t* planes[4] = {};
      int strides[4] = {};
      for (int i = 0; i < 3; ++i) {
        const int row = i == 0 ? y : y >> desc->log2_chroma_h;
        planes[i] = frame->data[i] + std::ptrdiff_t{row} * frame->linesize[i];
        strides[i] = frame->linesize[i];
      }
      CachedScaler::Key key = pictureKey(picture, format, storedW, count);
      key.srcHeight = count;
      key.threads = 1;
      scaleInto(count == kBandRows ? bandScaler : lastBandScaler, key, planes, strides, band);
      placeRows(band, y, y + count, storedW, storedH, picture.orientation, surface);
    }
  };
  if (isWorthTwoThreads(std::int64_t{storedW} * storedH)) onTwoThreads(storedH, kBandRows, rows);
  else rows(0, storedH);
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
  // HDR pictures are tone-mapped while they are scaled (platform/colour/hdr.h).
  const ColourConversion colours =
      data.hdr ? ColourConversion{}
               : conversionFor(data.space, isGreyFormat(formatOf(data.frame.get())), space_,
                               layout_ == SurfaceLayout::rgbaPremultiplied ? ColourOrder::rgba : ColourOrder::bgra);
  const PixelRows surface{memory_, bytesPerRow_};

  if (data.alpha == AlphaMode::opaque) {
    if (o.isIdentity()) {
      scalePicture(data, format, width_, height_, surface, space_);
      convertColours(colours, memory_, width_, height_, bytesPerRow_);
      return;
    }
    if (data.hdr) {
      toneMapPicture(data, format, storedW, storedH, surface, space_, o);
      return;
    }
    if (!colours.needed() && convertsRowPairsAlone(data.frame.get(), storedW, storedH)) {
      drawTurnedInBands(data, format, storedW, storedH, surface);
      return;
    }
    PixelRows stored = scaledScratch.get(storedW, storedH);
    scalePicture(data, format, storedW, storedH, stored, space_);
    convertColours(colours, stored.data, storedW, storedH, stored.bytesPerRow);
    placePicture(stored, storedW, storedH, o, surface);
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
  blend(stored, storedW, storedH, o, memory_, width_, height_, bytesPerRow_);
}
