#pragma once
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "platform/pictures/pixel_memory.h"

// width × height × 4 bytes: rows top to bottom without padding, each pixel
// red, green, blue, alpha; sRGB, straight alpha. The bytes are the first
// ones of a block that FFmpeg drew into with padded rows, moved together
// afterwards, so the picture is drawn once and never copied.
struct Raster {
  std::optional<PixelMemory> memory;
  std::size_t byteCount = 0;
  std::int64_t width = 0;
  std::int64_t height = 0;

  const std::uint8_t* data() const { return memory->data(); }
  std::size_t size() const { return byteCount; }
};

// The picture of a still file (still) or the movie frame shown at time
// seconds, as an RGBA raster.
Raster frame(const std::string& path, double time, bool still);
