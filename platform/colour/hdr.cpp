#include "platform/colour/hdr.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstring>
#include <mutex>
#include <numbers>
#include <system_error>
#include <thread>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

extern "C" {
#include <libavformat/avformat.h>
#include <libavutil/cpu.h>
#include <libavutil/csp.h>
#include <libavutil/frame.h>
#include <libavutil/mastering_display_metadata.h>
}

#include "platform/colour/coded_colour.h"

namespace {

// ---------------------------------------------------------------- reading the description

bool isHdrTransfer(int transfer) { return transfer == AVCOL_TRC_SMPTE2084 || transfer == AVCOL_TRC_ARIB_STD_B67; }

bool isSaid(int value) { return value != AVCOL_TRC_UNSPECIFIED && value != AVCOL_TRC_RESERVED && value != AVCOL_TRC_RESERVED0; }

std::optional<std::array<double, 8>> primariesOf(int id) {
  const AVColorPrimariesDesc* desc = av_csp_primaries_desc_from_id(static_cast<AVColorPrimaries>(id));
  if (!desc) return std::nullopt;
  return std::array<double, 8>{av_q2d(desc->prim.r.x), av_q2d(desc->prim.r.y), av_q2d(desc->prim.g.x),
                               av_q2d(desc->prim.g.y), av_q2d(desc->prim.b.x), av_q2d(desc->prim.b.y),
                               av_q2d(desc->wp.x),     av_q2d(desc->wp.y)};
}

const std::uint8_t* sideDataOf(const AVFrame* frame, AVFrameSideDataType frameType, const AVStream* stream,
                               AVPacketSideDataType streamType) {
  if (frame)
    if (const AVFrameSideData* data = av_frame_get_side_data(frame, frameType)) return data->data;
  return stream ? av_stream_get_side_data(stream, streamType, nullptr) : nullptr;
}

} // namespace

std::optional<HdrColour> hdrColourOf(const AVFrame* frame, const AVStream* stream) {
  const CodedColour ofFrame = frame ? codedColourOf(*frame) : CodedColour{};
  const CodedColour ofStream = stream ? codedColourOf(*stream->codecpar) : CodedColour{};
  // A frame's own transfer may differ from the stream's: HEVC's alternative
  // transfer message (an HLG stream that also plays as BT.2020 SDR) is read
  // into the frame.
  int transfer = ofFrame.transfer;
  if (!isSaid(transfer)) transfer = ofStream.transfer;
  if (!isHdrTransfer(transfer)) return std::nullopt;

  HdrColour colour;
  colour.transfer = transfer == AVCOL_TRC_ARIB_STD_B67 ? HdrColour::Transfer::hlg : HdrColour::Transfer::pq;
  int primaries = ofFrame.primaries;
  if (primaries == AVCOL_PRI_UNSPECIFIED) primaries = ofStream.primaries;
  if (std::optional<std::array<double, 8>> known = primariesOf(primaries)) colour.primaries = *known;

  if (const auto* mastering = reinterpret_cast<const AVMasteringDisplayMetadata*>(
          sideDataOf(frame, AV_FRAME_DATA_MASTERING_DISPLAY_METADATA, stream, AV_PKT_DATA_MASTERING_DISPLAY_METADATA)))
    if (mastering->has_luminance && mastering->max_luminance.den != 0)
      colour.masteringPeak = std::max(0.0, av_q2d(mastering->max_luminance));
  if (const auto* light = reinterpret_cast<const AVContentLightMetadata*>(
          sideDataOf(frame, AV_FRAME_DATA_CONTENT_LIGHT_LEVEL, stream, AV_PKT_DATA_CONTENT_LIGHT_LEVEL)))
    colour.contentPeak = light->MaxCLL;
  return colour;
}

// ---------------------------------------------------------------- the exact conversion

