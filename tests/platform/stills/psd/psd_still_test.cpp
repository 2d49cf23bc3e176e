// Photoshop documents through "image", spoken to the built helper: what
// ImageMagick writes (PackBits and raw, grey, RGB, CMYK, palette, 8 and 16
// bits, transparency, PSB) against ImageMagick's reading of the same file;
// what only other writers put there (PackBits no-op bytes, L*a*b*, bitmaps,
// floating point, transparent palette entries, saved selections), written
// here and checked against the pictures they were made from; profiles; and
// damaged files refused with the reader's reason.

#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstring>
#include <fstream>

#include <lcms2.h>

#include "platform/error.h"
#include "platform/pictures/picture_frame.h"
#include "platform/stills/still.h"
#include "support/colour_fixtures.h"
#include "support/fixtures.h"
#include "support/helper_process.h"
#include "support/media_oracle.h"
#include "support/own_still_fixtures.h"
#include "support/readers/still_checks.h"
#include "support/still_fixtures.h"

namespace {

constexpr int kWidth = 70, kHeight = 46;

// The pixels of a picture file as ffmpeg reads them: 8-bit RGBA, or 16-bit
// RGBA with big-endian samples.
std::string rgbaOf(const std::string& path) { return ffmpegFrames(path, kWidth, kHeight).frames.at(0); }
std::string rgba64Of(const std::string& path) {
  return runCommand("ffmpeg -nostdin -v error -i " + shellQuote(path) + " -f rawvideo -pix_fmt rgba64be - 2>/dev/null");
}

TEST(PsdStill, DecodesWhatImageMagickWritesAsItReadsIt) {
  // ImageMagick's reading of its own files' transparent merged pictures is
  // off (it takes their straight colours for colours over white, and worse),
  // so those are checked against the picture they were written from.
  struct Case {
    std::string label;
    std::string (*path)();
    std::string (*reference)() = nullptr;
  };
  const auto written = [] { return rgbaOf(alphaStillPicture()); };
  const Case cases[] = {
      {"RGB, PackBits", [] { return convertFrom(stillPicture(), "psd_rgb_rle.psd", "-compress RLE"); }},
      {"RGB, raw", [] { return convertFrom(stillPicture(), "psd_rgb_raw.psd", "-compress None"); }},
      {"RGBA, PackBits", [] { return convertFrom(alphaStillPicture(), "psd_rgba_rle.psd", "-compress RLE"); }, written},
      {"RGBA, raw", [] { return convertFrom(alphaStillPicture(), "psd_rgba_raw.psd", "-compress None"); }, written},
      {"grey", [] { return convertFrom(stillPicture(), "psd_grey.psd", "-colorspace gray -compress RLE"); }},
      {"16-bit grey", [] { return convertFrom(deepStillPicture(), "psd_grey16.psd", "-colorspace gray -depth 16"); }},
      {"16-bit RGB", [] { return convertFrom(deepStillPicture(), "psd_rgb16.psd", "-depth 16 -compress RLE"); }},
      {"16-bit RGBA, raw", [] { return convertFrom(alphaStillPicture(), "psd_rgba16.psd", "-depth 16 -compress None"); }, written},
      {"CMYK", [] { return convertFrom(stillPicture(), "psd_cmyk.psd", "-colorspace cmyk -compress RLE"); }},
      {"CMYK with alpha", [] { return convertFrom(alphaStillPicture(), "psd_cmyk_alpha.psd", "-colorspace cmyk"); }},
      {"16-bit CMYK", [] { return convertFrom(deepStillPicture(), "psd_cmyk16.psd", "-colorspace cmyk -depth 16"); }},
      {"PSB, RGBA", [] { return convertFrom(alphaStillPicture(), "psd_rgba.psb", "-compress RLE"); }, written},
      {"PSB, 16-bit RGB", [] { return convertFrom(deepStillPicture(), "psd_rgb16.psb", "-depth 16"); }},
  };
  HelperProcess helper;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    const std::string path = c.path();
    HelperReply reply = imageReply(helper, path);
    ASSERT_TRUE(isPictureOf(reply, kWidth, kHeight)) << reply.line;
    const RgbaFrames magick = magickPicture(path, kWidth, kHeight);
    ASSERT_TRUE(c.reference || !magick.frames.empty());
    const PictureDifference difference = differenceFrom(reply, c.reference ? c.reference() : magick.frames[0]);
    EXPECT_LE(difference.colour, 1);
    EXPECT_LE(difference.alpha, 1);
  }
  EXPECT_EQ(helper.finish(), 0);
  EXPECT_EQ(helper.errors(), "");
}

