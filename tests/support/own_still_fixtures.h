#pragma once
// Photoshop documents and Apple icon files written byte by byte, for what no
// program on the machine writes: PackBits rows with no-op bytes, L*a*b*,
// bitmaps, floating-point samples, saved selections, PNG and ARGB icon
// entries.

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

struct PsdParts {
  int width = 0, height = 0;
  int depth = 8;                     // bits a sample: 1, 8, 16 or 32
  int mode = 3;                      // 0 bitmap, 1 grey, 2 indexed, 3 RGB, 4 CMYK, 9 L*a*b*
  std::vector<std::string> channels; // each: the rows of one channel, samples big-endian as stored
  std::string colourData;            // the palette of an indexed picture
  std::vector<std::pair<int, std::string>> resources; // image resources: id, data
  std::string layerSection;          // the layer and mask section, without its length
  enum class Packing { raw, packBits, packBitsWithNoOps } packing = Packing::raw;
  bool large = false; // PSB
};
// Parts of a picture of the given form, with no palette, resources or layer
// section, raw.
PsdParts psdParts(int width, int height, int depth, int mode, std::vector<std::string> channels);
std::string psdOf(const PsdParts& parts);

// The planes of interleaved 8-bit pixels of channels samples each.
std::vector<std::string> planesOf(const std::string& interleaved, int channels);

// The big-endian bytes of value, bytes long.
std::string bigEndian(std::uint64_t value, int bytes);

// An icon file of the given entries (type, data), in that order.
std::string icnsOf(const std::vector<std::pair<std::string, std::string>>& entries);
// Planes packed with the icon RLE: literal runs only, or with repeats of
// equal bytes where there are 3 or more.
std::string iconRle(const std::string& planes);
