#include "platform/stills/tiff/tiff_samples.h"

#include <algorithm>
#include <atomic>
#include <bit>
#include <cmath>
#include <cstring>
#include <exception>
#include <mutex>
#include <new>
#include <thread>
#include <vector>

#include "platform/stills/common/still_reader.h"

namespace {

constexpr std::uint16_t kMaxSamplesPerPixel = 16;
// No strip or tile of a picture within the pixel bound needs more: a
// header that claims more is lying, and is refused before the memory is
// taken.
constexpr std::uint64_t kMaxBlockBytes = std::uint64_t{1} << 30;
// Tiles are at most this long a side unless the picture itself is longer:
// a tiny picture may sit in one larger tile, but not in one of 65536².
constexpr std::uint32_t kMaxSmallPictureTile = 1024;

bool isKnownSampleSize(std::uint16_t format, std::uint16_t bits) {
  switch (format) {
  case SAMPLEFORMAT_UINT:
  case SAMPLEFORMAT_INT: return (bits >= 1 && bits <= 16) || bits == 24 || bits == 32;
  case SAMPLEFORMAT_IEEEFP: return bits == 16 || bits == 32 || bits == 64;
  default: return false;
  }
}

std::uint32_t longestTileSide(std::uint32_t pictureSide) {
  return std::max(kMaxSmallPictureTile, (pictureSide + 15) / 16 * 16);
}

float halfToFloat(std::uint16_t half) {
  const std::uint32_t sign = std::uint32_t(half & 0x8000) << 16;
  const std::uint32_t exponent = (half >> 10) & 0x1F, mantissa = half & 0x3FF;
  if (exponent == 0) return (sign ? -1.0f : 1.0f) * std::ldexp(static_cast<float>(mantissa), -24);
  if (exponent == 31) return std::bit_cast<float>(sign | 0x7F800000u | mantissa << 13);
  return std::bit_cast<float>(sign | (exponent + 112) << 23 | mantissa << 13);
}

template <typename T>
T load(const std::uint8_t* at) {
  T value;
  std::memcpy(&value, at, sizeof value);
  return value;
}

// Turns stored samples into kept ones. libtiff has already put samples of
// 16, 24, 32 and 64 bits in the machine's byte order; narrower ones are a
// bit stream, most significant bit first, each row starting on a byte.
class Unpacker {
public:
  Unpacker(const TiffSamples& layout, SampleMeaning meaning, bool invertFirst, bool deep)
      : bits_(layout.bits), format_(layout.format), invertFirst_(invertFirst), deep_(deep),
        top_(deep ? 65535u : 255u) {
    if (format_ != SAMPLEFORMAT_IEEEFP && bits_ <= 16) {
      first_ = table(meaning, invertFirst);
      other_ = invertFirst ? table(meaning, false) : first_;
    }
  }

  // count samples from each of n pixels: pixel i's sample c is stored sample
  // i × step + c of row, and goes to into[firstChannel + c] + i × intoStep.
  void unpack(const std::uint8_t* row, std::uint32_t n, int step, int count, int firstChannel,
              std::uint8_t* const* into, std::size_t intoStep) const {
    for (int c = 0; c < count; ++c) {
      const int channel = firstChannel + c;
      std::uint8_t* out = into[channel];
      for (std::uint32_t i = 0; i < n; ++i, out += intoStep) {
        const std::size_t k = std::size_t(i) * static_cast<std::size_t>(step) + static_cast<std::size_t>(c);
        const std::uint32_t value = level(row, k, channel == 0);
        if (deep_) {
          const auto deepValue = static_cast<std::uint16_t>(value);
          std::memcpy(out, &deepValue, 2);
        } else {
          *out = static_cast<std::uint8_t>(value);
        }
      }
    }
  }

private:
  std::vector<std::uint16_t> table(SampleMeaning meaning, bool invert) const {
    const std::uint32_t storedTop = (1u << bits_) - 1;
    std::vector<std::uint16_t> levels(storedTop + 1);
    for (std::uint32_t raw = 0; raw <= storedTop; ++raw) {
      std::uint64_t value = format_ == SAMPLEFORMAT_INT ? raw ^ (1u << (bits_ - 1)) : raw;
      if (meaning == SampleMeaning::levels) value = (value * top_ + storedTop / 2) / storedTop;
      if (invert) value = top_ - std::min<std::uint64_t>(value, top_);
      levels[raw] = static_cast<std::uint16_t>(value);
    }
    return levels;
  }