// The samples of rgba (8-bit RGBA) as Photoshop stores them: planes, the
// alpha plane last when alpha, colours shown over white when matted.
std::vector<std::string> rgbPlanes(const std::string& rgba, bool alpha, bool matted = false) {
  std::vector<std::string> planes = planesOf(rgba, 4);
  if (!alpha) planes.pop_back();
  for (int c = 0; c < 3 && matted; ++c)
    for (std::size_t i = 0; i < planes[c].size(); ++i) {
      const int level = static_cast<unsigned char>(planes[c][i]), opacity = static_cast<unsigned char>(planes[3][i]);
      planes[c][i] = static_cast<char>((level * opacity + 255 * (255 - opacity) + 127) / 255);
    }
  return planes;
}

// 16-bit L*a*b* (L* 0…65535, a* and b* with 0 at 32768, 256 steps a unit),
// or 8-bit (L* 0…255, a* and b* with 0 at 128), D50, of 16-bit RGBA.
std::vector<std::string> labPlanes(const std::string& rgba64, bool deep) {
  cmsHPROFILE srgb = cmsCreate_sRGBProfile(), lab = cmsCreateLab4Profile(nullptr);
  cmsHTRANSFORM toLab = cmsCreateTransform(srgb, TYPE_RGB_DBL, lab, TYPE_Lab_DBL, INTENT_RELATIVE_COLORIMETRIC, 0);
  EXPECT_NE(toLab, nullptr);
  std::vector<std::string> planes(3);
  for (std::size_t at = 0; toLab && at + 8 <= rgba64.size(); at += 8) {
    double rgb[3];
    for (int c = 0; c < 3; ++c)
      rgb[c] = (static_cast<unsigned char>(rgba64[at + 2 * c]) << 8 | static_cast<unsigned char>(rgba64[at + 2 * c + 1])) / 65535.0;
    cmsCIELab value;
    cmsDoTransform(toLab, rgb, &value, 1);
    const double stored[3] = {value.L / 100 * (deep ? 65535 : 255), (deep ? 32768 : 128) + value.a * (deep ? 256 : 1),
                              (deep ? 32768 : 128) + value.b * (deep ? 256 : 1)};
    for (int c = 0; c < 3; ++c)
      planes[c] += bigEndian(static_cast<std::uint64_t>(std::clamp(std::lround(stored[c]), 0L, deep ? 65535L : 255L)),
                             deep ? 2 : 1);
  }
  if (toLab) cmsDeleteTransform(toLab);
  cmsCloseProfile(srgb);
  cmsCloseProfile(lab);
  return planes;
}

// 32-bit floating point RGBA: each 16-bit sRGB sample as linear light,
// shown over white (in linear light) where not opaque, as Photoshop stores it.
std::vector<std::string> linearPlanes(const std::string& rgba64) {
  std::vector<std::string> planes(4);
  auto level = [&](std::size_t at) {
    return (static_cast<unsigned char>(rgba64[at]) << 8 | static_cast<unsigned char>(rgba64[at + 1])) / 65535.0;
  };
  for (std::size_t at = 0; at + 8 <= rgba64.size(); at += 8) {
    const double opacity = level(at + 6);
    for (std::size_t c = 0; c < 4; ++c) {
      const double encoded = level(at + 2 * c);
      const double linear = encoded <= 0.04045 ? encoded / 12.92 : std::pow((encoded + 0.055) / 1.055, 2.4);
      const double stored = c == 3 ? opacity : linear * opacity + 1 - opacity;
      planes[c] += bigEndian(std::bit_cast<std::uint32_t>(static_cast<float>(stored)), 4);
    }
  }
  return planes;
}

std::string writeFixture(const std::string& name, const PsdParts& parts) {
  return makeFixtureFile(name, [&] { return psdOf(parts); });
}

// Every pixel of rgba made opaque.
std::string opaque(std::string rgba) {
  for (std::size_t at = 3; at < rgba.size(); at += 4) rgba[at] = '\xff';
  return rgba;
}

