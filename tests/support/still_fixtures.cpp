#include "support/still_fixtures.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <stdexcept>
#include <vector>

#include "support/fixtures.h"

namespace {

void putLe(std::string& out, std::uint64_t value, int bytes) {
  for (int i = 0; i < bytes; ++i) out += static_cast<char>(value >> (8 * i));
}

void putBe32(std::string& out, std::uint32_t value) {
  for (int i = 3; i >= 0; --i) out += static_cast<char>(value >> (8 * i));
}

std::uint32_t crc32(const std::string& bytes) {
  static const std::array<std::uint32_t, 256> table = [] {
    std::array<std::uint32_t, 256> made{};
    for (std::uint32_t n = 0; n < 256; ++n) {
      std::uint32_t c = n;
      for (int k = 0; k < 8; ++k) c = (c & 1) ? 0xEDB88320u ^ (c >> 1) : c >> 1;
      made[n] = c;
    }
    return made;
  }();
  std::uint32_t crc = 0xFFFFFFFFu;
  for (unsigned char byte : bytes) crc = table[(crc ^ byte) & 0xFF] ^ (crc >> 8);
  return crc ^ 0xFFFFFFFFu;
}

// A zlib stream holding data in stored (uncompressed) deflate blocks.
std::string zlibStored(const std::string& data) {
  std::string out("\x78\x01", 2);
  std::size_t at = 0;
  do {
    const std::size_t length = std::min<std::size_t>(data.size() - at, 65535);
    out += static_cast<char>(at + length == data.size() ? 1 : 0);
    putLe(out, length, 2);
    putLe(out, ~length & 0xFFFF, 2);
    out.append(data, at, length);
    at += length;
  } while (at < data.size());
  std::uint32_t a = 1, b = 0;
  for (unsigned char byte : data) {
    a = (a + byte) % 65521;
    b = (b + a) % 65521;
  }
  putBe32(out, b << 16 | a);
  return out;
}

} // namespace

std::string tgaOf(const std::string& rgba, int width, int height, bool rightToLeft, bool bottomUp, bool footer) {
  std::string tga;
  tga += '\0';           // no image identifier
  tga += '\0';           // no colour map
  tga += '\x02';         // uncompressed true colour
  tga.append(5, '\0');   // colour map specification
  putLe(tga, 0, 2);      // x origin
  putLe(tga, 0, 2);      // y origin
  putLe(tga, static_cast<std::uint64_t>(width), 2);
  putLe(tga, static_cast<std::uint64_t>(height), 2);
  tga += '\x20';         // 32 bits a pixel
  // 8 alpha bits; bit 4: right to left; bit 5: top to bottom.
  tga += static_cast<char>(0x08 | (rightToLeft ? 0x10 : 0) | (bottomUp ? 0 : 0x20));
  for (int row = 0; row < height; ++row) {
    const int y = bottomUp ? height - 1 - row : row;
    for (int column = 0; column < width; ++column) {
      const int x = rightToLeft ? width - 1 - column : column;
      const std::size_t at = (std::size_t(y) * width + x) * 4;
      tga += rgba[at + 2]; // blue, green, red, alpha
      tga += rgba[at + 1];
      tga += rgba[at + 0];
      tga += rgba[at + 3];
    }
  }
  if (footer) {
    putLe(tga, 0, 4); // no extension area
    putLe(tga, 0, 4); // no developer area
    tga.append("TRUEVISION-XFILE.\0", 18);
  }
  return tga;
}

std::string profileChunkData(const std::string& profile) {
  return std::string("ICC profile\0\0", 13) + zlibStored(profile);
}

std::string pngWithChunk(const std::string& png, const std::string& type, const std::string& data) {
  // Signature (8 bytes), then the header chunk: length, type, 13 bytes, CRC.
  const std::size_t afterHeader = 8 + 4 + 4 + 13 + 4;
  if (png.size() < afterHeader || png.compare(12, 4, "IHDR") != 0) throw std::runtime_error("not a PNG");
  std::string chunk;
  putBe32(chunk, static_cast<std::uint32_t>(data.size()));
  const std::string typed = type + data;
  chunk += typed;
  putBe32(chunk, crc32(typed));
  return png.substr(0, afterHeader) + chunk + png.substr(afterHeader);
}

std::string pngWithProfileChunk(const std::string& png, const std::string& chunkData) {
  return pngWithChunk(png, "iCCP", chunkData);
}

