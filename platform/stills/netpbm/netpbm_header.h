#pragma once
// The headers of the netpbm family: PBM, PGM and PPM (plain and raw), PAM,
// and the float maps PFM and PHM. Only platform/ sources include this.

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>

struct NetpbmHeader {
  enum class Raster {
    plainBits,   // P1: '0' and '1' characters
    packedBits,  // P4: eight pixels a byte, rows padded to whole bytes
    plainNumbers, // P2, P3: decimal numbers
    binary,       // P5, P6, P7: one byte a sample, two (big-endian) above maxval 255
    floats,       // PF, Pf: 32-bit floats, rows from the bottom
    halves,       // PH, Ph: 16-bit floats, rows from the bottom
  };
  Raster raster = Raster::binary;
  int width = 0, height = 0;
  int depth = 1;    // samples stored per pixel
  int channels = 1; // of them, those that make the picture: grey, grey and alpha, RGB, RGBA
  std::uint32_t maxval = 1;
  bool littleEndian = false; // float maps
  std::size_t rasterAt = 0;  // where the pixels begin
};

// Whether head begins with a netpbm family's magic number.
bool hasNetpbmSignature(std::span<const std::uint8_t> head);

// The header of the netpbm file bytes; refuses ("Cannot decode <path>: ...")
// one that is damaged or describes something else. Sizes are not bounded
// here.
NetpbmHeader netpbmHeader(const std::string& path, std::span<const std::uint8_t> bytes);
