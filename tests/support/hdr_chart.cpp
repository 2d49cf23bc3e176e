/*
 * Lays out named colour patches as linear BT.2020 light, turns them into an HEVC movie and
 * measures how far a decoded copy strays from them. chartPatches is the one list behind
 * everything: chartPfm paints it into a float picture, chartMovie has the ffmpeg program encode
 * that picture, and patchMean reads a patch back from decoded RGBA. Painting and reading share one
 * layout, index = row × kChartColumns + column, so both must change together. The Lab functions
 * then bring sRGB readings and BT.2020 light into one space, where colour and hue differences can
 * be taken.
 */
#include "support/hdr_chart.h"

#include <algorithm>
#include <cmath>
#include <cstring>

#include "support/fixtures.h"

namespace {

using Matrix = std::array<Rgb, 3>;

Rgb times(const Matrix& m, const Rgb& v) {
  return {m[0][0] * v[0] + m[0][1] * v[1] + m[0][2] * v[2], m[1][0] * v[0] + m[1][1] * v[1] + m[1][2] * v[2],
          m[2][0] * v[0] + m[2][1] * v[1] + m[2][2] * v[2]};
}

// Published matrices (BT.2087, BT.2020, IEC 61966-2-1), not derived by the code under test.
const Matrix kBt709ToBt2020 = {{{0.6274, 0.3293, 0.0433}, {0.0691, 0.9195, 0.0114}, {0.0164, 0.0880, 0.8956}}};
// The rows give X, Y and Z. Equal components of 1 come to about (0.9505, 1, 1.089), the white that
// labOfXyz divides by, so greys land at a = b = 0.
const Matrix kBt2020ToXyz = {{{0.6370, 0.1446, 0.1689}, {0.2627, 0.6780, 0.0593}, {0.0000, 0.0281, 1.0610}}};
const Matrix kSrgbToXyz = {{{0.4124, 0.3576, 0.1805}, {0.2126, 0.7152, 0.0722}, {0.0193, 0.1192, 0.9505}}};

double srgbToLinear(double v) { return v <= 0.04045 ? v / 12.92 : std::pow((v + 0.055) / 1.055, 2.4); }

// The scale applies after linearising, so it multiplies light rather than the sRGB code: white at
// scale 2 becomes about (2, 2, 2), twice reference white.
Rgb linearBt2020Of(const Rgb& srgb255, double scale) {
  Rgb linear;
  for (int i = 0; i < 3; ++i) linear[i] = srgbToLinear(srgb255[i] / 255) * scale;
  Rgb wide = times(kBt709ToBt2020, linear);
  for (double& v : wide) v = std::max(v, 0.0);
  return wide;
}

std::vector<ChartPatch> makePatches() {
  const std::pair<const char*, Rgb> checker[24] = {
      {"dark skin", {115, 82, 68}},     {"light skin", {194, 150, 130}}, {"blue sky", {98, 122, 157}},
      {"foliage", {87, 108, 67}},       {"blue flower", {133, 128, 177}}, {"bluish green", {103, 189, 170}},
      {"orange", {214, 126, 44}},       {"purplish blue", {80, 91, 166}}, {"moderate red", {193, 90, 99}},
      {"purple", {94, 60, 108}},        {"yellow green", {157, 188, 64}}, {"orange yellow", {224, 163, 46}},
      {"blue", {56, 61, 150}},          {"green", {70, 148, 73}},         {"red", {175, 54, 60}},
      {"yellow", {231, 199, 31}},       {"magenta", {187, 86, 149}},      {"cyan", {8, 133, 161}},
      {"white 9.5", {243, 243, 242}},   {"neutral 8", {200, 200, 200}},   {"neutral 6.5", {160, 160, 160}},
      {"neutral 5", {122, 122, 121}},   {"neutral 3.5", {85, 85, 85}},    {"black 2", {52, 52, 52}},
  };
  std::vector<ChartPatch> patches;
  for (const auto& [name, srgb] : checker)
    patches.push_back({ChartPatch::Kind::chart, name, srgb, linearBt2020Of(srgb, 1)});
  // Above reference white: 406, 609 and 914 cd/m² of white, and three colours.
  const std::tuple<const char*, Rgb, double> highlights[6] = {
      {"white x2", {255, 255, 255}, 2},   {"white x3", {255, 255, 255}, 3},  {"white x4.5", {255, 255, 255}, 4.5},
      {"orange x2", {214, 126, 44}, 2},   {"blue sky x3", {98, 122, 157}, 3}, {"light skin x2.5", {194, 150, 130}, 2.5},
  };
  for (const auto& [name, srgb, scale] : highlights)
    patches.push_back({ChartPatch::Kind::highlight, name, srgb, linearBt2020Of(srgb, scale)});
  // These two have no sRGB value, so srgb stays zero and the light is given directly in BT.2020
  // components.
  patches.push_back({ChartPatch::Kind::outsideBt709, "BT.2020 red", {}, {1, 0, 0}});
  patches.push_back({ChartPatch::Kind::outsideBt709, "BT.2020 green", {}, {0, 0.6, 0}});
  return patches;
}

// BT.2100 HLG for display light of a nominal 1000 cd/m² display: the
// inverse OOTF (through luminance), then the OETF.
Rgb hlgSignalOf(const Rgb& relativeLight) {
  Rgb display;
  // From 1 = 203 cd/m² to 1 = 1000 cd/m²: reference white becomes 0.203.
  for (int i = 0; i < 3; ++i) display[i] = relativeLight[i] * 203 / 1000;
  const double yd = 0.2627 * display[0] + 0.6780 * display[1] + 0.0593 * display[2];
  Rgb signal{};
  // Black has to leave here, since the division by a power of ys below would be 0 / 0.
  if (yd <= 0) return signal;
  // The OOTF makes display light = scene × ys^0.2, hence yd = ys^1.2. For reference white, yd =
  // 0.203 gives ys ≈ 0.265, scene light ≈ 0.265 and a signal of about 0.75.
  const double ys = std::pow(yd, 1 / 1.2);
  constexpr double a = 0.17883277, b = 1 - 4 * a, c = 0.55991073;
  for (int i = 0; i < 3; ++i) {
    const double scene = std::min(display[i] / std::pow(ys, 0.2), 1.0);
    // Both branches give 0.5 at 1/12, and scene light of 1 gives a signal of 1.
    signal[i] = scene <= 1.0 / 12 ? std::sqrt(3 * scene) : a * std::log(12 * scene - b) + c;
  }
  return signal;
}

// A Portable Float Map of the chart, each pixel the value of its patch;
// the ffmpeg program reads its rows top first.
std::string chartPfm(bool hlgSignal) {
  const int width = chartWidth(), height = chartHeight();
  // The negative scale declares little-endian floats, and the loop below appends floats in the
  // host's own byte order.
  std::string bytes = "PF\n" + std::to_string(width) + " " + std::to_string(height) + "\n-1.0\n";
  const auto& patches = chartPatches();
  for (int y = 0; y < height; ++y)
    for (int x = 0; x < width; ++x) {
      // Pixel (20, 35) lies in column 1 of row 2, so it takes patch 2 × 8 + 1 = 17. Cells past the
      // last patch are black.
      const std::size_t index = std::size_t(y / kPatchSide) * kChartColumns + std::size_t(x / kPatchSide);
      Rgb value = index < patches.size() ? patches[index].light : Rgb{};
      if (hlgSignal) value = hlgSignalOf(value);
      for (double v : value) {
        const float f = static_cast<float>(v);
        bytes.append(reinterpret_cast<const char*>(&f), sizeof f);
      }
    }
  return bytes;
}

// Below (6/29)³, about 0.0089, a straight line replaces the cube root, whose slope would grow
// without bound towards 0.
double labF(double t) {
  constexpr double e = 6.0 / 29;
  return t > e * e * e ? std::cbrt(t) : t / (3 * e * e) + 4.0 / 29;
}

Lab labOfXyz(const Rgb& xyz) {
  const double white[3] = {0.9505, 1.0, 1.0890};
  const double fx = labF(xyz[0] / white[0]), fy = labF(xyz[1] / white[1]), fz = labF(xyz[2] / white[2]);
  return {116 * fy - 16, 500 * (fx - fy), 200 * (fy - fz)};
}

} // namespace