  std::uint32_t raw(const std::uint8_t* row, std::size_t k) const {
    switch (bits_) {
    case 8: return row[k];
    case 16: return load<std::uint16_t>(row + k * 2);
    case 24: return row[k * 3] | row[k * 3 + 1] << 8 | std::uint32_t(row[k * 3 + 2]) << 16;
    case 32: return load<std::uint32_t>(row + k * 4);
    default: {
      const std::size_t bit = k * bits_;
      // Up to 16 bits starting anywhere in a byte span at most three bytes.
      std::uint32_t window = std::uint32_t(row[bit / 8]) << 16;
      if ((bit % 8) + bits_ > 8) window |= std::uint32_t(row[bit / 8 + 1]) << 8;
      if ((bit % 8) + bits_ > 16) window |= row[bit / 8 + 2];
      return (window >> (24 - (bit % 8) - bits_)) & ((1u << bits_) - 1);
    }
    }
  }

  std::uint32_t level(const std::uint8_t* row, std::size_t k, bool first) const {
    std::uint32_t value;
    if (format_ == SAMPLEFORMAT_IEEEFP) {
      double sample = bits_ == 16 ? halfToFloat(load<std::uint16_t>(row + k * 2))
                      : bits_ == 32 ? load<float>(row + k * 4)
                                    : load<double>(row + k * 8);
      if (!(sample > 0)) sample = 0; // NaN too
      value = static_cast<std::uint32_t>(std::min(sample, 1.0) * top_ + 0.5);
    } else if (bits_ <= 16) {
      return (first ? first_ : other_)[raw(row, k)];
    } else {
      std::uint64_t stored = raw(row, k);
      if (format_ == SAMPLEFORMAT_INT) stored ^= std::uint64_t{1} << (bits_ - 1);
      const std::uint64_t storedTop = (std::uint64_t{1} << bits_) - 1;
      value = static_cast<std::uint32_t>((stored * top_ + storedTop / 2) / storedTop);
    }
    return first && invertFirst_ ? top_ - value : value;
  }

