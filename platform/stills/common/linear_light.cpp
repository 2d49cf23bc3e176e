#include "platform/stills/common/linear_light.h"

#include <algorithm>
#include <bit>
#include <cmath>

#include <lcms2.h>

#include "platform/colour/coded_colour.h"
#include "platform/pictures/picture_frame.h"
#include "platform/stills/common/still_reader.h"

namespace {

double exactSrgb(double linear) {
  return linear <= 0.0031308 ? 12.92 * linear : 1.055 * std::pow(linear, 1 / 2.4) - 0.055;
}

// The curve from 2^-9 to 1 in steps of 1/256 of each octave, in 16-bit
// levels, read between its points by linear interpolation: off the exact
// curve by far less than a level, at a fraction of the cost of pow(). Below
// 2^-9 the curve is a straight line of its own.
constexpr std::uint32_t kFirstExponent = 127 - 9;
constexpr std::uint32_t kOctaves = 9;
constexpr std::uint32_t kStepBits = 8;
constexpr std::uint32_t kFractionBits = 23 - kStepBits;

struct SrgbCurve {
  std::array<float, (kOctaves << kStepBits) + 1> levels{};
  SrgbCurve() {
    for (std::uint32_t i = 0; i < levels.size(); ++i) {
      const float at = std::bit_cast<float>((kFirstExponent << 23) + (i << kFractionBits));
      levels[i] = static_cast<float>(exactSrgb(at) * 65535);
    }
  }
};

const SrgbCurve& srgbCurve() {
  static const SrgbCurve curve;
  return curve;
}

// Far beyond any light a file means, near enough to keep arithmetic on it
// finite: infinities and stray huge values become this.
constexpr float kFar = 1e6f;

float tamed(float value) { return value == value ? std::clamp(value, -kFar, kFar) : 0.0f; }

std::uint16_t alphaLevel(float alpha) {
  return alpha > 0 ? static_cast<std::uint16_t>(std::min(alpha, 1.0f) * 65535 + 0.5f) : 0;
}

// Colour made straight: premultiplied colour divided by its alpha; none
// where nothing is left to divide (transparent pixels have no colour).
float straight(float colour, float alpha) { return alpha > 0 ? tamed(tamed(colour) / alpha) : 0.0f; }

std::uint16_t* row16(const AVFrame& frame, int plane, int y) {
  return reinterpret_cast<std::uint16_t*>(frame.data[plane] + std::ptrdiff_t{y} * frame.linesize[plane]);
}

AVPixelFormat formatFor(LinearChannels channels) {
  switch (channels) {
  case LinearChannels::grey: return AV_PIX_FMT_GRAY16;
  case LinearChannels::greyAlpha: return AV_PIX_FMT_YA16;
  case LinearChannels::rgb: return AV_PIX_FMT_GBRP16;
  case LinearChannels::rgbAlpha: break;
  }
  return AV_PIX_FMT_GBRAP16;
}

LcmsProfilePtr linearProfile(const Chromaticities& c) {
  const cmsCIExyY white{c[6], c[7], 1.0};
  const cmsCIExyYTRIPLE primaries{{c[0], c[1], 1.0}, {c[2], c[3], 1.0}, {c[4], c[5], 1.0}};
  cmsToneCurve* linear = cmsBuildGamma(nullptr, 1.0);
  if (!linear) return nullptr;
  cmsToneCurve* curves[3] = {linear, linear, linear};
  LcmsProfilePtr profile(cmsCreateRGBProfile(&white, &primaries, curves));
  cmsFreeToneCurve(linear);
  return profile;
}

constexpr Chromaticities kSrgbPrimaries = {0.64, 0.33, 0.30, 0.60, 0.15, 0.06, 0.3127, 0.3290};

bool describesColours(const Chromaticities& c) {
  for (std::size_t i = 0; i < c.size(); i += 2)
    if (!std::isfinite(c[i]) || !std::isfinite(c[i + 1]) || c[i] < 0 || c[i] > 1 || c[i + 1] <= 0 || c[i + 1] > 1)
      return false;
  // The primaries' triangle must have an area, and white must lie inside it.
  auto cross = [&](int a, int b, int p) {
    return (c[2 * b] - c[2 * a]) * (c[2 * p + 1] - c[2 * a + 1]) - (c[2 * b + 1] - c[2 * a + 1]) * (c[2 * p] - c[2 * a]);
  };
  const double area = cross(0, 1, 2);
  if (std::abs(area) < 1e-6) return false;
  return cross(0, 1, 3) * area > 0 && cross(1, 2, 3) * area > 0 && cross(2, 0, 3) * area > 0;
}

} // namespace

