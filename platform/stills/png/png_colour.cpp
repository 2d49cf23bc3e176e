#include "platform/stills/png/png_colour.h"

#include <cmath>
#include <cstdint>
#include <memory>
#include <vector>

#include <lcms2.h>

#include "platform/colour/coded_colour.h"
#include "platform/stills/common/still_reader.h"

namespace {

struct CurveDeleter {
  void operator()(cmsToneCurve* curve) const { cmsFreeToneCurve(curve); }
};
using CurvePtr = std::unique_ptr<cmsToneCurve, CurveDeleter>;

constexpr PngChromaticities kSrgb = {0.3127, 0.3290, 0.64, 0.33, 0.30, 0.60, 0.15, 0.06};

// sRGB's decoding curve: linear below the knee, a 2.4 power above it.
CurvePtr srgbCurve() {
  const cmsFloat64Number parameters[5] = {2.4, 1 / 1.055, 0.055 / 1.055, 1 / 12.92, 0.04045};
  return CurvePtr(cmsBuildParametricToneCurve(nullptr, 4, parameters));
}

CurvePtr decodingCurve(std::optional<double> gamma) {
  if (!gamma) return srgbCurve();
  if (!(*gamma > 0) || !std::isfinite(1 / *gamma)) return nullptr;
  return CurvePtr(cmsBuildGamma(nullptr, 1 / *gamma));
}

LcmsProfilePtr makeProfile(const cmsToneCurve* curve, const PngChromaticities& c, bool grey) {
  const cmsCIExyY white = {c.whiteX, c.whiteY, 1.0};
  if (grey) return LcmsProfilePtr(cmsCreateGrayProfile(&white, curve));
  const cmsCIExyYTRIPLE primaries = {{c.redX, c.redY, 1.0}, {c.greenX, c.greenY, 1.0}, {c.blueX, c.blueY, 1.0}};
  cmsToneCurve* curves[3] = {const_cast<cmsToneCurve*>(curve), const_cast<cmsToneCurve*>(curve),
                             const_cast<cmsToneCurve*>(curve)};
  return LcmsProfilePtr(cmsCreateRGBProfile(&white, &primaries, curves));
}

std::vector<std::uint8_t> profileBytes(void* profile) {
  cmsUInt32Number size = 0;
  if (!cmsSaveProfileToMem(profile, nullptr, &size) || size == 0) return {};
  std::vector<std::uint8_t> bytes(size);
  if (!cmsSaveProfileToMem(profile, bytes.data(), &size)) return {};
  return bytes;
}

// Chromaticities that place every colour within the diagram, with no y
// of 0 (light of no luminance cannot be scaled to white).
bool isPlausible(const PngChromaticities& c) {
  for (double v : {c.whiteX, c.redX, c.greenX, c.blueX})
    if (!(v >= 0 && v <= 1)) return false;
  for (double v : {c.whiteY, c.redY, c.greenY, c.blueY})
    if (!(v > 0 && v <= 1)) return false;
  return true;
}

} // namespace

ColorSpace pngStatedSpace(std::optional<double> gamma, std::optional<PngChromaticities> chromaticities, bool grey) {
  const ColorSpace untagged = ColorSpace::named(ColorSpace::Kind::untagged);
  if (!gamma && !chromaticities) return untagged;
  CurvePtr curve = decodingCurve(gamma);
  if (!curve) return untagged;
  if (chromaticities && !isPlausible(*chromaticities)) chromaticities.reset();
  LcmsProfilePtr profile = makeProfile(curve.get(), chromaticities.value_or(kSrgb), grey);
  if (!profile) return untagged;
  // Checked as an embedded profile is: one no transform can be made from
  // leaves the picture untagged.
  return stillProfileSpace(profileBytes(profile.get()));
}
