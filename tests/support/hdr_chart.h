#pragma once
// A test chart in HDR: the 24 patches of the ColorChecker (their published
// sRGB values), highlights above reference white, and BT.2020's red and
// green, which lie outside BT.709; as 10-bit 4:2:0 BT.2020 HEVC in HLG or
// PQ with reference white at 203 cd/m². Also the CIELAB arithmetic that
// judges what comes back.

#include <array>
#include <cstdint>
#include <string>
#include <vector>

using Rgb = std::array<double, 3>;

struct ChartPatch {
  enum class Kind { chart, highlight, outsideBt709 };
  Kind kind;
  std::string name;
  // Chart patches: the published sRGB value (0–255). Highlights: the sRGB
  // value of their colour at reference white.
  Rgb srgb{};
  // Linear BT.2020 light relative to reference white (1 = 203 cd/m²).
  Rgb light{};
};

// Patches left to right, top to bottom, kChartColumns to a row, each
// kPatchSide pixels square.
const std::vector<ChartPatch>& chartPatches();
inline constexpr int kChartColumns = 8;
inline constexpr int kPatchSide = 16;
int chartWidth();
int chartHeight();

enum class ChartMovie {
  hlg,
  pq,             // no light-level metadata: a 1000 cd/m² peak is assumed
  pqMastered2000, // mastering display and MaxCLL of 2000 cd/m²
};
// The chart as a 25 fps movie of frames frames (made once per build), losslessly
// coded. PQ comes from the ffmpeg program's zscale (linear light, npl=203);
// HLG is the BT.2100 signal computed here, because zscale applies the HLG
// OOTF to each component on its own rather than through luminance as
// BT.2100 does, which changes saturated colours.
std::string chartMovie(ChartMovie movie, int frames = 1);

// The mean of the inner pixels of patch index in a tightly packed RGBA
// picture of the chart, away from the edges that 4:2:0 chroma blurs.
Rgb patchMean(const std::vector<std::uint8_t>& rgba, std::size_t index);

struct Lab {
  double l, a, b;
};
Lab labOfSrgb(const Rgb& srgb255);
Lab labOfBt2020(const Rgb& linear);
double deltaE76(const Lab& x, const Lab& y);
// Degrees, 0–360.
double hueOf(const Lab& lab);
// Smallest angle between two hues, degrees.
double hueDifference(const Lab& x, const Lab& y);