namespace {

using Vec3 = std::array<double, 3>;
using Mat3 = std::array<Vec3, 3>;

constexpr double kReferenceWhite = 203;  // cd/m², BT.2100 reference white (BT.2408)
constexpr double kHlgDisplayPeak = 1000; // cd/m², the nominal display of the HLG OOTF
constexpr double kDefaultPqPeak = 1000;  // cd/m², PQ content that does not say
constexpr double kPqMax = 10000;

Vec3 times(const Mat3& m, const Vec3& v) {
  return {m[0][0] * v[0] + m[0][1] * v[1] + m[0][2] * v[2], m[1][0] * v[0] + m[1][1] * v[1] + m[1][2] * v[2],
          m[2][0] * v[0] + m[2][1] * v[1] + m[2][2] * v[2]};
}

Mat3 times(const Mat3& a, const Mat3& b) {
  Mat3 product{};
  for (int i = 0; i < 3; ++i)
    for (int j = 0; j < 3; ++j)
      for (int k = 0; k < 3; ++k) product[i][j] += a[i][k] * b[k][j];
  return product;
}

Mat3 inverse(const Mat3& m) {
  const double a = m[0][0], b = m[0][1], c = m[0][2], d = m[1][0], e = m[1][1], f = m[1][2], g = m[2][0],
               h = m[2][1], i = m[2][2];
  const double det = a * (e * i - f * h) - b * (d * i - f * g) + c * (d * h - e * g);
  return {{{(e * i - f * h) / det, (c * h - b * i) / det, (b * f - c * e) / det},
           {(f * g - d * i) / det, (a * i - c * g) / det, (c * d - a * f) / det},
           {(d * h - e * g) / det, (b * g - a * h) / det, (a * e - b * d) / det}}};
}

// Linear RGB → CIE XYZ (white Y = 1) for primaries and white given as xy.
Mat3 rgbToXyz(const std::array<double, 8>& xy) {
  Mat3 columns{};
  for (int c = 0; c < 3; ++c) {
    const double x = xy[2 * c], y = xy[2 * c + 1];
    columns[0][c] = x / y;
    columns[1][c] = 1;
    columns[2][c] = (1 - x - y) / y;
  }
  const double wx = xy[6], wy = xy[7];
  const Vec3 scale = times(inverse(columns), Vec3{wx / wy, 1, (1 - wx - wy) / wy});
  for (int r = 0; r < 3; ++r)
    for (int c = 0; c < 3; ++c) columns[r][c] *= scale[c];
  return columns;
}

constexpr std::array<double, 8> kBt709Primaries = {0.64, 0.33, 0.30, 0.60, 0.15, 0.06, 0.3127, 0.3290};

// SMPTE ST 2084.
constexpr double kPqM1 = 2610.0 / 16384, kPqM2 = 2523.0 / 4096 * 128, kPqC1 = 3424.0 / 4096,
                 kPqC2 = 2413.0 / 4096 * 32, kPqC3 = 2392.0 / 4096 * 32;

double pqToNits(double signal) {
  const double p = std::pow(std::clamp(signal, 0.0, 1.0), 1 / kPqM2);
  return kPqMax * std::pow(std::max(p - kPqC1, 0.0) / (kPqC2 - kPqC3 * p), 1 / kPqM1);
}

double nitsToPq(double nits) {
  const double p = std::pow(std::clamp(nits / kPqMax, 0.0, 1.0), kPqM1);
  return std::pow((kPqC1 + kPqC2 * p) / (1 + kPqC3 * p), kPqM2);
}

// ARIB STD-B67 / BT.2100 HLG: signal → scene light (0…1).
double hlgToScene(double signal) {
  constexpr double a = 0.17883277, b = 1 - 4 * a, c = 0.55991073;
  signal = std::clamp(signal, 0.0, 1.0);
  return signal <= 0.5 ? signal * signal / 3 : (std::exp((signal - c) / a) + b) / 12;
}

double encodeSdr(double linear, SdrEncoding encoding) {
  linear = std::clamp(linear, 0.0, 1.0);
  if (encoding == SdrEncoding::srgb)
    return linear <= 0.0031308 ? 12.92 * linear : 1.055 * std::pow(linear, 1 / 2.4) - 0.055;
  return linear < 0.018 ? 4.5 * linear : 1.099 * std::pow(linear, 0.45) - 0.099;
}

// ---- CIELAB over BT.709 linear RGB (D65), for the gamut mapping.

const Mat3& bt709ToXyz() {
  static const Mat3 m = rgbToXyz(kBt709Primaries);
  return m;
}
const Mat3& xyzToBt709() {
  static const Mat3 m = inverse(bt709ToXyz());
  return m;
}

struct Lab {
  double l, a, b;
};

constexpr double kLabEpsilon = 6.0 / 29;

// BT.709's white in CIE XYZ, the reference white of the CIELAB used here.
const Vec3& labWhite() {
  static const Vec3 white = times(bt709ToXyz(), Vec3{1, 1, 1});
  return white;
}

Lab labOf(const Vec3& rgb709) {
  const Vec3 xyz = times(bt709ToXyz(), rgb709);
  const Vec3& white = labWhite();
  auto f = [](double t) {
    return t > kLabEpsilon * kLabEpsilon * kLabEpsilon ? std::cbrt(t) : t / (3 * kLabEpsilon * kLabEpsilon) + 4.0 / 29;
  };
  const double fx = f(xyz[0] / white[0]), fy = f(xyz[1] / white[1]), fz = f(xyz[2] / white[2]);
  return {116 * fy - 16, 500 * (fx - fy), 200 * (fy - fz)};
}

Vec3 rgbOf(const Lab& lab) {
  const Vec3& white = labWhite();
  auto g = [](double t) { return t > kLabEpsilon ? t * t * t : 3 * kLabEpsilon * kLabEpsilon * (t - 4.0 / 29); };
  const double fy = (lab.l + 16) / 116;
  const Vec3 xyz = {white[0] * g(fy + lab.a / 500), white[1] * g(fy), white[2] * g(fy - lab.b / 200)};
  return times(xyzToBt709(), xyz);
}

bool fits(const Vec3& rgb) {
  constexpr double slack = 1e-9;
  return std::all_of(rgb.begin(), rgb.end(), [](double v) { return v >= -slack && v <= 1 + slack; });
}

// The lightness of the most saturated BT.709 colour of each CIELAB hue: the
// edges of the RGB cube that join a primary to a secondary, sampled finely,
// sorted by hue.
class Cusps {
public:
  Cusps() {
    const Vec3 corners[7] = {{1, 0, 0}, {1, 1, 0}, {0, 1, 0}, {0, 1, 1}, {0, 0, 1}, {1, 0, 1}, {1, 0, 0}};
    constexpr int kSteps = 256;
    for (int edge = 0; edge < 6; ++edge)
      for (int step = 0; step < kSteps; ++step) {
        const double t = static_cast<double>(step) / kSteps;
        Vec3 rgb;
        for (int c = 0; c < 3; ++c) rgb[c] = corners[edge][c] + t * (corners[edge + 1][c] - corners[edge][c]);
        const Lab lab = labOf(rgb);
        points_.push_back({hueOf(lab), lab.l});
      }
    std::sort(points_.begin(), points_.end());
  }

