#include "platform/stills/tiff/tiff_colour.h"

#include <cmath>
#include <cstring>

#include <lcms2.h>

#include "platform/colour/coded_colour.h"

namespace {

struct TransformDeleter {
  void operator()(void* transform) const { cmsDeleteTransform(transform); }
};
using TransformPtr = std::unique_ptr<void, TransformDeleter>;

std::uint32_t sampleAt(const SampleRows& rows, const std::uint8_t* pixel, int channel) {
  if (!rows.deep) return pixel[channel];
  std::uint16_t value;
  std::memcpy(&value, pixel + channel * 2, 2);
  return value;
}

void setSample(const SampleRows& rows, std::uint8_t* pixel, int channel, std::uint32_t value) {
  if (!rows.deep) {
    pixel[channel] = static_cast<std::uint8_t>(value);
    return;
  }
  const auto deep = static_cast<std::uint16_t>(value);
  std::memcpy(pixel + channel * 2, &deep, 2);
}

std::size_t pixelBytes(const SampleRows& rows) { return static_cast<std::size_t>(rows.channels) * (rows.deep ? 2 : 1); }

void copyAlpha(const SampleRows& from, const SampleRows& to, int width, int height, int fromChannel) {
  for (int y = 0; y < height; ++y) {
    const std::uint8_t* in = from.data + std::ptrdiff_t(y) * from.rowBytes;
    std::uint8_t* out = to.data + std::ptrdiff_t(y) * to.rowBytes;
    for (int x = 0; x < width; ++x, in += pixelBytes(from), out += pixelBytes(to))
      setSample(to, out, 3, sampleAt(from, in, fromChannel));
  }
}

cmsUInt32Number rgbFormat(const SampleRows& rgb) {
  return COLORSPACE_SH(PT_RGB) | CHANNELS_SH(3) | BYTES_SH(rgb.deep ? 2 : 1) | EXTRA_SH(rgb.channels - 3);
}

// The inks as ideal filters: each takes its share of the light that the
// others left, as libtiff's own RGBA reader (and ImageMagick) see CMYK
// without a profile.
void complementInks(const SampleRows& cmyk, const SampleRows& rgb, int width, int height) {
  const std::uint32_t top = cmyk.deep ? 65535 : 255;
  for (int y = 0; y < height; ++y) {
    const std::uint8_t* in = cmyk.data + std::ptrdiff_t(y) * cmyk.rowBytes;
    std::uint8_t* out = rgb.data + std::ptrdiff_t(y) * rgb.rowBytes;
    for (int x = 0; x < width; ++x, in += pixelBytes(cmyk), out += pixelBytes(rgb)) {
      const std::uint64_t keep = top - sampleAt(cmyk, in, 3);
      for (int c = 0; c < 3; ++c)
        setSample(rgb, out, c, static_cast<std::uint32_t>(((top - sampleAt(cmyk, in, c)) * keep + top / 2) / top));
    }
  }
}

} // namespace

void cmykToSrgb(SampleRows cmyk, SampleRows rgb, int width, int height, bool alpha,
                const std::vector<std::uint8_t>& profile) {
  LcmsProfilePtr inks;
  if (!profile.empty()) inks.reset(cmsOpenProfileFromMem(profile.data(), static_cast<cmsUInt32Number>(profile.size())));
  TransformPtr transform;
  if (inks && cmsGetColorSpace(inks.get()) == cmsSigCmykData) {
    LcmsProfilePtr srgb(cmsCreate_sRGBProfile());
    const cmsUInt32Number from =
        COLORSPACE_SH(PT_CMYK) | CHANNELS_SH(4) | BYTES_SH(cmyk.deep ? 2 : 1) | EXTRA_SH(cmyk.channels - 4);
    transform.reset(cmsCreateTransform(inks.get(), from, srgb.get(), rgbFormat(rgb), INTENT_PERCEPTUAL, 0));
  }
  if (transform) {
    cmsDoTransformLineStride(transform.get(), cmyk.data, rgb.data, static_cast<cmsUInt32Number>(width),
                             static_cast<cmsUInt32Number>(height), static_cast<cmsUInt32Number>(cmyk.rowBytes),
                             static_cast<cmsUInt32Number>(rgb.rowBytes), 0, 0);
  } else {
    complementInks(cmyk, rgb, width, height);
  }
  if (alpha) copyAlpha(cmyk, rgb, width, height, 4);
}

bool labToSrgb(SampleRows lab, SampleRows rgb, int width, int height, bool alpha, LabEncoding encoding,
               double whiteX, double whiteY) {
  LcmsProfilePtr labProfile(cmsCreateLab4Profile(nullptr));
  LcmsProfilePtr srgb(cmsCreate_sRGBProfile());
  TransformPtr transform(cmsCreateTransform(labProfile.get(), TYPE_Lab_DBL, srgb.get(), rgbFormat(rgb),
                                            INTENT_RELATIVE_COLORIMETRIC, 0));
  if (!transform) return false;
  // L* from 0 to 100 over the whole range (ICC Lab at 16 bits: 100 is
  // 0xFF00); a* and b* in steps of 1 (8 bits) or 1/256 (16 bits).
  const double lightnessTop = !lab.deep ? 255 : encoding == LabEncoding::icc ? 65280 : 65535;
  const double step = lab.deep ? 256 : 1;
  const std::uint32_t half = lab.deep ? 0x8000 : 0x80;
  // Little CMS takes L*a*b* relative to D50; others are adapted to it
  // (Bradford), as a white in one is a white in the other.
  cmsCIExyY whiteChromaticity{whiteX, whiteY, 1};
  cmsCIEXYZ white;
  cmsxyY2XYZ(&white, &whiteChromaticity);
  const cmsCIEXYZ* d50 = cmsD50_XYZ();
  const bool sameWhite = std::abs(white.X - d50->X) < 1e-3 && std::abs(white.Z - d50->Z) < 1e-3;
  std::vector<cmsCIELab> row(static_cast<std::size_t>(width));
  for (int y = 0; y < height; ++y) {
    const std::uint8_t* in = lab.data + std::ptrdiff_t(y) * lab.rowBytes;
    for (int x = 0; x < width; ++x, in += pixelBytes(lab)) {
      auto opposite = [&](int channel) {
        const std::uint32_t stored = sampleAt(lab, in, channel);
        // CIELab's a* and b* are two's complement: flipping the sign bit
        // gives the offset form ICC Lab stores.
        const std::uint32_t offset = encoding == LabEncoding::cie ? stored ^ half : stored;
        return (static_cast<double>(offset) - half) / step;
      };
      cmsCIELab& pixel = row[static_cast<std::size_t>(x)];
      pixel = {sampleAt(lab, in, 0) * 100.0 / lightnessTop, opposite(1), opposite(2)};
      if (!sameWhite) {
        cmsCIEXYZ seen, adapted;
        cmsLab2XYZ(&white, &seen, &pixel);
        cmsAdaptToIlluminant(&adapted, &white, cmsD50_XYZ(), &seen);
        cmsXYZ2Lab(nullptr, &pixel, &adapted);
      }
    }
    cmsDoTransform(transform.get(), row.data(), rgb.data + std::ptrdiff_t(y) * rgb.rowBytes,
                   static_cast<cmsUInt32Number>(width));
  }
  if (alpha) copyAlpha(lab, rgb, width, height, 3);
  return true;
}
