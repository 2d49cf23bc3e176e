// TIFF stills through "image", spoken to the built helper: every layout,
// compression and colour model against ImageMagick's reading of the same
// file (libtiff underneath, the picture as stored), the file's profile,
// the Orientation tag left unapplied, and tile sizes that lie.

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "support/colour_fixtures.h"
#include "support/fixtures.h"
#include "support/helper_process.h"
#include "support/media_oracle.h"
#include "support/readers/still_checks.h"
#include "support/still_fixtures.h"

namespace {

using nlohmann::json;

// Not a multiple of any tile or strip size: the last tiles and strips are cut.
constexpr int kWidth = 70, kHeight = 46;

std::string baseTiff() { return convertFrom(stillPicture(), "tiff_base.tif", "-compress none"); }
std::string tiffcpOf(const std::string& name, const std::string& options, const std::string& source = "") {
  return makeToolFixture(name, "tiffcp " + options + " " + shellQuote(source.empty() ? baseTiff() : source) + " {out}");
}

TEST(TiffStill, DecodesEachKindAsLibtiffReadsIt) {
  struct Case {
    std::string label;
    std::string (*path)();
    double colourTolerance = 1;
  };
  const Case cases[] = {
      {"strips, uncompressed", [] { return tiffcpOf("tiff_none.tif", "-c none"); }},
      {"strips, LZW", [] { return tiffcpOf("tiff_lzw.tif", "-c lzw"); }},
      {"strips, Deflate", [] { return tiffcpOf("tiff_zip.tif", "-c zip"); }},
      {"strips, PackBits", [] { return tiffcpOf("tiff_packbits.tif", "-c packbits"); }},
      {"strips, LZMA", [] { return tiffcpOf("tiff_lzma.tif", "-c lzma"); }},
      {"strips, ZSTD", [] { return tiffcpOf("tiff_zstd.tif", "-c zstd"); }},
      {"strips, WebP", [] { return tiffcpOf("tiff_webp.tif", "-c webp"); }},
      {"tiles, uncompressed", [] { return tiffcpOf("tiff_tiles_none.tif", "-c none -t -w 16 -l 16"); }},
      {"tiles, LZW", [] { return tiffcpOf("tiff_tiles_lzw.tif", "-c lzw -t -w 32 -l 16"); }},
      {"tiles, Deflate, planar", [] { return tiffcpOf("tiff_tiles_zip_planar.tif", "-c zip -t -w 16 -l 16 -p separate"); }},
      {"strips, planar", [] { return tiffcpOf("tiff_planar.tif", "-c lzw -p separate -r 7"); }},
      {"16-bit strips", [] { return convertFrom(deepStillPicture(), "tiff_16.tif", "-depth 16 -compress lzw"); }},
      {"16-bit, big-endian", [] {
         return convertFrom(deepStillPicture(), "tiff_16_msb.tif", "-depth 16 -define tiff:endian=msb");
       }},
      {"16-bit tiles, Deflate", [] {
         return convertFrom(deepStillPicture(), "tiff_16_tiles.tif", "-depth 16 -compress zip -define tiff:tile-geometry=16x16");
       }},
      {"16-bit tiles, planar", [] {
         return convertFrom(deepStillPicture(), "tiff_16_tiles_planar.tif",
                            "-depth 16 -compress zip -interlace plane -define tiff:tile-geometry=32x32");
       }},
      {"JPEG strips, YCbCr 4:2:0", [] { return tiffcpOf("tiff_jpeg_420.tif", "-c jpeg -r 16"); }},
      {"JPEG tiles, YCbCr 4:2:0", [] { return tiffcpOf("tiff_jpeg_420_tiles.tif", "-c jpeg -t -w 32 -l 32"); }},
      {"JPEG strips, YCbCr 4:4:4", [] {
         const std::string marked = makeToolFixture("tiff_base_444.tif", "cp " + shellQuote(baseTiff()) +
                                                                             " {out} && tiffset -s 530 1 1 {out}");
         return tiffcpOf("tiff_jpeg_444.tif", "-c jpeg -r 16", marked);
       }},
      {"JPEG strips, RGB", [] { return tiffcpOf("tiff_jpeg_rgb.tif", "-c jpeg:r -r 8"); }},
      {"JPEG strips, CMYK", [] {
         return tiffcpOf("tiff_jpeg_cmyk.tif", "-c jpeg -r 16", convertFrom(stillPicture(), "tiff_cmyk_base.tif", "-colorspace cmyk"));
       }},
      {"CCITT G4", [] { return convertFrom(stillPicture(), "tiff_g4.tif", "-monochrome -compress Group4"); }},
      {"CCITT G3", [] { return convertFrom(stillPicture(), "tiff_g3.tif", "-monochrome -compress Fax"); }},
      {"2-bit grey", [] { return convertFrom(stillPicture(), "tiff_grey2.tif", "-colorspace gray -depth 2"); }},
      {"4-bit grey", [] { return convertFrom(stillPicture(), "tiff_grey4.tif", "-colorspace gray -depth 4"); }},
      {"8-bit grey, 0 is white", [] {
         return convertFrom(stillPicture(), "tiff_grey_white.tif", "-colorspace gray -define tiff:photometric=min-is-white");
       }},
      {"16-bit grey", [] { return convertFrom(deepStillPicture(), "tiff_grey16.tif", "-colorspace gray -depth 16"); }},
      {"32-bit float grey", [] {
         return convertFrom(stillPicture(), "tiff_greyf.tif", "-colorspace gray -depth 32 -define quantum:format=floating-point");
       }},
      {"32-bit float RGB", [] {
         return convertFrom(deepStillPicture(), "tiff_rgbf.tif", "-depth 32 -define quantum:format=floating-point");
       }},
      {"16-bit float RGB", [] {
         return convertFrom(deepStillPicture(), "tiff_rgbh.tif", "-depth 16 -define quantum:format=floating-point");
       }},
      {"palette", [] { return convertFrom(stillPicture(), "tiff_palette.tif", "-type palette"); }},
      {"CMYK", [] { return convertFrom(stillPicture(), "tiff_cmyk.tif", "-colorspace cmyk"); }},
      {"16-bit CMYK", [] { return convertFrom(deepStillPicture(), "tiff_cmyk16.tif", "-colorspace cmyk -depth 16"); }},
      {"CIE L*a*b*", [] { return convertFrom(stillPicture(), "tiff_lab.tif", "-colorspace Lab"); }},
      {"16-bit CIE L*a*b*", [] { return convertFrom(deepStillPicture(), "tiff_lab16.tif", "-colorspace Lab -depth 16"); }},
      {"BigTIFF", [] { return tiffcpOf("tiff_big.tif", "-8 -c lzw"); }},
      {"unassociated alpha", [] { return convertFrom(alphaStillPicture(), "tiff_alpha.tif", "-compress lzw"); }},
      {"associated alpha", [] {
         return convertFrom(alphaStillPicture(), "tiff_alpha_assoc.tif", "-define tiff:alpha=associated");
       }},
      {"CMYK with alpha", [] { return convertFrom(alphaStillPicture(), "tiff_cmyk_alpha.tif", "-colorspace cmyk"); }},
      {"16-bit unassociated alpha, planar tiles", [] {
         return convertFrom(alphaStillPicture(), "tiff_alpha16.tif",
                            "-depth 16 -interlace plane -define tiff:tile-geometry=16x16 -compress zip");
       }},
  };
  HelperProcess helper;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    const std::string path = c.path();
    HelperReply reply = imageReply(helper, path);
    ASSERT_TRUE(isPictureOf(reply, kWidth, kHeight)) << reply.line;
    RgbaFrames reference = magickPicture(path, kWidth, kHeight);
    ASSERT_FALSE(reference.frames.empty());
    const PictureDifference difference = pictureDifference(
        reply.payload.data(), reinterpret_cast<const std::uint8_t*>(reference.frames[0].data()), reply.payload.size());
    EXPECT_LE(difference.colour, c.colourTolerance);
    EXPECT_LE(difference.alpha, 1);
  }
  EXPECT_EQ(helper.finish(), 0);
  EXPECT_EQ(helper.errors(), "");
}