  double lightnessAt(double hue) const {
    auto after = std::lower_bound(points_.begin(), points_.end(), std::array<double, 2>{hue, -1.0});
    const auto& next = after == points_.end() ? points_.front() : *after;
    const auto& before = after == points_.begin() ? points_.back() : *(after - 1);
    double span = next[0] - before[0], into = hue - before[0];
    if (span <= 0) span += 2 * std::numbers::pi;
    if (into < 0) into += 2 * std::numbers::pi;
    return before[1] + (next[1] - before[1]) * std::clamp(into / span, 0.0, 1.0);
  }

  static double hueOf(const Lab& lab) {
    const double hue = std::atan2(lab.b, lab.a);
    return hue < 0 ? hue + 2 * std::numbers::pi : hue;
  }

private:
  std::vector<std::array<double, 2>> points_; // hue (radians, 0…2π), lightness
};

// A linear BT.709 colour brought inside BT.709 at its own CIELAB hue: moved
// in a straight line (of lightness and chroma) toward grey at the lightness
// of that hue's most saturated colour, to where the line first enters
// BT.709. Colours inside stay exactly as they are.
Vec3 intoBt709(const Vec3& rgb) {
  if (fits(rgb)) return {std::clamp(rgb[0], 0.0, 1.0), std::clamp(rgb[1], 0.0, 1.0), std::clamp(rgb[2], 0.0, 1.0)};
  static const Cusps cusps;
  const Lab lab = labOf(rgb);
  const double chroma = std::hypot(lab.a, lab.b);
  const double hue = Cusps::hueOf(lab);
  const double anchor = cusps.lightnessAt(hue);
  const double cosHue = std::cos(hue), sinHue = std::sin(hue);
  auto at = [&](double s) {
    const double c = s * chroma;
    return rgbOf({anchor + s * (lab.l - anchor), c * cosHue, c * sinHue});
  };
  // The first way out along the line: a hue's slice of BT.709 is not
  // convex in CIELAB, and a line that leaves it and comes back must map to
  // where it first leaves, or neighbouring colours would land far apart.
  constexpr int kScanSteps = 32;
  double inside = 0, outside = 1;
  for (int step = 1; step <= kScanSteps; ++step) {
    const double s = static_cast<double>(step) / kScanSteps;
    if (!fits(at(s))) {
      outside = s;
      break;
    }
    inside = s;
  }
  for (int i = 0; i < 20; ++i) {
    const double middle = (inside + outside) / 2;
    (fits(at(middle)) ? inside : outside) = middle;
  }
  const Vec3 mapped = at(inside);
  return {std::clamp(mapped[0], 0.0, 1.0), std::clamp(mapped[1], 0.0, 1.0), std::clamp(mapped[2], 0.0, 1.0)};
}

// The peak light of the content, cd/m²: what it says of itself (the smaller
// of MaxCLL and the mastering display's peak), else the common 1000.
double sourcePeakOf(const HdrColour& colour) {
  if (colour.transfer == HdrColour::Transfer::hlg) return kHlgDisplayPeak;
  double peak = 0;
  for (double said : {colour.contentPeak, colour.masteringPeak})
    if (said > 0 && std::isfinite(said)) peak = peak > 0 ? std::min(peak, said) : said;
  if (peak <= 0) peak = kDefaultPqPeak;
  return std::clamp(peak, kReferenceWhite, kPqMax);
}

} // namespace