TEST(PsdStill, ReadsWhatOtherWritersPutThere) {
  const std::string rgba = rgbaOf(alphaStillPicture()), rgba64 = rgba64Of(alphaStillPicture());
  ASSERT_EQ(rgba64.size(), rgba.size() * 2);
  const std::string negativeLayerCount = bigEndian(2, 4) + bigEndian(0xFFFF, 2) + bigEndian(0, 4);
  const std::string oneName = bigEndian(4, 4) + std::string("\0M\0a\0s\0k", 8);
  // Photoshop's version information: its files store colours over white.
  const std::string writer = bigEndian(9, 4) + std::string("\0P\0h\0o\0t\0o\0s\0h\0o\0p", 18);
  const std::pair<int, std::string> versionInfo{1057, bigEndian(1, 4) + '\1' + writer + writer + bigEndian(1, 4)};
  struct Case {
    std::string label;
    PsdParts parts;
    std::string expected;
  };
  std::vector<Case> cases;
  {
    PsdParts parts = psdParts(kWidth, kHeight, 8, 3, rgbPlanes(rgba, true));
    parts.packing = PsdParts::Packing::packBitsWithNoOps;
    cases.push_back({"PackBits with no-op bytes, RGBA", parts, rgba});
    parts.channels = rgbPlanes(rgba, true, true);
    parts.resources = {versionInfo};
    parts.large = true;
    cases.push_back({"PSB, PackBits with no-op bytes, Photoshop's", parts, rgba});
  }
  {
    // A saved selection, named, is not transparency; unnamed, or when the
    // layer section says so, the first extra channel is.
    PsdParts parts = psdParts(kWidth, kHeight, 8, 3, rgbPlanes(rgba, true));
    parts.resources = {{1045, oneName}};
    cases.push_back({"saved selection", parts, opaque(rgba)});
    parts.layerSection = negativeLayerCount;
    cases.push_back({"transparency by a negative layer count", parts, rgba});
    parts.resources.clear();
    parts.layerSection.clear();
    cases.push_back({"unnamed extra channel", parts, rgba});
  }
  {
    PsdParts parts = psdParts(kWidth, kHeight, 16, 9, labPlanes(rgba64, true));
    std::string alpha;
    for (std::size_t at = 6; at < rgba64.size(); at += 8) alpha += rgba64.substr(at, 2);
    parts.channels.push_back(alpha);
    parts.packing = PsdParts::Packing::packBits;
    cases.push_back({"16-bit L*a*b* with alpha", parts, rgba});
    parts = psdParts(kWidth, kHeight, 8, 9, labPlanes(rgba64, false));
    cases.push_back({"8-bit L*a*b*", parts, opaque(rgba)});
  }
  {
    PsdParts parts = psdParts(kWidth, kHeight, 32, 3, linearPlanes(rgba64));
    parts.resources = {versionInfo};
    cases.push_back({"32-bit floating point RGBA", parts, rgba});
  }
  {
    // Grey (the green of the picture) over white, and its transparency.
    std::vector<std::string> planes = rgbPlanes(rgba, true, true);
    PsdParts parts = psdParts(kWidth, kHeight, 8, 1, {planes[1], planes[3]});
    parts.resources = {versionInfo};
    std::string expected = rgba;
    for (std::size_t at = 0; at < expected.size(); at += 4) expected[at] = expected[at + 2] = expected[at + 1];
    cases.push_back({"grey with alpha", parts, expected});
  }
  {
    // Bitmaps: a set bit is black. Here a bit is set where green is dark.
    PsdParts parts = psdParts(kWidth, kHeight, 1, 0, {std::string()});
    std::string expected;
    for (int y = 0; y < kHeight; ++y) {
      std::string row((kWidth + 7) / 8, '\0');
      for (int x = 0; x < kWidth; ++x) {
        const bool black = static_cast<unsigned char>(rgba[(std::size_t(y) * kWidth + x) * 4 + 1]) < 128;
        if (black) row[x / 8] = static_cast<char>(row[x / 8] | 0x80 >> (x % 8));
        expected += black ? std::string("\0\0\0\xff", 4) : std::string("\xff\xff\xff\xff", 4);
      }
      parts.channels[0] += row;
    }
    parts.packing = PsdParts::Packing::packBits;
    cases.push_back({"bitmap", parts, expected});
  }
  {
    // A palette of grey levels whose index 7 is transparent.
    PsdParts parts = psdParts(kWidth, kHeight, 8, 2, {std::string()});
    for (int c = 0; c < 3; ++c)
      for (int i = 0; i < 256; ++i) parts.colourData += static_cast<char>(255 - i);
    parts.resources = {{1047, bigEndian(7, 2)}};
    std::string expected;
    for (int i = 0; i < kWidth * kHeight; ++i) {
      const int index = i % 11;
      parts.channels[0] += static_cast<char>(index);
      expected += index == 7 ? std::string(4, '\0') : std::string(3, static_cast<char>(255 - index)) + "\xff";
    }
    cases.push_back({"palette with a transparent entry", parts, expected});
  }
  HelperProcess helper;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    // Named by content: a fixture folder may hold an earlier build's files.
    const std::string bytes = psdOf(c.parts);
    const std::string path = makeFixtureFile(
        "psd_made_" + std::to_string(std::hash<std::string>{}(bytes)) + (c.parts.large ? ".psb" : ".psd"),
        [&] { return bytes; });
    HelperReply reply = imageReply(helper, path);
    ASSERT_TRUE(isPictureOf(reply, kWidth, kHeight)) << reply.line;
    const PictureDifference difference = differenceFrom(reply, c.expected);
    EXPECT_LE(difference.colour, 1);
    EXPECT_LE(difference.alpha, 0.5);
  }
  EXPECT_EQ(helper.finish(), 0);
  EXPECT_EQ(helper.errors(), "");
}