// Pictures of a megapixel and more are decoded on both cores, strips and
// tiles shared out between them; every row lands where it belongs.
TEST(TiffStill, DecodesALargePictureOnEveryCore) {
  const std::string large = makeFixture("tiff_large.png", "-f lavfi -i testsrc2=s=1280x1000 -frames:v 1 -pix_fmt rgb48be");
  const std::string plain = convertFrom(large, "tiff_large.tif", "-depth 16 -compress none");
  const std::string paths[] = {
      tiffcpOf("tiff_large_lzw.tif", "-c lzw:2 -r 3", plain),
      tiffcpOf("tiff_large_jpeg_tiles.tif", "-c jpeg -t -w 256 -l 128", convertFrom(large, "tiff_large8.tif", "-depth 8")),
      convertFrom(large, "tiff_large_planar.tif", "-depth 16 -interlace plane -compress zip"),
  };
  HelperProcess helper;
  for (const std::string& path : paths) {
    SCOPED_TRACE(path);
    HelperReply reply = imageReply(helper, path);
    ASSERT_TRUE(isPictureOf(reply, 1280, 1000)) << reply.line;
    RgbaFrames reference = magickPicture(path, 1280, 1000);
    ASSERT_FALSE(reference.frames.empty());
    EXPECT_LE(maxDifference(reply.payload.data(), reinterpret_cast<const std::uint8_t*>(reference.frames[0].data()),
                            reply.payload.size()),
              2);
  }
  EXPECT_EQ(helper.finish(), 0);
  EXPECT_EQ(helper.errors(), "");
}