struct ToneMap::Model {
  HdrColour colour;
  SdrEncoding encoding;
  Mat3 toBt709;
  Vec3 luminance; // of the source primaries, for the HLG OOTF
  // The BT.2390 EETF in PQ, normalised to the source's peak.
  double sourcePq, targetMax, kneeStart;

  Model(const HdrColour& c, SdrEncoding e) : colour(c), encoding(e) {
    const Mat3 sourceToXyz = rgbToXyz(c.primaries);
    toBt709 = times(xyzToBt709(), sourceToXyz);
    luminance = sourceToXyz[1];
    sourcePq = nitsToPq(sourcePeakOf(c));
    targetMax = nitsToPq(kReferenceWhite) / sourcePq;
    kneeStart = 1.5 * targetMax - 0.5;
  }

  // The EETF for the largest component, both relative to reference white.
  double rollOff(double relative) const {
    if (kneeStart >= 1) return std::min(relative, 1.0); // content no brighter than SDR white
    const double e1 = std::min(nitsToPq(relative * kReferenceWhite) / sourcePq, 1.0);
    if (e1 < kneeStart) return relative;
    const double t = (e1 - kneeStart) / (1 - kneeStart), t2 = t * t, t3 = t2 * t;
    const double e2 = (2 * t3 - 3 * t2 + 1) * kneeStart + (t3 - 2 * t2 + t) * (1 - kneeStart) +
                      (-2 * t3 + 3 * t2) * targetMax;
    return std::min(pqToNits(e2 * sourcePq) / kReferenceWhite, 1.0);
  }

