#pragma once
// What the first directory of a TIFF-structured file says of itself, read
// without libtiff: enough for the TIFF and camera RAW families to tell an
// ordinary picture from a camera's raw data, which most RAW formats store
// in TIFF's structure. Only platform/ sources include this.

#include <cstdint>
#include <optional>
#include <span>

// Whether head starts with a TIFF or BigTIFF header, either byte order.
bool hasTiffHeader(std::span<const std::uint8_t> head);

struct TiffFirstDirectory {
  bool dngVersion = false;      // DNGVersion is present: a Digital Negative
  std::uint32_t subfileType = 0; // NewSubfileType; bit 0: a reduced-size copy
  std::uint16_t photometric = 0xFFFF; // absent: 0xFFFF
  std::uint16_t compression = 1;
};

// The first directory of file, a TIFF or BigTIFF file; nothing when it
// cannot be read.
std::optional<TiffFirstDirectory> firstTiffDirectory(std::span<const std::uint8_t> file);

// Whether the directory holds a picture as ordinary TIFF writers store one
// (the full-size picture, in a colour model and compression of TIFF's own),
// rather than a preview before a camera's raw data, or the raw data itself.
bool isOrdinaryPicture(const TiffFirstDirectory& directory);