// CMYK goes through the file's own profile when it has one: these inks are
// not the plain complement that a reader without the profile assumes.
TEST(TiffStill, ReadsCmykThroughItsProfile) {
  const std::string inks = makeFixtureFile("tiff_inks.icc", cmykProfile);
  const std::string srgb = makeFixtureFile("tiff_srgb.icc", srgbProfile);
  const std::string plain = convertFrom(stillPicture(), "tiff_cmyk.tif", "-colorspace cmyk");
  // A picture without a profile is given this one as it is, not converted.
  const std::string tagged = convertFrom(plain, "tiff_cmyk_profile.tif", "-profile " + shellQuote(inks));
  // ImageMagick converts through the same profile when asked to.
  const std::string expected = runCommand("convert " + shellQuote(tagged) + " -intent perceptual -profile " +
                                          shellQuote(srgb) + " -depth 8 rgba:- 2>/dev/null");
  ASSERT_EQ(expected.size(), std::size_t(kWidth) * kHeight * 4);
  const RgbaFrames complement = magickPicture(plain, kWidth, kHeight);
  ASSERT_FALSE(complement.frames.empty());

  HelperProcess helper;
  HelperReply reply = imageReply(helper, tagged);
  ASSERT_EQ(reply.header["ok"], true) << reply.line;
  const auto* through = reinterpret_cast<const std::uint8_t*>(expected.data());
  EXPECT_LE(pictureDifference(reply.payload.data(), through, reply.payload.size()).colour, 2);
  EXPECT_GT(pictureDifference(reply.payload.data(), reinterpret_cast<const std::uint8_t*>(complement.frames[0].data()),
                              reply.payload.size())
                .colour,
            5)
      << "the profile was not used";
  EXPECT_EQ(helper.finish(), 0);
  EXPECT_EQ(helper.errors(), "");
}

