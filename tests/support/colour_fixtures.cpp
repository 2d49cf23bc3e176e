#include "support/colour_fixtures.h"

#include <lcms2.h>

std::string linearRgbProfile() {
  cmsCIExyY white = {0.3127, 0.3290, 1.0};
  cmsCIExyYTRIPLE primaries = {{0.64, 0.33, 1.0}, {0.30, 0.60, 1.0}, {0.15, 0.06, 1.0}};
  cmsToneCurve* linear = cmsBuildGamma(nullptr, 1.0);
  cmsToneCurve* curves[3] = {linear, linear, linear};
  cmsHPROFILE profile = cmsCreateRGBProfile(&white, &primaries, curves);
  cmsUInt32Number size = 0;
  cmsSaveProfileToMem(profile, nullptr, &size);
  std::string bytes(size, '\0');
  cmsSaveProfileToMem(profile, bytes.data(), &size);
  cmsCloseProfile(profile);
  cmsFreeToneCurve(linear);
  return bytes;
}

std::string jpegWithProfile(const std::string& jpeg, const std::string& profile) {
  std::string segment = std::string("ICC_PROFILE\0\x01\x01", 14) + profile;
  std::size_t length = segment.size() + 2;
  std::string app2 = std::string("\xFF\xE2") + char(length >> 8) + char(length & 0xFF) + segment;
  return jpeg.substr(0, 2) + app2 + jpeg.substr(2);
}