// Floating-point samples are linear light, clipped to 0…1: 4.0 is white,
// a negative level black, 0.2140 the sRGB middle grey.
TEST(PsdStill, ClipsLinearLight) {
  PsdParts parts = psdParts(3, 1, 32, 1, {bigEndian(std::bit_cast<std::uint32_t>(4.0f), 4) +
                               bigEndian(std::bit_cast<std::uint32_t>(-0.5f), 4) +
                               bigEndian(std::bit_cast<std::uint32_t>(0.2140f), 4)});
  const std::string path = writeFixture("psd_linear_grey.psd", parts);
  HelperProcess helper;
  HelperReply reply = imageReply(helper, path);
  ASSERT_EQ(reply.header["ok"], true) << reply.line;
  ASSERT_EQ(reply.payload.size(), 12u);
  EXPECT_EQ(reply.payload[0], 255);
  EXPECT_EQ(reply.payload[4], 0);
  EXPECT_NEAR(reply.payload[8], 128, 1);
  EXPECT_EQ(helper.finish(), 0);
}

// The file's ICC profile (image resource 1039) reaches the drawing: a
// linear-light 100 is 169 in sRGB. CMYK goes through its profile into sRGB.
TEST(PsdStill, KeepsTheFileProfile) {
  PsdParts parts = psdParts(8, 8, 8, 3, std::vector<std::string>(3, std::string(64, '\x64')));
  parts.resources = {{1039, linearRgbProfile()}};
  const std::string flat = writeFixture("psd_flat100.psd", parts);

  const std::string inks = makeFixtureFile("psd_inks.icc", cmykProfile);
  const std::string srgb = makeFixtureFile("psd_srgb.icc", srgbProfile);
  const std::string plain = convertFrom(stillPicture(), "psd_cmyk.psd", "-colorspace cmyk -compress RLE");
  const std::string tagged = convertFrom(plain, "psd_cmyk_profile.psd", "-profile " + shellQuote(inks));
  const std::string expected = runCommand("convert " + shellQuote(tagged + "[0]") + " -intent perceptual -profile " +
                                          shellQuote(srgb) + " -depth 8 rgba:- 2>/dev/null");
  ASSERT_EQ(expected.size(), std::size_t(kWidth) * kHeight * 4);
  const RgbaFrames complement = magickPicture(plain, kWidth, kHeight);
  ASSERT_FALSE(complement.frames.empty());

  HelperProcess helper;
  HelperReply reply = imageReply(helper, flat);
  ASSERT_EQ(reply.header["ok"], true) << reply.line;
  EXPECT_NEAR(reply.payload.at(0), 169, 1);
  reply = imageReply(helper, tagged);
  ASSERT_EQ(reply.header["ok"], true) << reply.line;
  EXPECT_LE(differenceFrom(reply, expected).colour, 2);
  EXPECT_GT(differenceFrom(reply, complement.frames[0]).colour, 5) << "the profile was not used";
  EXPECT_EQ(helper.finish(), 0);
  EXPECT_EQ(helper.errors(), "");
}