namespace {

// One directory entry of a little-endian classic TIFF.
struct Entry {
  std::uint16_t tag, type;
  std::uint32_t count;
  std::string value; // the value's bytes, little-endian
};

std::string shorts(std::initializer_list<std::uint16_t> values) {
  std::string out;
  for (std::uint16_t v : values) putLe(out, v, 2);
  return out;
}

std::string longs(std::initializer_list<std::uint32_t> values) {
  std::string out;
  for (std::uint32_t v : values) putLe(out, v, 4);
  return out;
}

std::string rationals(const std::vector<double>& values, bool isSigned) {
  std::string out;
  for (double v : values) {
    const auto numerator = static_cast<std::int64_t>(std::lround(v * 10000));
    putLe(out, isSigned ? static_cast<std::uint32_t>(static_cast<std::int32_t>(numerator)) : static_cast<std::uint32_t>(numerator), 4);
    putLe(out, 10000, 4);
  }
  return out;
}

// Lays entries (sorted by tag) out after the header, values that do not fit
// in an entry after the directory, then data; the entry for tag
// stripOffsetsTag gets data's offset.
std::string tiffWith(std::vector<Entry> entries, const std::string& data, std::uint16_t stripOffsetsTag) {
  const std::uint32_t directoryAt = 8;
  const std::uint32_t valuesAt = directoryAt + 2 + static_cast<std::uint32_t>(entries.size()) * 12 + 4;
  std::string values;
  for (const Entry& entry : entries)
    if (entry.value.size() > 4) values += entry.value + (entry.value.size() % 2 ? std::string(1, '\0') : "");
  const std::uint32_t dataAt = valuesAt + static_cast<std::uint32_t>(values.size());

  std::string out("II*\0", 4);
  putLe(out, directoryAt, 4);
  putLe(out, entries.size(), 2);
  std::uint32_t nextValue = valuesAt;
  for (const Entry& entry : entries) {
    putLe(out, entry.tag, 2);
    putLe(out, entry.type, 2);
    putLe(out, entry.count, 4);
    if (entry.tag == stripOffsetsTag) {
      putLe(out, dataAt, 4);
    } else if (entry.value.size() <= 4) {
      out += entry.value + std::string(4 - entry.value.size(), '\0');
    } else {
      putLe(out, nextValue, 4);
      nextValue += static_cast<std::uint32_t>(entry.value.size() + entry.value.size() % 2);
    }
  }
  putLe(out, 0, 4); // no next directory
  return out + values + data;
}

} // namespace

std::string dngOf(const DngBands& bands) {
  const int width = bands.width, height = bands.height;
  // Linear light of each band's red, green and blue.
  const double scene[4][3] = {{0.5, 0.5, 0.5}, {0.6, 0.1, 0.1}, {0.1, 0.6, 0.1}, {0.1, 0.1, 0.6}};
  const std::uint32_t white = 60000;
  std::string samples;
  for (int y = 0; y < height; ++y)
    for (int x = 0; x < width; ++x) {
      const int colour = (y % 2 == 0) ? (x % 2 == 0 ? 0 : 1) : (x % 2 == 0 ? 1 : 2); // RGGB
      putLe(samples, static_cast<std::uint64_t>(scene[x * 4 / width][colour] * white), 2);
    }
  const std::string make("Quillbeck\0", 10), model("Test DNG\0", 9);
  // From XYZ (D65) to linear sRGB: a sensor whose RGB is sRGB's.
  const std::vector<double> colourMatrix = {3.2406, -1.5372, -0.4986, -0.9689, 1.8758, 0.0415, 0.0557, -0.2040, 1.0570};
  std::vector<Entry> entries = {
      {254, 4, 1, longs({0})},                                   // NewSubfileType: the main picture
      {256, 4, 1, longs({static_cast<std::uint32_t>(width)})},
      {257, 4, 1, longs({static_cast<std::uint32_t>(height)})},
      {258, 3, 1, shorts({16})},                                 // BitsPerSample
      {259, 3, 1, shorts({1})},                                  // Compression: none
      {262, 3, 1, shorts({32803})},                              // Photometric: colour filter array
      {271, 2, static_cast<std::uint32_t>(make.size()), make},
      {272, 2, static_cast<std::uint32_t>(model.size()), model},
      {273, 4, 1, longs({0})},                                   // StripOffsets
      {274, 3, 1, shorts({static_cast<std::uint16_t>(bands.orientation)})},
      {277, 3, 1, shorts({1})},                                  // SamplesPerPixel
      {278, 4, 1, longs({static_cast<std::uint32_t>(height)})},  // RowsPerStrip
      {279, 4, 1, longs({static_cast<std::uint32_t>(samples.size())})},
      {284, 3, 1, shorts({1})},                                  // PlanarConfiguration
      {33421, 3, 2, shorts({2, 2})},                             // CFARepeatPatternDim
      {33422, 1, 4, std::string("\0\1\1\2", 4)},                 // CFAPattern: RGGB
      {50706, 1, 4, std::string("\1\4\0\0", 4)},                 // DNGVersion 1.4
      {50707, 1, 4, std::string("\1\1\0\0", 4)},                 // DNGBackwardVersion
      {50708, 2, static_cast<std::uint32_t>(model.size()), model}, // UniqueCameraModel
      {50717, 4, 1, longs({white})},                             // WhiteLevel
      {50721, 10, 9, rationals(colourMatrix, true)},             // ColorMatrix1
      {50728, 5, 3, rationals({1, 1, 1}, false)},                // AsShotNeutral
      {50778, 3, 1, shorts({21})},                               // CalibrationIlluminant1: D65
  };
  return tiffWith(std::move(entries), samples, 273);
}

std::string stillPicture() { return makeFixture("still_src.png", "-f lavfi -i testsrc2=s=70x46 -frames:v 1"); }

std::string deepStillPicture() {
  return makeFixture("still_src16.png", "-f lavfi -i testsrc2=s=70x46 -frames:v 1 -pix_fmt rgb48be");
}

std::string alphaStillPicture(const std::string& format) {
  return makeFixture("still_src_alpha_" + format + ".png",
                     "-f lavfi -i testsrc2=s=70x46 -frames:v 1 "
                     "-vf \"format=rgba,geq=r='r(X,Y)':g='g(X,Y)':b='b(X,Y)':a='X*255/69'\" -pix_fmt " +
                         format);
}

std::string convertFrom(const std::string& source, const std::string& name, const std::string& options) {
  return makeToolFixture(name, "convert " + shellQuote(source) + " " + options + " {out}");
}