  Vec3 convert(const Vec3& signal) const {
    Vec3 light; // cd/m²
    if (colour.transfer == HdrColour::Transfer::pq) {
      for (int i = 0; i < 3; ++i) light[i] = pqToNits(signal[i]);
    } else {
      Vec3 scene;
      for (int i = 0; i < 3; ++i) scene[i] = hlgToScene(signal[i]);
      const double ys = luminance[0] * scene[0] + luminance[1] * scene[1] + luminance[2] * scene[2];
      const double gain = ys > 0 ? kHlgDisplayPeak * std::pow(ys, 1.2 - 1) : 0;
      for (int i = 0; i < 3; ++i) light[i] = gain * scene[i];
    }
    Vec3 relative;
    for (int i = 0; i < 3; ++i) relative[i] = light[i] / kReferenceWhite;
    const double largest = std::max({relative[0], relative[1], relative[2]});
    if (largest > 0) {
      const double scale = rollOff(largest) / largest;
      for (double& v : relative) v *= scale;
    }
    const Vec3 sdr = intoBt709(times(toBt709, relative));
    return {encodeSdr(sdr[0], encoding), encodeSdr(sdr[1], encoding), encodeSdr(sdr[2], encoding)};
  }
};

// ---------------------------------------------------------------- the table

namespace {

// Points a side: interpolation stays within half a level of the exact
// conversion on greys and within a level or so at the gamut's edges, while
// the table (288 KB) stays in the second-level cache.
constexpr int kGrid = 33;
// Scale of a table entry: the 8-bit level times 128, which keeps entries
// within signed 16 bits for the vector multiply-add; the weights (in 256ths)
// bring a sum to the 8-bit level times 32768.
constexpr double kEntryScale = 255.0 * 128;
constexpr int kSumShift = 15;

} // namespace

// The table is filled on as many threads as there are cores, up to this:
// each entry is its own exact conversion, so the table is the same however
// it is shared out, and a movie's first HDR frame waits a fraction as long.
constexpr int kMostTableThreads = 8;

ToneMap::ToneMap(const HdrColour& colour, SdrEncoding encoding)
    : model_(std::make_shared<Model>(colour, encoding)), table_(std::size_t(kGrid) * kGrid * kGrid) {
  auto fill = [this](int firstRed, int endRed) {
    std::size_t at = std::size_t(firstRed) * kGrid * kGrid;
    for (int r = firstRed; r < endRed; ++r)
      for (int g = 0; g < kGrid; ++g)
        for (int b = 0; b < kGrid; ++b) {
          const Vec3 sdr =
              model_->convert({double(r) / (kGrid - 1), double(g) / (kGrid - 1), double(b) / (kGrid - 1)});
          auto entry = [](double v) { return static_cast<std::uint16_t>(std::lround(v * kEntryScale)); };
          table_[at++] = {entry(sdr[0]), entry(sdr[1]), entry(sdr[2]), 0};
        }
  };
  const int parts = std::clamp(av_cpu_count(), 1, kMostTableThreads);
  auto partStart = [parts](int part) { return part * kGrid / parts; };
  std::vector<std::thread> helpers;
  for (int part = 1; part < parts; ++part) {
    try {
      helpers.emplace_back(fill, partStart(part), partStart(part + 1));
    } catch (const std::system_error&) {
      fill(partStart(part), partStart(part + 1)); // no thread to be had: this one does it
    }
  }
  fill(0, partStart(1));
  for (std::thread& helper : helpers) helper.join();
}

std::array<double, 3> ToneMap::convert(const std::array<double, 3>& signal) const { return model_->convert(signal); }

std::shared_ptr<const ToneMap> ToneMap::of(const HdrColour& colour, SdrEncoding encoding) {
  // A few descriptions at once: one movie's frames alternating with and
  // without their light-level messages, or an encode drawing one movie
  // into 709 while frames of it are shown in sRGB.
  constexpr std::size_t kKept = 4;
  static std::mutex mutex;
  static std::vector<std::shared_ptr<const ToneMap>> kept;
  std::lock_guard lock(mutex);
  for (auto it = kept.begin(); it != kept.end(); ++it)
    if ((*it)->model_->colour == colour && (*it)->model_->encoding == encoding) {
      std::rotate(kept.begin(), it, it + 1); // most recent first
      return kept.front();
    }
  auto made = std::make_shared<const ToneMap>(colour, encoding);
  if (kept.size() == kKept) kept.pop_back();
  kept.insert(kept.begin(), made);
  return made;
}

