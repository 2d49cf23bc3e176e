#pragma once
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>

// width × height × 4 bytes: rows top to bottom without padding, each pixel
// red, green, blue, alpha; sRGB, straight alpha. The bytes come from calloc,
// so a large raster starts zeroed without a pass over its memory.
struct Raster {
  struct Free {
    void operator()(std::uint8_t* p) const { std::free(p); }
  };
  std::unique_ptr<std::uint8_t[], Free> bytes;
  std::size_t byteCount = 0;
  std::int64_t width = 0;
  std::int64_t height = 0;

  const std::uint8_t* data() const { return bytes.get(); }
  std::size_t size() const { return byteCount; }
};

// The picture of a still file (still) or the movie frame shown at time
// seconds, as an RGBA raster.
Raster frame(const std::string& path, double time, bool still);
