#include "platform/colour/coded_colour.h"

#include <cstdint>
#include <vector>

#include <lcms2.h>

extern "C" {
#include <libavcodec/codec_par.h>
#include <libavutil/csp.h>
#include <libavutil/frame.h>
#include <libavutil/pixdesc.h>
}

void LcmsProfileDeleter::operator()(void* profile) const { cmsCloseProfile(profile); }

namespace {

struct ToneCurveDeleter {
  void operator()(cmsToneCurve* curve) const { cmsFreeToneCurve(curve); }
};
using ToneCurvePtr = std::unique_ptr<cmsToneCurve, ToneCurveDeleter>;

// Little CMS's parametric curve 4: Y = (aX + b)^g above d, cX below; the
// decoding direction of the piecewise curves of the sRGB and ITU-R families.
ToneCurvePtr piecewiseCurve(double gamma, double a, double b, double c, double d) {
  const cmsFloat64Number parameters[5] = {gamma, a, b, c, d};
  return ToneCurvePtr(cmsBuildParametricToneCurve(nullptr, 4, parameters));
}

ToneCurvePtr decodingCurve(AVColorTransferCharacteristic transfer) {
  switch (transfer) {
  // ITU-R BT.709 and the curves that are the same over 0…1 (BT.601, BT.2020,
  // BT.1361, xvYCC): ((V + 0.099) / 1.099)^(1/0.45) above 0.081, V / 4.5 below.
  case AVCOL_TRC_BT709:
  case AVCOL_TRC_SMPTE170M:
  case AVCOL_TRC_BT2020_10:
  case AVCOL_TRC_BT2020_12:
  case AVCOL_TRC_BT1361_ECG:
  case AVCOL_TRC_IEC61966_2_4:
    return piecewiseCurve(1.0 / 0.45, 1.0 / 1.099, 0.099 / 1.099, 1.0 / 4.5, 0.081);
  case AVCOL_TRC_SMPTE240M:
    return piecewiseCurve(1.0 / 0.45, 1.0 / 1.1115, 0.1115 / 1.1115, 1.0 / 4.0, 4.0 * 0.0228);
  case AVCOL_TRC_GAMMA22: return ToneCurvePtr(cmsBuildGamma(nullptr, 2.2));
  case AVCOL_TRC_GAMMA28: return ToneCurvePtr(cmsBuildGamma(nullptr, 2.8));
  case AVCOL_TRC_LINEAR: return ToneCurvePtr(cmsBuildGamma(nullptr, 1.0));
  default: return piecewiseCurve(2.4, 1.0 / 1.055, 0.055 / 1.055, 1.0 / 12.92, 0.04045);
  }
}

bool hasSrgbPrimaries(AVColorPrimaries primaries) {
  return primaries == AVCOL_PRI_BT709 || primaries == AVCOL_PRI_UNSPECIFIED;
}

bool isSrgbTransfer(AVColorTransferCharacteristic transfer) {
  return transfer == AVCOL_TRC_IEC61966_2_1 || transfer == AVCOL_TRC_UNSPECIFIED;
}

bool isRec709Transfer(AVColorTransferCharacteristic transfer) {
  return transfer == AVCOL_TRC_BT709 || transfer == AVCOL_TRC_SMPTE170M || transfer == AVCOL_TRC_BT2020_10 ||
         transfer == AVCOL_TRC_BT2020_12;
}

cmsCIExyY xyOf(const AVCIExy& point) { return {av_q2d(point.x), av_q2d(point.y), 1.0}; }

// code as the enum Code when FFmpeg names it (every code below count is a
// value of the enum, so the cast is defined), else fallback.
template <typename Code>
Code namedCode(std::int64_t code, int count, const char* (*nameOf)(Code), Code fallback) {
  if (code < 0 || code >= count) return fallback;
  const auto candidate = static_cast<Code>(code);
  return nameOf(candidate) ? candidate : fallback;
}

} // namespace

CodedColour codedColour(std::int64_t primaries, std::int64_t transfer, std::int64_t matrix) {
  return {namedCode(primaries, AVCOL_PRI_NB, av_color_primaries_name, AVCOL_PRI_UNSPECIFIED),
          namedCode(transfer, AVCOL_TRC_NB, av_color_transfer_name, AVCOL_TRC_UNSPECIFIED),
          namedCode(matrix, AVCOL_SPC_NB, av_color_space_name, AVCOL_SPC_UNSPECIFIED)};
}

CodedColour codedColourOf(const AVFrame& frame) {
  return codedColour(storedCode(frame.color_primaries), storedCode(frame.color_trc), storedCode(frame.colorspace));
}

CodedColour codedColourOf(const AVCodecParameters& parameters) {
  return codedColour(storedCode(parameters.color_primaries), storedCode(parameters.color_trc),
                     storedCode(parameters.color_space));
}

LcmsProfilePtr makeCodedProfile(AVColorPrimaries primaries, AVColorTransferCharacteristic transfer) {
  const AVColorPrimariesDesc* description = av_csp_primaries_desc_from_id(primaries);
  if (!description) description = av_csp_primaries_desc_from_id(AVCOL_PRI_BT709);
  if (!description) return nullptr;
  const cmsCIExyY white = xyOf(description->wp);
  const cmsCIExyYTRIPLE rgb = {xyOf(description->prim.r), xyOf(description->prim.g), xyOf(description->prim.b)};
  ToneCurvePtr curve = decodingCurve(transfer);
  if (!curve) return nullptr;
  cmsToneCurve* curves[3] = {curve.get(), curve.get(), curve.get()};
  return LcmsProfilePtr(cmsCreateRGBProfile(&white, &rgb, curves));
}

bool isHdrTransfer(AVColorTransferCharacteristic transfer) {
  return transfer == AVCOL_TRC_SMPTE2084 || transfer == AVCOL_TRC_ARIB_STD_B67;
}

ColorSpace colorSpaceForCodes(AVColorPrimaries primaries, AVColorTransferCharacteristic transfer) {
  if (hasSrgbPrimaries(primaries) && isSrgbTransfer(transfer)) return ColorSpace::named(ColorSpace::Kind::srgb);
  if (hasSrgbPrimaries(primaries) && isRec709Transfer(transfer)) return ColorSpace::named(ColorSpace::Kind::itur709);
  // Anything else (Display P3, BT.2020 SDR, gamma 2.2 ...) goes through the
  // same path as an embedded profile, so drawing needs no case of its own.
  LcmsProfilePtr profile = makeCodedProfile(primaries, transfer);
  cmsUInt32Number size = 0;
  if (!profile || !cmsSaveProfileToMem(profile.get(), nullptr, &size) || size == 0)
    return ColorSpace::named(ColorSpace::Kind::untagged);
  std::vector<std::uint8_t> bytes(size);
  if (!cmsSaveProfileToMem(profile.get(), bytes.data(), &size)) return ColorSpace::named(ColorSpace::Kind::untagged);
  return ColorSpace{ColorSpace::Kind::iccProfile, std::move(bytes)};
}
