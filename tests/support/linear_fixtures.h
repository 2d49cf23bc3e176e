#pragma once
// Scene-linear fixtures: OpenEXR files written through the OpenEXR library
// (no picture tool here writes them), with OpenEXR's own reading of a file
// as the reference picture; and the sRGB encoding the references use.

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

#include <ImfCompression.h>
#include <ImfLineOrder.h>

// The exact sRGB encoding of a linear value, clipped to [0, 1]; NaN is 0.
double srgbEncoded(double linear);
// The same as an 8-bit level.
std::uint8_t srgbByte(double linear);

struct ExrPlan {
  enum class Channels { rgba, rgb, y, ya, yca };
  int width = 70, height = 46;
  Channels channels = Channels::rgba;
  Imf::Compression compression = Imf::ZIP_COMPRESSION;
  bool tiled = false;
  bool floats = false; // 32-bit float samples, else half (luminance files are always half)
  Imf::LineOrder lineOrder = Imf::INCREASING_Y;
  // x, y, width, height of the data window within the display window
  // (0, 0, width, height); the same as the display window when unset.
  std::optional<std::array<int, 4>> dataWindow;
  // CIE x, y of red, green, blue and white, stored as the file's
  // chromaticities attribute when set.
  std::optional<std::array<float, 8>> chromaticities;
  // Some pixels of the first row NaN, infinite, negative or far above 1.
  bool oddValues = false;
};

// The straight linear colour of pixel (x, y) of a fixture (alpha rising
// with x + y, colour running above 1), before premultiplication.
std::array<float, 4> exrPixel(const ExrPlan& plan, int x, int y);

// fixtureDir()/name, written as plan says unless it is already there.
std::string exrFixture(const std::string& name, const ExrPlan& plan);

// The file's display window as straight 8-bit sRGB RGBA: OpenEXR's own RGBA
// reading (RgbaInputFile), colour divided by alpha, taken to sRGB's
// primaries through OpenEXR's RGB-to-XYZ matrices when the file states
// chromaticities, clipped to [0, 1], sRGB-encoded; transparent black
// outside the data window. Empty when OpenEXR cannot read the file.
std::string exrReference(const std::string& path);

// The worst pixel of two equally long RGBA pictures: the larger of the
// difference in alpha and in visible colour (each level multiplied by its
// alpha), in levels.
int worstPixelDifference(const std::uint8_t* got, const std::uint8_t* expected, std::size_t size);