namespace {

// The tetrahedron of a table cell that holds a point: walk from the cell's
// first corner along the axes in the order of the point's fractions, the
// largest first. Indexed by (r ≥ g) | (g ≥ b) << 1 | (r ≥ b) << 2, the
// steps to the second and third corners; the weights follow from the sorted
// fractions alone. Where fractions tie, either order gives the tied corner
// no weight, so both are right.
struct Steps {
  int first, second;
};
constexpr int kStepR = kGrid * kGrid, kStepG = kGrid, kStepB = 1;
constexpr Steps kTetrahedra[8] = {
    {kStepB, kStepB + kStepG}, // b ≥ g > r
    {kStepB, kStepB + kStepR}, // b > r ≥ g
    {kStepG, kStepG + kStepB}, // g > b ≥ r
    {kStepR, kStepR + kStepG}, // cannot happen
    {kStepR, kStepR + kStepG}, // cannot happen
    {kStepR, kStepR + kStepB}, // r ≥ b > g
    {kStepG, kStepG + kStepR}, // g > r > b
    {kStepR, kStepR + kStepG}, // r ≥ g ≥ b
};

// One pixel through the table: red, green, blue (or blue, green, red) and
// the alpha byte, as the four bytes of a little-endian word.
template <bool blueFirst>
std::uint32_t lookUp(const std::array<std::uint16_t, 4>* table, std::uint32_t red, std::uint32_t green,
                     std::uint32_t blue, std::uint32_t alpha) {
  // Grid cell and the position in it, in 256ths.
  const std::uint32_t sr = red * (kGrid - 1), sg = green * (kGrid - 1), sb = blue * (kGrid - 1);
  const int fr = (sr >> 8) & 255, fg = (sg >> 8) & 255, fb = (sb >> 8) & 255;
  const auto* base = table + (sr >> 16) * kStepR + (sg >> 16) * kStepG + (sb >> 16) * kStepB;
  const Steps steps = kTetrahedra[(fr >= fg) | (fg >= fb) << 1 | (fr >= fb) << 2];
  const int largest = std::max({fr, fg, fb}), smallest = std::min({fr, fg, fb});
  const int middle = fr + fg + fb - largest - smallest;
  const int w0 = 256 - largest, w1 = largest - middle, w2 = middle - smallest, w3 = smallest;
  const auto &c0 = base[0], &c1 = base[steps.first], &c2 = base[steps.second], &c3 = base[kStepR + kStepG + kStepB];
#if defined(__SSE2__)
  auto corner = [](const std::array<std::uint16_t, 4>& c) {
    return _mm_loadl_epi64(reinterpret_cast<const __m128i*>(c.data()));
  };
  const __m128i first = _mm_madd_epi16(_mm_unpacklo_epi16(corner(c0), corner(c1)), _mm_set1_epi32(w0 | w1 << 16));
  const __m128i second = _mm_madd_epi16(_mm_unpacklo_epi16(corner(c2), corner(c3)), _mm_set1_epi32(w2 | w3 << 16));
  __m128i sum = _mm_srli_epi32(_mm_add_epi32(_mm_add_epi32(first, second), _mm_set1_epi32(1 << (kSumShift - 1))),
                               kSumShift);
  sum = _mm_packs_epi32(sum, sum);
  if constexpr (blueFirst) sum = _mm_shufflelo_epi16(sum, _MM_SHUFFLE(3, 0, 1, 2));
  const auto colour = static_cast<std::uint32_t>(_mm_cvtsi128_si32(_mm_packus_epi16(sum, sum)));
  return colour | alpha << 24;
#else
  std::uint32_t levels[3];
  for (int c = 0; c < 3; ++c) {
    const int sum = w0 * c0[c] + w1 * c1[c] + w2 * c2[c] + w3 * c3[c];
    levels[c] = static_cast<std::uint32_t>((sum + (1 << (kSumShift - 1))) >> kSumShift);
  }
  if constexpr (blueFirst) std::swap(levels[0], levels[2]);
  return levels[0] | levels[1] << 8 | levels[2] << 16 | alpha << 24;
#endif
}

#if defined(__SSE2__)
// Eight opaque pixels through the table at once: cells, fractions, the
// tetrahedra and the weights in 16-bit lanes, then each pixel's four
// corners weighed as lookUp does, with the same result. The tetrahedron
// comes from the axes of the largest and the smallest fraction here: with
// ties, the choice differs from kTetrahedra's only in corners of no weight.
template <bool blueFirst>
void lookUpEight(const std::array<std::uint16_t, 4>* table, const std::uint16_t* red, const std::uint16_t* green,
                 const std::uint16_t* blue, std::uint8_t* out) {
  auto load = [](const std::uint16_t* p) { return _mm_loadu_si128(reinterpret_cast<const __m128i*>(p)); };
  const __m128i r = load(red), g = load(green), b = load(blue);
  // The signal × (kGrid - 1) in 1/65536 units: cell = v >> 11, fraction in 256ths = (v >> 3) & 255.
  static_assert(kGrid - 1 == 32);
  const __m128i byte = _mm_set1_epi16(255);
  const __m128i fr = _mm_and_si128(_mm_srli_epi16(r, 3), byte), fg = _mm_and_si128(_mm_srli_epi16(g, 3), byte),
                fb = _mm_and_si128(_mm_srli_epi16(b, 3), byte);
  const __m128i base = _mm_add_epi16(
      _mm_add_epi16(_mm_mullo_epi16(_mm_srli_epi16(r, 11), _mm_set1_epi16(kStepR)),
                    _mm_mullo_epi16(_mm_srli_epi16(g, 11), _mm_set1_epi16(kStepG))),
      _mm_srli_epi16(b, 11));
  const __m128i largest = _mm_max_epi16(_mm_max_epi16(fr, fg), fb);
  const __m128i smallest = _mm_min_epi16(_mm_min_epi16(fr, fg), fb);
  const __m128i middle = _mm_sub_epi16(_mm_sub_epi16(_mm_add_epi16(_mm_add_epi16(fr, fg), fb), largest), smallest);
  auto atLeast = [](__m128i a, __m128i c) { return _mm_xor_si128(_mm_cmpgt_epi16(c, a), _mm_set1_epi16(-1)); };
  auto pick = [](__m128i mask, int value) { return _mm_and_si128(mask, _mm_set1_epi16(static_cast<short>(value))); };
  // The largest's axis, red before green before blue; the smallest's,
  // blue before green before red: never the same axis.
  const __m128i redLargest = _mm_and_si128(atLeast(fr, fg), atLeast(fr, fb));
  const __m128i greenLargest = _mm_andnot_si128(redLargest, atLeast(fg, fb));
  const __m128i blueLargest = _mm_andnot_si128(_mm_or_si128(redLargest, greenLargest), _mm_set1_epi16(-1));
  const __m128i blueSmallest = _mm_and_si128(atLeast(fr, fb), atLeast(fg, fb));
  const __m128i greenSmallest = _mm_andnot_si128(blueSmallest, atLeast(fr, fg));
  const __m128i redSmallest = _mm_andnot_si128(_mm_or_si128(blueSmallest, greenSmallest), _mm_set1_epi16(-1));
  const __m128i first = _mm_or_si128(_mm_or_si128(pick(redLargest, kStepR), pick(greenLargest, kStepG)),
                                     pick(blueLargest, kStepB));
  const __m128i skipped = _mm_or_si128(_mm_or_si128(pick(redSmallest, kStepR), pick(greenSmallest, kStepG)),
                                       pick(blueSmallest, kStepB));
  constexpr int kFar = kStepR + kStepG + kStepB;
  const __m128i second = _mm_sub_epi16(_mm_set1_epi16(kFar), skipped);
  const __m128i w0 = _mm_sub_epi16(_mm_set1_epi16(256), largest), w1 = _mm_sub_epi16(largest, middle),
                w2 = _mm_sub_epi16(middle, smallest), w3 = smallest;
  alignas(16) std::uint16_t bases[8], firsts[8], seconds[8];
  alignas(16) std::uint32_t weights01[8], weights23[8];
  _mm_store_si128(reinterpret_cast<__m128i*>(bases), base);
  _mm_store_si128(reinterpret_cast<__m128i*>(firsts), first);
  _mm_store_si128(reinterpret_cast<__m128i*>(seconds), second);
  _mm_store_si128(reinterpret_cast<__m128i*>(weights01), _mm_unpacklo_epi16(w0, w1));
  _mm_store_si128(reinterpret_cast<__m128i*>(weights01 + 4), _mm_unpackhi_epi16(w0, w1));
  _mm_store_si128(reinterpret_cast<__m128i*>(weights23), _mm_unpacklo_epi16(w2, w3));
  _mm_store_si128(reinterpret_cast<__m128i*>(weights23 + 4), _mm_unpackhi_epi16(w2, w3));
  auto corner = [](const std::array<std::uint16_t, 4>& c) {
    return _mm_loadl_epi64(reinterpret_cast<const __m128i*>(c.data()));
  };
  const __m128i half = _mm_set1_epi32(1 << (kSumShift - 1));
  __m128i sums[8];
  for (int i = 0; i < 8; ++i) {
    const auto* cell = table + bases[i];
    const __m128i near = _mm_madd_epi16(_mm_unpacklo_epi16(corner(cell[0]), corner(cell[firsts[i]])),
                                        _mm_set1_epi32(static_cast<int>(weights01[i])));
    const __m128i far = _mm_madd_epi16(_mm_unpacklo_epi16(corner(cell[seconds[i]]), corner(cell[kFar])),
                                       _mm_set1_epi32(static_cast<int>(weights23[i])));
    sums[i] = _mm_srli_epi32(_mm_add_epi32(_mm_add_epi32(near, far), half), kSumShift);
  }
  const __m128i opaque = _mm_set1_epi32(static_cast<int>(0xFF000000u));
  for (int half4 = 0; half4 < 2; ++half4) {
    const __m128i* four = sums + 4 * half4;
    __m128i low = _mm_packs_epi32(four[0], four[1]), high = _mm_packs_epi32(four[2], four[3]);
    if constexpr (blueFirst) {
      constexpr int kSwap = _MM_SHUFFLE(3, 0, 1, 2);
      low = _mm_shufflehi_epi16(_mm_shufflelo_epi16(low, kSwap), kSwap);
      high = _mm_shufflehi_epi16(_mm_shufflelo_epi16(high, kSwap), kSwap);
    }
    const __m128i pixels = _mm_or_si128(_mm_packus_epi16(low, high), opaque);
    _mm_storeu_si128(reinterpret_cast<__m128i*>(out + 16 * half4), pixels);
  }
}
#endif

template <bool blueFirst>
void applyTable(const std::array<std::uint16_t, 4>* table, const ToneMap::Planes& source, int width, int height,
                std::uint8_t* target, std::ptrdiff_t targetBytesPerRow) {
  for (int y = 0; y < height; ++y) {
    auto row = [&](int plane) {
      return reinterpret_cast<const std::uint16_t*>(source.data[plane] + y * source.bytesPerRow[plane]);
    };
    const std::uint16_t *gs = row(0), *bs = row(1), *rs = row(2);
    const std::uint16_t* as = source.data[3] ? row(3) : nullptr;
    std::uint8_t* out = target + y * targetBytesPerRow;
    int x = 0;
#if defined(__SSE2__)
    if (!as)
      for (; x + 8 <= width; x += 8) lookUpEight<blueFirst>(table, rs + x, gs + x, bs + x, out + x * 4);
#endif
    for (; x < width; ++x) {
      const std::uint32_t alpha = as ? (std::uint32_t{as[x]} * 255 + 32767) / 65535 : 255;
      const std::uint32_t pixel = lookUp<blueFirst>(table, rs[x], gs[x], bs[x], alpha);
      if constexpr (std::endian::native == std::endian::little) {
        std::memcpy(out + x * 4, &pixel, 4);
      } else {
        for (int i = 0; i < 4; ++i) out[x * 4 + i] = static_cast<std::uint8_t>(pixel >> (8 * i));
      }
    }
  }
}

} // namespace

void ToneMap::apply(const Planes& source, int width, int height, std::uint8_t* target,
                    std::ptrdiff_t targetBytesPerRow, bool blueFirst) const {
  if (blueFirst) applyTable<true>(table_.data(), source, width, height, target, targetBytesPerRow);
  else applyTable<false>(table_.data(), source, width, height, target, targetBytesPerRow);
}