const std::vector<ChartPatch>& chartPatches() {
  static const std::vector<ChartPatch> patches = makePatches();
  return patches;
}

int chartWidth() { return kChartColumns * kPatchSide; }
// Rounds up to whole rows: 32 patches need 4 rows, 64 pixels, and a 33rd would add a fifth.
int chartHeight() {
  return static_cast<int>((chartPatches().size() + kChartColumns - 1) / kChartColumns) * kPatchSide;
}

// Both the float picture and the movie are cached by name alone, so after a change to the patches
// or the encoding the old files must be deleted from the fixture folder. The two PQ movies share
// one picture.
std::string chartMovie(ChartMovie movie, int frames) {
  const bool hlg = movie == ChartMovie::hlg;
  const std::string pfm = makeFixtureFile(hlg ? "hdr_chart_hlg_signal.pfm" : "hdr_chart_light.pfm",
                                          [hlg] { return chartPfm(hlg); });
  const std::string transfer = hlg ? "arib-std-b67" : "smpte2084";
  // PQ: zscale encodes linear light, 1 = 203 cd/m². HLG: already the signal,
  // zscale only forms Y'CbCr.
  const std::string toSignal = hlg ? "tin=arib-std-b67:t=arib-std-b67" : "tin=linear:t=smpte2084:npl=203";
  std::string x265 = "log-level=error:lossless=1";
  // Luminance is counted here in steps of 0.0001 cd/m², so 20000000 is 2000 cd/m².
  if (movie == ChartMovie::pqMastered2000)
    x265 += ":hdr10=1:master-display=G(13250,34500)B(7500,3000)R(34000,16000)WP(15635,16450)L(20000000,50)"
            ":max-cll=2000,400";
  // Indexed by the enumerator's value, so the order must follow ChartMovie.
  const char* names[] = {"hlg", "pq", "pq_mastered2000"};
  const std::string name =
      "hdr_chart_" + std::string(names[static_cast<int>(movie)]) + "_" + std::to_string(frames) + ".mp4";
  // -loop 1 repeats the still without end; -frames:v is what stops the encoder.
  return makeFixture(name, "-loop 1 -framerate 25 -i " + shellQuote(pfm) + " -frames:v " + std::to_string(frames) +
                               " -vf " +
                               shellQuote("zscale=" + toSignal + ":pin=2020:p=2020:m=2020_ncl:r=tv,format=yuv420p10le") +
                               " -c:v libx265 -x265-params " + shellQuote(x265) +
                               " -color_primaries bt2020 -color_trc " + transfer + " -colorspace bt2020nc");
}

