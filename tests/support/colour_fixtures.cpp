/*
 * Builds ICC profiles in memory with Little CMS and returns them as byte strings, and splices such
 * a string into a JPEG. Each profile maker sets up a handle, releases its helper objects and ends
 * in saved, which serialises the handle and closes it, so the makers must not close it themselves.
 * The CMYK profile additionally fills a lookup grid by calling inkSampler once per grid point.
 */
#include "support/colour_fixtures.h"

#include <lcms2.h>

namespace {

std::string saved(cmsHPROFILE profile) {
  cmsUInt32Number size = 0;
  // With no buffer this call only reports the size needed; the second call fills a string of that
  // size.
  cmsSaveProfileToMem(profile, nullptr, &size);
  std::string bytes(size, '\0');
  cmsSaveProfileToMem(profile, bytes.data(), &size);
  cmsCloseProfile(profile);
  return bytes;
}

// Lab of the light left by the inks, through the sRGB → Lab transform in cargo.
int inkSampler(const cmsUInt16Number in[], cmsUInt16Number out[], void* cargo) {
  // Scales the 16-bit ink amounts to 0 to 1. Full cyan alone leaves red 0, green 0.7 and blue 0.9;
  // full black alone leaves 0, 0 and 0.1.
  double c = in[0] / 65535.0, m = in[1] / 65535.0, y = in[2] / 65535.0, k = in[3] / 65535.0;
  double rgb[3] = {(1 - c) * (1 - 0.1 * m) * (1 - k), (1 - m) * (1 - 0.3 * c) * (1 - k),
                   (1 - y) * (1 - 0.1 * c) * (1 - 0.9 * k)};
  cmsDoTransform(cargo, rgb, out, 1);
  // Returning 0 would stop the sampling.
  return 1;
}

} // namespace

std::string linearRgbProfile() {
  cmsCIExyY white = {0.3127, 0.3290, 1.0};
  cmsCIExyYTRIPLE primaries = {{0.64, 0.33, 1.0}, {0.30, 0.60, 1.0}, {0.15, 0.06, 1.0}};
  cmsToneCurve* linear = cmsBuildGamma(nullptr, 1.0);
  cmsToneCurve* curves[3] = {linear, linear, linear};
  cmsHPROFILE profile = cmsCreateRGBProfile(&white, &primaries, curves);
  // The profile keeps its own copy, and the three entries are one curve, so it is freed once.
  cmsFreeToneCurve(linear);
  return saved(profile);
}

std::string jpegWithProfile(const std::string& jpeg, const std::string& profile) {
  // The explicit length 14 is needed because the literal contains a zero byte, where a plain C
  // string would end. The two ones say chunk 1 of 1.
  std::string segment = std::string("ICC_PROFILE\0\x01\x01", 14) + profile;
  // The length counts its own two bytes but not the marker and is written high byte first: a
  // 500-byte profile gives 516, bytes 2 and 4. It must fit 16 bits, which limits the profile to
  // 65519 bytes.
  std::size_t length = segment.size() + 2;
  std::string app2 = std::string("\xFF\xE2") + char(length >> 8) + char(length & 0xFF) + segment;
  return jpeg.substr(0, 2) + app2 + jpeg.substr(2);
}

std::string srgbProfile() { return saved(cmsCreate_sRGBProfile()); }

std::string cmykProfile() {
  cmsHPROFILE lab = cmsCreateLab4Profile(nullptr), srgb = cmsCreate_sRGBProfile();
  cmsHTRANSFORM toLab = cmsCreateTransform(srgb, TYPE_RGB_DBL, lab, TYPE_Lab_16, INTENT_RELATIVE_COLORIMETRIC, 0);
  cmsHPROFILE profile = cmsCreateProfilePlaceholder(nullptr);
  cmsSetProfileVersion(profile, 4.3);
  cmsSetDeviceClass(profile, cmsSigOutputClass);
  cmsSetColorSpace(profile, cmsSigCmykData);
  cmsSetPCS(profile, cmsSigLabData);
  cmsPipeline* pipeline = cmsPipelineAlloc(nullptr, 4, 3);
  cmsStage* table = cmsStageAllocCLut16bit(nullptr, 9, 4, 3, nullptr);
  // toLab must stay open until this call returns, since the sampler uses it at every one of the
  // 9^4 = 6561 points.
  cmsStageSampleCLut16bit(table, inkSampler, toLab, 0);
  // A version 4 table from device to PCS: curves, grid, curves.
  cmsPipelineInsertStage(pipeline, cmsAT_END, cmsStageAllocToneCurves(nullptr, 4, nullptr));
  // The pipeline takes over the stage, so cmsPipelineFree releases the table too.
  cmsPipelineInsertStage(pipeline, cmsAT_END, table);
  cmsPipelineInsertStage(pipeline, cmsAT_END, cmsStageAllocToneCurves(nullptr, 3, nullptr));
  cmsWriteTag(profile, cmsSigAToB0Tag, pipeline);
  cmsWriteTag(profile, cmsSigMediaWhitePointTag, cmsD50_XYZ());
  cmsMLU* description = cmsMLUalloc(nullptr, 1);
  cmsMLUsetASCII(description, "en", "US", "Test inks");
  cmsWriteTag(profile, cmsSigProfileDescriptionTag, description);
  cmsMLUfree(description);
  cmsPipelineFree(pipeline);
  cmsDeleteTransform(toLab);
  cmsCloseProfile(lab);
  cmsCloseProfile(srgb);
  return saved(profile);
}

std::string deviceLinkProfile() {
  cmsHPROFILE srgb = cmsCreate_sRGBProfile(), linear = nullptr;
  {
    cmsCIExyY white = {0.3127, 0.3290, 1.0};
    cmsCIExyYTRIPLE primaries = {{0.64, 0.33, 1.0}, {0.30, 0.60, 1.0}, {0.15, 0.06, 1.0}};
    cmsToneCurve* curve = cmsBuildGamma(nullptr, 1.0);
    cmsToneCurve* curves[3] = {curve, curve, curve};
    linear = cmsCreateRGBProfile(&white, &primaries, curves);
    cmsFreeToneCurve(curve);
  }
  cmsHTRANSFORM transform = cmsCreateTransform(srgb, TYPE_RGB_8, linear, TYPE_RGB_8, INTENT_PERCEPTUAL, 0);
  cmsHPROFILE link = cmsTransform2DeviceLink(transform, 4.3, 0);
  cmsDeleteTransform(transform);
  cmsCloseProfile(srgb);
  cmsCloseProfile(linear);
  return saved(link);
}