  std::uint16_t bits_, format_;
  bool invertFirst_, deep_;
  std::uint32_t top_;
  std::vector<std::uint16_t> first_, other_;
};

// Interleaved samples of n pixels, perPixel a pixel, into planes of their
// own: the first channels of them, as stored. One pass over the row, each
// pixel's samples written out together.
template <typename Sample, int channels>
void spreadPixels(const std::uint8_t* row, std::uint32_t n, int perPixel, std::uint8_t* const* into) {
  const std::size_t pixelBytes = sizeof(Sample) * static_cast<std::size_t>(perPixel);
  for (std::uint32_t i = 0; i < n; ++i, row += pixelBytes) {
    Sample samples[channels];
    std::memcpy(samples, row, sizeof samples);
    for (int c = 0; c < channels; ++c) std::memcpy(into[c] + i * sizeof(Sample), &samples[c], sizeof(Sample));
  }
}

void spread(const std::uint8_t* row, std::uint32_t n, int perPixel, int channels, bool deep, std::uint8_t* const* into) {
  switch (channels * (deep ? 2 : 1)) {
  case 3: spreadPixels<std::uint8_t, 3>(row, n, perPixel, into); break;
  case 4: spreadPixels<std::uint8_t, 4>(row, n, perPixel, into); break;
  case 6: spreadPixels<std::uint16_t, 3>(row, n, perPixel, into); break;
  case 8: spreadPixels<std::uint16_t, 4>(row, n, perPixel, into); break;
  default:
    for (int c = 0; c < channels; ++c) {
      if (deep) spreadPixels<std::uint16_t, 1>(row + c * 2, n, perPixel, into + c);
      else spreadPixels<std::uint8_t, 1>(row + c, n, perPixel, into + c);
    }
  }
}

std::vector<std::uint8_t> blockBuffer(const TiffFile& file, std::uint64_t bytes) {
  try {
    return std::vector<std::uint8_t>(static_cast<std::size_t>(bytes));
  } catch (const std::bad_alloc&) {
    refuseStill(file.path(), "out of memory");
  }
}

// A strip or tile: its number in the file, its plane, and the pixels it covers.
struct Block {
  std::uint32_t index;
  int plane;
  std::uint32_t x, y, columns, rows;
};

std::vector<Block> blocksOf(const TiffFile& file, const TiffSamples& layout, int planes) {
  TIFF* tif = file.tif();
  const std::uint32_t width = layout.width, height = layout.height;
  const std::uint32_t stepX = layout.tiled ? layout.tileWidth : width;
  const std::uint32_t stepY = layout.tiled ? layout.tileHeight : std::min(layout.rowsPerStrip, height);
  std::vector<Block> blocks;
  for (int plane = 0; plane < planes; ++plane)
    for (std::uint32_t y = 0; y < height; y += stepY)
      for (std::uint32_t x = 0; x < width; x += stepX) {
        const auto sample = static_cast<std::uint16_t>(plane);
        const std::uint32_t index = layout.tiled ? TIFFComputeTile(tif, x, y, 0, sample) : TIFFComputeStrip(tif, y, sample);
        blocks.push_back({index, plane, x, y, std::min(stepX, width - x), std::min(stepY, height - y)});
      }
  return blocks;
}

// Decodes blocks one after another from file into a buffer of its own,
// taking the next from next, and hands each stored row to segment.
template <typename Segment>
void decodeBlocks(const TiffFile& file, const TiffSamples& layout, const std::vector<Block>& blocks,
                  std::atomic<std::size_t>& next, const std::atomic<bool>& stop, Segment& segment) {
  TIFF* tif = file.tif();
  const std::uint64_t blockBytes = static_cast<std::uint64_t>(layout.tiled ? TIFFTileSize64(tif) : TIFFStripSize64(tif));
  const std::uint64_t rowBytes =
      static_cast<std::uint64_t>(layout.tiled ? TIFFTileRowSize64(tif) : TIFFScanlineSize64(tif));
  std::vector<std::uint8_t> buffer = blockBuffer(file, blockBytes);
  for (std::size_t i; !stop && (i = next++) < blocks.size();) {
    const Block& block = blocks[i];
    if (layout.tiled) {
      if (TIFFReadEncodedTile(tif, block.index, buffer.data(), static_cast<tmsize_t>(blockBytes)) < 0)
        file.fail("a tile cannot be decoded");
    } else {
      const auto wanted = static_cast<tmsize_t>(rowBytes * block.rows);
      if (TIFFReadEncodedStrip(tif, block.index, buffer.data(), wanted) < wanted) file.fail("a strip cannot be decoded");
    }
    for (std::uint32_t r = 0; r < block.rows; ++r)
      segment(block.plane, block.y + r, block.x, block.columns, buffer.data() + r * rowBytes);
  }
}

// Pictures of at least this many pixels are decoded on every core: strips
// and tiles are independent, and each thread reads the same bytes through a
// libtiff handle of its own.
constexpr std::uint64_t kParallelPixels = std::uint64_t{1} << 20;

// Calls segment(plane, y, x, n, row) for every stored row of n pixels that
// starts at pixel (x, y), plane by plane (contiguous samples are one plane);
// calls for different blocks may come at once from different threads, and
// always for different pixels.
template <typename Segment>
void forEachStoredRow(const TiffFile& file, const TiffSamples& layout, int planes, Segment segment) {
  const std::vector<Block> blocks = blocksOf(file, layout, planes);
  std::atomic<std::size_t> next{0};
  std::atomic<bool> stop{false};
  const bool large = std::uint64_t(layout.width) * layout.height >= kParallelPixels;
  const std::size_t threads = large ? std::min<std::size_t>(blocks.size(), std::max(1u, std::thread::hardware_concurrency())) : 1;
  if (threads <= 1) {
    decodeBlocks(file, layout, blocks, next, stop, segment);
    return;
  }
  std::mutex failing;
  std::exception_ptr failure;
  auto guarded = [&](auto work) {
    try {
      work();
    } catch (...) {
      const std::lock_guard<std::mutex> lock(failing);
      if (!failure) failure = std::current_exception();
      stop = true;
    }
  };
  std::vector<std::thread> helpers;
  for (std::size_t t = 1; t < threads; ++t)
    helpers.emplace_back([&] {
      guarded([&] {
        const std::unique_ptr<TiffFile> own = file.another();
        decodeBlocks(*own, layout, blocks, next, stop, segment);
      });
    });
  guarded([&] { decodeBlocks(file, layout, blocks, next, stop, segment); });
  for (std::thread& helper : helpers) helper.join();
  if (failure) std::rethrow_exception(failure);
}

} // namespace