// rgba must be chartWidth() pixels wide; at() throws if it is too short. Patch 17 is averaged over
// x 20–27 and y 36–43, 64 pixels. The result stays on the 0–255 scale that labOfSrgb takes.
Rgb patchMean(const std::vector<std::uint8_t>& rgba, std::size_t index) {
  const int column = static_cast<int>(index % kChartColumns), row = static_cast<int>(index / kChartColumns);
  constexpr int kMargin = 4;
  Rgb sum{};
  int count = 0;
  for (int y = row * kPatchSide + kMargin; y < (row + 1) * kPatchSide - kMargin; ++y)
    for (int x = column * kPatchSide + kMargin; x < (column + 1) * kPatchSide - kMargin; ++x, ++count)
      for (int c = 0; c < 3; ++c) sum[c] += rgba.at((std::size_t(y) * chartWidth() + x) * 4 + c);
  for (double& v : sum) v /= count;
  return sum;
}

Lab labOfSrgb(const Rgb& srgb255) {
  Rgb linear;
  for (int i = 0; i < 3; ++i) linear[i] = srgbToLinear(srgb255[i] / 255);
  return labOfXyz(times(kSrgbToXyz, linear));
}

// Light above reference white is not clipped, so L can pass 100: white at twice the reference
// gives about 130.
Lab labOfBt2020(const Rgb& linear) { return labOfXyz(times(kBt2020ToXyz, linear)); }

double deltaE76(const Lab& x, const Lab& y) { return std::sqrt(std::pow(x.l - y.l, 2) + std::pow(x.a - y.a, 2) + std::pow(x.b - y.b, 2)); }

double hueOf(const Lab& lab) {
  const double degrees = std::atan2(lab.b, lab.a) * 180 / M_PI;
  return degrees < 0 ? degrees + 360 : degrees;
}

// Hues of 350 and 10 differ by 340 one way round and 20 the other; the smaller is returned.
double hueDifference(const Lab& x, const Lab& y) {
  const double d = std::fabs(hueOf(x) - hueOf(y));
  return std::min(d, 360 - d);
}
