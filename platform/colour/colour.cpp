#include "platform/colour/colour.h"

#include <utility>

#include <lcms2.h>

#include "platform/colour/coded_colour.h"

void ColourConversion::TransformDeleter::operator()(void* transform) const { cmsDeleteTransform(transform); }

namespace {

LcmsProfilePtr makeNamedProfile(ColorSpace::Kind kind) {
  if (kind == ColorSpace::Kind::itur709) return makeCodedProfile(AVCOL_PRI_BT709, AVCOL_TRC_BT709);
  return LcmsProfilePtr(cmsCreate_sRGBProfile());
}

ColorSpace::Kind plainKind(ColorSpace::Kind kind) {
  return kind == ColorSpace::Kind::untagged ? ColorSpace::Kind::srgb : kind;
}

} // namespace

ColourConversion conversionFor(const ColorSpace& space, bool grey, ColorSpace::Kind target, ColourOrder order) {
  ColourConversion conversion;
  ColorSpace::Kind source = plainKind(space.kind);
  if (source == ColorSpace::Kind::surfaceNative) return conversion;
  LcmsProfilePtr from;
  if (source == ColorSpace::Kind::iccProfile) {
    const auto& bytes = space.iccProfile;
    from.reset(cmsOpenProfileFromMem(bytes.data(), static_cast<cmsUInt32Number>(bytes.size())));
    cmsColorSpaceSignature model = from ? cmsGetColorSpace(from.get()) : cmsSigRgbData;
    // A profile that does not describe the decoded pixels (unreadable, or a
    // CMYK profile of a JPEG that FFmpeg already turned into RGB) is ignored.
    bool fits = from && (model == cmsSigRgbData || (model == cmsSigGrayData && grey));
    if (!fits) {
      from.reset();
      source = ColorSpace::Kind::srgb;
    }
  }
  if (!from) {
    if (source == plainKind(target)) return conversion;
    from = makeNamedProfile(source);
  }
  LcmsProfilePtr to = makeNamedProfile(target);
  if (!from || !to) return conversion;

  if (cmsGetColorSpace(from.get()) == cmsSigGrayData) {
    ColourConversion::TransformPtr table(cmsCreateTransform(from.get(), TYPE_GRAY_8, to.get(), TYPE_RGB_8, INTENT_PERCEPTUAL, 0));
    if (!table) return conversion;
    std::array<std::uint8_t, 256> levels{};
    for (int i = 0; i < 256; ++i) levels[i] = static_cast<std::uint8_t>(i);
    cmsDoTransform(table.get(), levels.data(), conversion.grey.data(), 256);
    if (order == ColourOrder::bgra)
      for (auto& entry : conversion.grey) std::swap(entry[0], entry[2]);
    conversion.greyTable = true;
    return conversion;
  }
  cmsUInt32Number format = order == ColourOrder::rgba ? TYPE_RGBA_8 : TYPE_BGRA_8;
  conversion.rgb.reset(
      cmsCreateTransform(from.get(), format, to.get(), format, INTENT_PERCEPTUAL, cmsFLAGS_COPY_ALPHA));
  return conversion;
}

void convertColours(const ColourConversion& conversion, std::uint8_t* pixels, int width, int height,
                    std::ptrdiff_t bytesPerRow) {
  if (conversion.rgb) {
    cmsDoTransformLineStride(conversion.rgb.get(), pixels, pixels, static_cast<cmsUInt32Number>(width),
                             static_cast<cmsUInt32Number>(height), static_cast<cmsUInt32Number>(bytesPerRow),
                             static_cast<cmsUInt32Number>(bytesPerRow), 0, 0);
    return;
  }
  if (!conversion.greyTable) return;
  for (int y = 0; y < height; ++y) {
    std::uint8_t* p = pixels + y * bytesPerRow;
    for (int x = 0; x < width; ++x, p += 4) {
      const auto& rgb = conversion.grey[p[1]]; // grey pixels: any colour byte is the level
      p[0] = rgb[0];
      p[1] = rgb[1];
      p[2] = rgb[2];
    }
  }
}