TiffSamples tiffSamples(const TiffFile& file) {
  TIFF* tif = file.tif();
  TiffSamples layout;
  std::uint16_t planarConfig = PLANARCONFIG_CONTIG;
  if (!TIFFGetField(tif, TIFFTAG_IMAGEWIDTH, &layout.width) || !TIFFGetField(tif, TIFFTAG_IMAGELENGTH, &layout.height))
    file.fail("the picture has no size");
  checkStillSize(file.path(), layout.width, layout.height);
  TIFFGetFieldDefaulted(tif, TIFFTAG_SAMPLESPERPIXEL, &layout.perPixel);
  TIFFGetFieldDefaulted(tif, TIFFTAG_BITSPERSAMPLE, &layout.bits);
  TIFFGetFieldDefaulted(tif, TIFFTAG_SAMPLEFORMAT, &layout.format);
  TIFFGetFieldDefaulted(tif, TIFFTAG_PLANARCONFIG, &planarConfig);
  if (layout.format == SAMPLEFORMAT_VOID) layout.format = SAMPLEFORMAT_UINT;
  if (layout.perPixel < 1 || layout.perPixel > kMaxSamplesPerPixel)
    refuseStill(file.path(), "unsupported number of samples per pixel");
  if (!isKnownSampleSize(layout.format, layout.bits)) refuseStill(file.path(), "unsupported sample format");
  layout.planar = planarConfig == PLANARCONFIG_SEPARATE && layout.perPixel > 1;
  layout.tiled = TIFFIsTiled(tif);

  std::uint64_t blockBytes = 0;
  if (layout.tiled) {
    TIFFGetField(tif, TIFFTAG_TILEWIDTH, &layout.tileWidth);
    TIFFGetField(tif, TIFFTAG_TILELENGTH, &layout.tileHeight);
    if (layout.tileWidth < 1 || layout.tileHeight < 1 || layout.tileWidth > longestTileSide(layout.width) ||
        layout.tileHeight > longestTileSide(layout.height))
      refuseStill(file.path(), "unsupported tile size");
    blockBytes = static_cast<std::uint64_t>(TIFFTileSize64(tif));
  } else {
    TIFFGetFieldDefaulted(tif, TIFFTAG_ROWSPERSTRIP, &layout.rowsPerStrip);
    if (layout.rowsPerStrip < 1) layout.rowsPerStrip = layout.height;
    blockBytes = static_cast<std::uint64_t>(TIFFStripSize64(tif));
  }
  if (blockBytes < 1 || blockBytes > kMaxBlockBytes) file.fail("unsupported strip or tile size");
  return layout;
}

bool keepsDeepSamples(const TiffSamples& layout) {
  return layout.bits > 8 || layout.format == SAMPLEFORMAT_IEEEFP;
}

void readTiffSamples(const TiffFile& file, const TiffSamples& layout, SampleRows out, SampleMeaning meaning,
                     bool invertFirst) {
  const Unpacker unpacker(layout, meaning, invertFirst, out.deep);
  const std::size_t sampleBytes = out.deep ? 2 : 1;
  const std::size_t intoStep = out.planar() ? sampleBytes : sampleBytes * static_cast<std::size_t>(out.channels);
  // Samples that are already what is kept are copied as they are.
  const bool asStored = !invertFirst && meaning == SampleMeaning::levels && layout.format == SAMPLEFORMAT_UINT &&
                        layout.bits == (out.deep ? 16 : 8);
  const bool copiesRows = asStored && !layout.planar && !out.planar() && out.channels == layout.perPixel;
  const int planes = layout.planar ? std::min<int>(out.channels, layout.perPixel) : 1;
  forEachStoredRow(file, layout, planes, [&](int plane, std::uint32_t y, std::uint32_t x, std::uint32_t n,
                                             const std::uint8_t* row) {
    // Up to five channels: CMYK and alpha.
    std::array<std::uint8_t*, kMaxSamplesPerPixel> into{};
    for (int c = 0; c < out.channels; ++c)
      into[static_cast<std::size_t>(c)] =
          out.planar() ? out.planes[static_cast<std::size_t>(c)] + std::ptrdiff_t(y) * out.planeRowBytes[static_cast<std::size_t>(c)] + x * sampleBytes
                       : out.data + std::ptrdiff_t(y) * out.rowBytes + x * intoStep + static_cast<std::size_t>(c) * sampleBytes;
    if (copiesRows) std::memcpy(into[0], row, n * intoStep);
    else if (asStored && out.planar() && layout.planar) std::memcpy(into[static_cast<std::size_t>(plane)], row, n * sampleBytes);
    else if (asStored && out.planar()) spread(row, n, layout.perPixel, out.channels, out.deep, into.data());
    else if (layout.planar) unpacker.unpack(row, n, 1, 1, plane, into.data(), intoStep);
    else unpacker.unpack(row, n, layout.perPixel, out.channels, 0, into.data(), intoStep);
  });
}