// An RGB picture's profile reaches the drawing: a linear-light 100 is 169
// in sRGB.
TEST(TiffStill, KeepsAnRgbPictureProfile) {
  const std::string linear = makeFixtureFile("tiff_linear.icc", linearRgbProfile);
  const std::string flat = makeToolFixture(
      "tiff_flat100.tif", "convert -size 8x8 xc:'rgb(100,100,100)' -compress none -profile " + shellQuote(linear) + " {out}");
  HelperProcess helper;
  HelperReply reply = imageReply(helper, flat);
  ASSERT_EQ(reply.header["ok"], true) << reply.line;
  for (int channel = 0; channel < 3; ++channel) EXPECT_NEAR(reply.payload[static_cast<std::size_t>(channel)], 169, 3);
  EXPECT_EQ(helper.finish(), 0);
}

// The Orientation tag says how to show the rows; stills come as stored.
TEST(TiffStill, LeavesTheOrientationTagUnapplied) {
  const std::string turned = makeToolFixture("tiff_orientation6.tif", "cp " + shellQuote(tiffcpOf("tiff_lzw.tif", "-c lzw")) +
                                                                          " {out} && tiffset -s 274 6 {out}");
  const RgbaFrames stored = ffmpegFrames(stillPicture(), kWidth, kHeight);
  ASSERT_FALSE(stored.frames.empty());
  HelperProcess helper;
  HelperReply reply = imageReply(helper, turned);
  ASSERT_EQ(reply.header["ok"], true) << reply.line;
  EXPECT_EQ(reply.header["w"], kWidth);
  EXPECT_EQ(reply.header["h"], kHeight);
  EXPECT_LE(maxDifference(reply.payload.data(), reinterpret_cast<const std::uint8_t*>(stored.frames[0].data()),
                          reply.payload.size()),
            0);
  EXPECT_EQ(helper.finish(), 0);
}

// A tiled file whose tiles claim 60000 × 60000 pixels for a small picture
// is refused before a tile's memory is taken; so is one cut short.
TEST(TiffStill, RefusesLyingTilesAndCutFilesQuietly) {
  TempDir dir;
  std::string tiled = readFile(tiffcpOf("tiff_tiles_none.tif", "-c none -t -w 16 -l 16"));
  // Little-endian classic TIFF: patch the TileWidth (322) and TileLength
  // (323) entries of the first directory to 60000 (LONG).
  const std::uint32_t directory = static_cast<unsigned char>(tiled[4]) | static_cast<unsigned char>(tiled[5]) << 8;
  const int entries = static_cast<unsigned char>(tiled[directory]) | static_cast<unsigned char>(tiled[directory + 1]) << 8;
  int patched = 0;
  for (int i = 0; i < entries; ++i) {
    const std::size_t entry = directory + 2 + static_cast<std::size_t>(i) * 12;
    const int tag = static_cast<unsigned char>(tiled[entry]) | static_cast<unsigned char>(tiled[entry + 1]) << 8;
    if (tag != 322 && tag != 323) continue;
    tiled.replace(entry + 2, 10, std::string("\x04\x00\x01\x00\x00\x00\x60\xEA\x00\x00", 10));
    ++patched;
  }
  ASSERT_EQ(patched, 2);
  std::ofstream(dir / "lying_tiles.tif", std::ios::binary) << tiled;
  const std::string whole = readFile(tiffcpOf("tiff_lzw.tif", "-c lzw"));
  std::ofstream(dir / "cut.tif", std::ios::binary) << whole.substr(0, whole.size() / 2);

  HelperProcess helper;
  for (const std::string name : {"lying_tiles.tif", "cut.tif"}) {
    SCOPED_TRACE(name);
    HelperReply reply = imageReply(helper, dir / name);
    EXPECT_EQ(reply.header["ok"], false) << reply.line;
    EXPECT_NE(reply.line.find("ImageIO cannot decode this still"), std::string::npos) << reply.line;
  }
  EXPECT_LT(helper.peakResidentBytes(), std::int64_t{200} << 20);
  EXPECT_EQ(helper.finish(), 0);
  EXPECT_EQ(helper.errors(), "");
}

} // namespace