// Samples deeper than 8 bits stay 16-bit up to the drawing.
TEST(PsdStill, Keeps16BitSamples) {
  const struct {
    std::string path;
    AVPixelFormat format;
  } cases[] = {
      {convertFrom(deepStillPicture(), "psd_rgb16.psd", "-depth 16 -compress RLE"), AV_PIX_FMT_GBRP16},
      {convertFrom(alphaStillPicture(), "psd_rgba16.psd", "-depth 16 -compress None"), AV_PIX_FMT_GBRAP16},
      {convertFrom(deepStillPicture(), "psd_grey16.psd", "-colorspace gray -depth 16"), AV_PIX_FMT_GRAY16},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    const Picture decoded = decodeStill(c.path);
    EXPECT_EQ(formatOf(decoded.data().frame.get()), c.format);
  }
}

// Damaged and hostile files are refused with the reader's reason, without
// reading outside the file or allocating what their numbers ask for.
TEST(PsdStill, RefusesDamagedFiles) {
  PsdParts good = psdParts(kWidth, kHeight, 8, 3, rgbPlanes(rgbaOf(stillPicture()), false));
  good.packing = PsdParts::Packing::packBits;
  const std::string whole = psdOf(good);
  ASSERT_EQ(stillFailure("good.psd", whole), "decoded");
  std::string zip = psdOf(psdParts(kWidth, kHeight, 8, 3, rgbPlanes(rgbaOf(stillPicture()), false)));
  zip[26 + 4 + 4 + 4 + 1] = 2; // the image data's compression field
  std::string lyingCount = whole;
  lyingCount.replace(26 + 12 + 2, 2, "\xff\xff"); // the first row's packed size
  PsdParts huge = psdParts(kWidth, kHeight, 8, 3, {"", "", ""});
  huge.large = true;
  std::string hugeSize = psdOf(huge);
  hugeSize.replace(14, 8, bigEndian(300000, 4) + bigEndian(300000, 4));
  std::string noPalette = psdOf(psdParts(4, 4, 8, 2, {std::string(16, '\0')}));
  std::string resourceTooLong = whole;
  resourceTooLong.replace(30, 4, bigEndian(0x7fffffff, 4));
  // 8192 × 8192 RGB whose rows all pack into nothing: a few bytes that
  // would ask for 200 MB of picture.
  std::string empty = psdOf(psdParts(8192, 8192, 8, 3, {"", "", ""}));
  empty.replace(38, 2, bigEndian(1, 2));
  empty.append(3 * 8192 * 2, '\0');
  const struct {
    std::string label, bytes, reason;
  } cases[] = {
      {"cut in the header", whole.substr(0, 20), "the file is cut short"},
      {"cut in the row table", whole.substr(0, 100), "the image data is cut short"},
      {"cut in the rows", whole.substr(0, whole.size() - 10), "the image data is cut short"},
      {"a row longer than the data", lyingCount, "the image data is cut short"},
      {"rows packed into nothing", empty, "the image data is cut short"},
      {"resources past the end", resourceTooLong, "the file is cut short"},
      {"ZIP", zip, "ZIP-compressed image data is not supported"},
      {"300000 × 300000", hugeSize, "the picture size is not supported"},
      {"palette missing", noPalette, "the palette is missing"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    EXPECT_EQ(stillFailure("bad.psd", c.bytes), "Cannot decode bad.psd: " + c.reason);
  }
}

// At the protocol, a refused picture is a failed still like any other.
TEST(PsdStill, RefusedFilesFailTheRequest) {
  TempDir dir;
  const std::string whole = readFile(convertFrom(stillPicture(), "psd_rgb_rle.psd", "-compress RLE"));
  std::ofstream(dir / "cut.psd", std::ios::binary) << whole.substr(0, whole.size() / 2);
  HelperProcess helper;
  HelperReply reply = imageReply(helper, dir / "cut.psd");
  EXPECT_EQ(reply.header["ok"], false) << reply.line;
  EXPECT_NE(reply.line.find("ImageIO cannot decode this still"), std::string::npos) << reply.line;
  EXPECT_EQ(helper.finish(), 0);
  EXPECT_EQ(helper.errors(), "");
}

} // namespace
