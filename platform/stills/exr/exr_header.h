#pragma once
// What an OpenEXR file's first header declares about its size, read before
// the OpenEXR library sees the file: the library allocates its tables and
// buffers from these numbers as it opens a file, so absurd ones are refused
// first. Only platform/ sources include this.

#include <cstdint>
#include <optional>
#include <span>
#include <string>

// An inclusive pixel rectangle, as OpenEXR's box2i.
struct ExrBox {
  std::int64_t xMin = 0, yMin = 0, xMax = -1, yMax = -1;
  std::int64_t width() const { return xMax - xMin + 1; }
  std::int64_t height() const { return yMax - yMin + 1; }
};

struct ExrDeclared {
  std::optional<ExrBox> dataWindow, displayWindow;
  std::optional<int> compression;                 // OpenEXR's numbering
  std::optional<std::int64_t> tileWidth, tileHeight; // tiled files
};

// Whether bytes begin with OpenEXR's magic number.
bool hasExrSignature(std::span<const std::uint8_t> head);

// The first header's size attributes, as far as they can be read; what a
// truncated or damaged header leaves out stays unset, for the library to
// judge.
ExrDeclared exrDeclared(std::span<const std::uint8_t> file);

// Refuses ("Cannot decode <path>: ...") a file whose declared windows, tiles
// or chunk count cannot belong to a picture we would draw, or that cannot
// hold the offset table its windows need.
void checkExrDeclared(const std::string& path, const ExrDeclared& declared, std::int64_t fileSize);
