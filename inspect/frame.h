#pragma once
#include <cstdint>
#include <string>
#include <vector>

// width × height × 4 bytes: rows top to bottom without padding, each pixel
// red, green, blue, alpha; sRGB, straight alpha.
struct Raster {
  std::vector<std::uint8_t> bytes;
  std::int64_t width = 0;
  std::int64_t height = 0;

  const std::uint8_t* data() const { return bytes.data(); }
  std::size_t size() const { return bytes.size(); }
};

// The picture of a still file (still) or the movie frame shown at time
// seconds, as an RGBA raster.
Raster frame(const std::string& path, double time, bool still);