std::uint16_t srgbLevel(float linear) {
  if (!(linear > 0.0f)) return 0;
  if (linear >= 1.0f) return 65535;
  const auto bits = std::bit_cast<std::uint32_t>(linear);
  if ((bits >> 23) < kFirstExponent) return static_cast<std::uint16_t>(linear * (12.92f * 65535) + 0.5f);
  const std::uint32_t index = (bits >> kFractionBits) - (kFirstExponent << kStepBits);
  const float fraction = static_cast<float>(bits & ((1u << kFractionBits) - 1)) * (1.0f / (1u << kFractionBits));
  const auto& levels = srgbCurve().levels;
  const float level = levels[index] + fraction * (levels[index + 1] - levels[index]);
  return static_cast<std::uint16_t>(level + 0.5f);
}

std::optional<ColourMatrix> matrixToSrgb(const Chromaticities& primaries) {
  bool same = true;
  for (std::size_t i = 0; i < primaries.size(); ++i) same = same && std::abs(primaries[i] - kSrgbPrimaries[i]) < 1e-4;
  if (same || !describesColours(primaries)) return std::nullopt;
  LcmsProfilePtr from = linearProfile(primaries), to = linearProfile(kSrgbPrimaries);
  if (!from || !to) return std::nullopt;
  cmsHTRANSFORM transform = cmsCreateTransform(from.get(), TYPE_RGB_DBL, to.get(), TYPE_RGB_DBL,
                                               INTENT_RELATIVE_COLORIMETRIC, cmsFLAGS_NOCACHE | cmsFLAGS_NOOPTIMIZE);
  if (!transform) return std::nullopt;
  // Both profiles are matrices between linear curves, so the transform is a
  // matrix too: its columns are where the three primaries go.
  double columns[3][3] = {{1, 0, 0}, {0, 1, 0}, {0, 0, 1}};
  double mapped[3][3] = {};
  cmsDoTransform(transform, columns, mapped, 3);
  cmsDeleteTransform(transform);
  ColourMatrix matrix{};
  for (int row = 0; row < 3; ++row)
    for (int column = 0; column < 3; ++column) {
      if (!std::isfinite(mapped[column][row])) return std::nullopt;
      matrix[static_cast<std::size_t>(row * 3 + column)] = static_cast<float>(mapped[column][row]);
    }
  return matrix;
}

LinearPicture::LinearPicture(const std::string& path, int width, int height, LinearChannels channels,
                             std::optional<ColourMatrix> toSrgb)
    : width_(width), height_(height), channels_(channels), toSrgb_(toSrgb) {
  checkStillSize(path, width, height);
  frame_ = stillFrame(path, width, height, formatFor(channels));
}

void LinearPicture::setRow(int y, const float* samples, bool premultiplied) {
  const AVFrame& frame = *frame_;
  switch (channels_) {
  case LinearChannels::grey: {
    std::uint16_t* out = row16(frame, 0, y);
    for (int x = 0; x < width_; ++x) out[x] = srgbLevel(samples[x]);
    return;
  }
  case LinearChannels::greyAlpha: {
    std::uint16_t* out = row16(frame, 0, y);
    for (int x = 0; x < width_; ++x, samples += 2) {
      const float alpha = samples[1];
      out[2 * x] = srgbLevel(premultiplied ? straight(samples[0], alpha) : samples[0]);
      out[2 * x + 1] = alphaLevel(alpha);
    }
    return;
  }
  case LinearChannels::rgb:
  case LinearChannels::rgbAlpha: break;
  }
  const bool alpha = channels_ == LinearChannels::rgbAlpha;
  const int step = alpha ? 4 : 3;
  std::uint16_t* green = row16(frame, 0, y);
  std::uint16_t* blue = row16(frame, 1, y);
  std::uint16_t* red = row16(frame, 2, y);
  std::uint16_t* opacity = alpha ? row16(frame, 3, y) : nullptr;
  for (int x = 0; x < width_; ++x, samples += step) {
    float r = tamed(samples[0]), g = tamed(samples[1]), b = tamed(samples[2]);
    if (alpha) {
      const float a = samples[3];
      if (premultiplied) r = straight(r, a), g = straight(g, a), b = straight(b, a);
      opacity[x] = alphaLevel(a);
    }
    if (toSrgb_) {
      const ColourMatrix& m = *toSrgb_;
      const float r0 = r, g0 = g, b0 = b;
      r = m[0] * r0 + m[1] * g0 + m[2] * b0;
      g = m[3] * r0 + m[4] * g0 + m[5] * b0;
      b = m[6] * r0 + m[7] * g0 + m[8] * b0;
    }
    red[x] = srgbLevel(r);
    green[x] = srgbLevel(g);
    blue[x] = srgbLevel(b);
  }
}

Picture LinearPicture::finish() {
  const bool alpha = channels_ == LinearChannels::greyAlpha || channels_ == LinearChannels::rgbAlpha;
  return readerPicture(std::move(frame_), ColorSpace::named(ColorSpace::Kind::srgb),
                       alpha ? AlphaMode::straight : AlphaMode::opaque);
}
