#pragma once
// The samples of a TIFF directory's pixels, read through libtiff strip by
// strip or tile by tile (contiguous or planar, any compression libtiff
// decodes) and unpacked into rows of 8- or 16-bit samples. Only platform/
// sources include this.

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>

#include <tiffio.h>

#include "platform/stills/tiff/tiff_file.h"

// How the directory stores its samples.
struct TiffSamples {
  std::uint32_t width = 0, height = 0;
  std::uint16_t perPixel = 1;
  std::uint16_t bits = 1;
  std::uint16_t format = SAMPLEFORMAT_UINT;
  bool planar = false;
  bool tiled = false;
  std::uint32_t tileWidth = 0, tileHeight = 0;
  std::uint32_t rowsPerStrip = 0;
};

// Reads the layout of the file's first directory. Throws PlatformError
// "Cannot decode <path>: <reason>" for layouts no picture can have (no
// samples, more than 16 a pixel, sample sizes libtiff does not define) and
// for strips or tiles so large that a header must be lying.
TiffSamples tiffSamples(const TiffFile& file);

// Whether samples of this layout are kept at 16 bits (deeper than 8 bits,
// or floating point) rather than 8.
bool keepsDeepSamples(const TiffSamples& layout);

// Where unpacked samples go: rows of width pixels of channels samples
// each, 8 bits or (deep) 16 bits in the machine's byte order; interleaved
// in data, or, when planes are given, channel c alone in planes[c].
struct SampleRows {
  std::uint8_t* data = nullptr;
  std::ptrdiff_t rowBytes = 0;
  int channels = 0;
  bool deep = false;
  std::array<std::uint8_t*, 4> planes{};
  std::array<std::ptrdiff_t, 4> planeRowBytes{};

  bool planar() const { return planes[0] != nullptr; }
};

// How the samples are read:
// - levels: unsigned integers widened or narrowed to the kept depth (1-bit
//   0 and 1 become 0 and 255), signed ones shifted up by half their range
//   first, floating point 0…1 scaled and clipped;
// - indices: palette indices of at most 8 bits, kept as they are.
enum class SampleMeaning { levels, indices };

// Reads the first out.channels samples of every pixel of the file's first
// directory into out, as meaning says; invertFirst turns the first sample
// into its opposite level (for grey stored with 0 as white). Throws
// PlatformError "Cannot decode <path>: <libtiff's words or reason>".
void readTiffSamples(const TiffFile& file, const TiffSamples& layout, SampleRows out, SampleMeaning meaning,
                     bool invertFirst);
