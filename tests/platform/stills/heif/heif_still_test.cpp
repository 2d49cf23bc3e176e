// HEIC, HEIF and AVIF stills through "image" (and "encode"'s rendered
// frames), spoken to the built helper: each kind against the picture it was
// made from, chosen by content, the primary image as stored, a phone-sized
// grid, and colour descriptions brought to sRGB.

#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <fstream>
#include <lcms2.h>

#include "support/colour_fixtures.h"
#include "support/fixtures.h"
#include "support/heif_fixtures.h"
#include "support/helper_process.h"
#include "support/media_oracle.h"
#include "support/readers/still_checks.h"

namespace {

using nlohmann::json;

const std::string kPicture = "-f lavfi -i testsrc2=s=64x48 -frames:v 1";
// heif-enc's lossless form: no chroma subsampling. (heif-enc 1.15 ignores its
// colour options and codes BT.601 YCbCr at full range, so R'G'B' comes back
// within a level.)
const std::string kLossless = "-L -p chroma=444";

std::string rgbPng() { return makeFixture("heif_src.png", kPicture); }
std::string deepPng() { return makeFixture("heif_src16.png", kPicture + " -pix_fmt rgb48be"); }
// Colour ramps with alpha rising across the picture, fully transparent at the left edge.
std::string alphaPng() {
  return makeFixture("heif_src_alpha.png", kPicture + " -vf \"format=rgba,geq=r='r(X,Y)':g='g(X,Y)':b='b(X,Y)':a='X*4'\"");
}

std::string fileName(const std::string& path) { return std::filesystem::path(path).filename(); }

struct Compared {
  int worst = 0;
  double meanSigned = 0; // helper minus source, over colour samples
};

// Colours compared premultiplied (the helper draws them so, and a
// transparent pixel has no colour), alpha exactly.
Compared compare(const std::vector<std::uint8_t>& got, const std::string& expected) {
  Compared result;
  double sum = 0;
  const auto* source = reinterpret_cast<const std::uint8_t*>(expected.data());
  for (std::size_t i = 0; i + 3 < expected.size(); i += 4) {
    const int alpha = source[i + 3];
    result.worst = std::max(result.worst, std::abs(got[i + 3] - alpha));
    for (std::size_t c = 0; c < 3; ++c) {
      const int difference = (got[i + c] * alpha - source[i + c] * alpha) / 255;
      result.worst = std::max(result.worst, std::abs(difference));
      sum += difference;
    }
  }
  result.meanSigned = sum / static_cast<double>(expected.size() / 4 * 3);
  return result;
}

TEST(HeifStill, DecodesEachKindAsThePictureItWasMadeFrom) {
  struct Case {
    std::string path, source;
  };
  const std::string rgb = rgbPng(), deep = deepPng(), alpha = alphaPng();
  const Case cases[] = {
      {makeHeifFixture("heif_8bit.heic", fileName(rgb), kLossless), rgb},
      {makeHeifFixture("heif_8bit.avif", fileName(rgb), kLossless), rgb},
      {makeHeifFixture("heif_10bit.heic", fileName(deep), kLossless + " -b 10"), deep},
      {makeHeifFixture("heif_12bit.heic", fileName(deep), kLossless + " -b 12"), deep},
      {makeHeifFixture("heif_12bit.avif", fileName(deep), kLossless + " -b 12"), deep},
      // heif-enc 1.15 fails on 10-bit AVIF; the ffmpeg program's AVIF writer
      // stores AV1 coded as R'G'B' at 10 bits.
      {makeFixture("heif_10bit.avif", "-i " + shellQuote(deep) +
                                          " -c:v libaom-av1 -aom-params lossless=1 -pix_fmt gbrp10le -f avif"),
       deep},
      // An AVIF sequence: its primary item is the first picture of its
      // track, which the ffmpeg program reads.
      {makeFixture("heif_sequence.avif", "-f lavfi -i testsrc2=s=64x48:r=5:d=1 -c:v libaom-av1 -aom-params lossless=1 "
                                         "-pix_fmt gbrp -f avif"),
       fixtureDir() + "/heif_sequence.avif"},
      {makeHeifFixture("heif_alpha.heic", fileName(alpha), kLossless), alpha},
      {makeHeifFixture("heif_alpha.avif", fileName(alpha), kLossless), alpha},
  };
  HelperProcess helper;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    HelperReply reply = imageReply(helper, c.path);
    ASSERT_TRUE(isPictureOf(reply, 64, 48)) << reply.line;
    RgbaFrames source = ffmpegFrames(c.source, 64, 48);
    ASSERT_FALSE(source.frames.empty());
    Compared compared = compare(reply.payload, source.frames[0]);
    EXPECT_LE(compared.worst, 2);
    // Deep pictures are brought to 8 bits with rounding, after decoding at
    // their depth: an 8-bit decode (libheif truncates) lands half a level low.
    EXPECT_LT(std::abs(compared.meanSigned), 0.2);
  }
  EXPECT_EQ(helper.finish(), 0);
  EXPECT_EQ(helper.errors(), "");
}

// The bytes decide: a HEIC called .png, and a PNG called .heic.
TEST(HeifStill, IsRecognisedByContentNotName) {
  TempDir dir;
  const std::string heic = makeHeifFixture("heif_8bit.heic", fileName(rgbPng()), kLossless);
  std::filesystem::copy_file(heic, dir / "photo.png");
  std::filesystem::copy_file(rgbPng(), dir / "photo.heic");
  const std::string expected = ffmpegFrames(rgbPng(), 64, 48).frames.at(0);
  HelperProcess helper;
  for (const std::string name : {"photo.png", "photo.heic"}) {
    SCOPED_TRACE(name);
    HelperReply reply = imageReply(helper, dir / name);
    ASSERT_EQ(reply.header["ok"], true) << reply.line;
    EXPECT_LE(compare(reply.payload, expected).worst, 2);
  }
  // A rendered frame read the same way.
  HelperReply encoded = helper.request(requestLine({{"op", "encode"}, {"frames", {dir / "photo.png", heic}},
                                                    {"width", 64}, {"height", 48}, {"codec", "h264"},
                                                    {"output", dir / "out.mp4"}}));
  EXPECT_EQ(encoded.header["ok"], true) << encoded.line;
  EXPECT_EQ(helper.finish(), 0);
  EXPECT_EQ(helper.errors(), "");
}

// Rotation and mirroring properties are the file's orientation: the picture
// comes back as stored, as a JPEG with an orientation tag does. (128 × 64:
// heif-enc stores sides that are not whole 64-pixel blocks as a cropped grid.)
TEST(HeifStill, ComesBackAsStoredWhateverItsOrientation) {
  const std::string png = makeFixture("heif_src_128x64.png", "-f lavfi -i testsrc2=s=128x64 -frames:v 1");
  const HevcPicture picture = hevcPictureOf(readFile(makeHeifFixture("heif_128x64.heic", fileName(png), kLossless)), 128, 64);
  struct Case {
    std::string name;
    std::vector<std::string> properties;
    std::string turnedSize; // what libheif's own reader, which applies them, shows
  };
  const Case cases[] = {
      {"heif_stored.heic", {}, "128x64"},
      {"heif_irot90.heic", {rotationProperty(1)}, "64x128"},
      {"heif_irot180.heic", {rotationProperty(2)}, "128x64"},
      {"heif_irot270.heic", {rotationProperty(3)}, "64x128"},
      {"heif_imir0.heic", {mirrorProperty(0)}, "128x64"},
      {"heif_imir1.heic", {mirrorProperty(1)}, "128x64"},
      {"heif_irot90_imir0.heic", {rotationProperty(1), mirrorProperty(0)}, "64x128"},
  };
  const std::string expected = ffmpegFrames(png, 128, 64).frames.at(0);
  HelperProcess helper;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string path = makeFixtureFile(c.name, [&] { return heicOf(picture, c.properties); });
    // The fixture is turned in the eyes of a reader that applies it.
    EXPECT_NE(runCommand("heif-info " + shellQuote(path)).find("image: " + c.turnedSize), std::string::npos);
    HelperReply reply = imageReply(helper, path);
    ASSERT_EQ(reply.header["ok"], true) << reply.line;
    EXPECT_EQ(reply.header["w"], 128);
    EXPECT_EQ(reply.header["h"], 64);
    EXPECT_LE(compare(reply.payload, expected).worst, 2) << "the picture was turned";
  }
  EXPECT_EQ(helper.finish(), 0);
  EXPECT_EQ(helper.errors(), "");
}

// As phones write them: a grid of tiles whose canvas crops the last column
// and row of tiles. Lossless tiles cut from one picture.
TEST(HeifStill, AssemblesAPhoneSizedGrid) {
  constexpr int kTile = 1024, kColumns = 4, kRows = 3, kWidth = 4032, kHeight = 3024;
  const std::string whole = makeFixture("heif_grid_source.png", "-f lavfi -i testsrc2=s=4096x3072 -frames:v 1");
  const std::string path = makeFixtureFile("heif_grid_4032x3024.heic", [&] {
    std::vector<HevcPicture> tiles;
    for (int row = 0; row < kRows; ++row)
      for (int column = 0; column < kColumns; ++column) {
        const std::string name = "heif_tile_" + std::to_string(row) + "_" + std::to_string(column);
        makeFixture(name + ".png", "-i " + shellQuote(whole) + " -vf crop=" + std::to_string(kTile) + ":" +
                                       std::to_string(kTile) + ":" + std::to_string(column * kTile) + ":" +
                                       std::to_string(row * kTile));
        tiles.push_back(hevcPictureOf(readFile(makeHeifFixture(name + ".heic", name + ".png", kLossless)), kTile, kTile));
      }
    return heicGrid(tiles, kColumns, kRows, kWidth, kHeight);
  });
  const std::string expected = makeFixture("heif_grid_expected.png", "-i " + shellQuote(whole) + " -vf crop=4032:3024:0:0");
  HelperProcess helper;
  HelperReply reply = imageReply(helper, path);
  ASSERT_TRUE(isPictureOf(reply, kWidth, kHeight)) << reply.line;
  RgbaFrames source = ffmpegFrames(expected, kWidth, kHeight);
  ASSERT_FALSE(source.frames.empty());
  EXPECT_LE(compare(reply.payload, source.frames[0]).worst, 2);
  EXPECT_EQ(helper.finish(), 0);
  EXPECT_EQ(helper.errors(), "");
}

// cmsHPROFILE of an RGB space from its published chromaticities (white D65)
// and a parametric decoding curve.
cmsHPROFILE rgbProfile(const cmsCIExyYTRIPLE& primaries, const std::vector<double>& curve) {
  const cmsCIExyY white = {0.3127, 0.3290, 1.0};
  cmsToneCurve* tone = cmsBuildParametricToneCurve(nullptr, 4, curve.data());
  cmsToneCurve* curves[3] = {tone, tone, tone};
  cmsHPROFILE profile = cmsCreateRGBProfile(&white, &primaries, curves);
  cmsFreeToneCurve(tone);
  return profile;
}

// What a colour-managed reader shows of stored in the space profile describes.
std::array<std::uint8_t, 3> inSrgb(cmsHPROFILE profile, std::array<std::uint8_t, 3> stored) {
  cmsHPROFILE srgb = cmsCreate_sRGBProfile();
  cmsHTRANSFORM transform = cmsCreateTransform(profile, TYPE_RGB_8, srgb, TYPE_RGB_8, INTENT_PERCEPTUAL, 0);
  std::array<std::uint8_t, 3> shown{};
  cmsDoTransform(transform, stored.data(), shown.data(), 1);
  cmsDeleteTransform(transform);
  cmsCloseProfile(srgb);
  cmsCloseProfile(profile);
  return shown;
}

// nclx descriptions of SDR colour, and an embedded ICC profile, as a
// colour-managed reader shows them in sRGB.
TEST(HeifStill, BringsItsColourDescriptionToSrgb) {
  const std::array<std::uint8_t, 3> stored = {200, 120, 40};
  const std::string flat = makeFixture("heif_flat.png", "-f lavfi -i color=c=0xC87828:s=64x64 -frames:v 1");
  const HevcPicture flatHevc = hevcPictureOf(readFile(makeHeifFixture("heif_flat.heic", fileName(flat), kLossless)), 64, 64);
  const std::string flatAvif = readFile(makeHeifFixture("heif_flat.avif", fileName(flat), kLossless));
  const std::vector<double> srgbCurve = {2.4, 1 / 1.055, 0.055 / 1.055, 1 / 12.92, 0.04045};
  const std::vector<double> rec709Curve = {1 / 0.45, 1 / 1.099, 0.099 / 1.099, 1 / 4.5, 0.081};
  const cmsCIExyYTRIPLE rec709 = {{0.64, 0.33, 1}, {0.30, 0.60, 1}, {0.15, 0.06, 1}};
  const cmsCIExyYTRIPLE displayP3 = {{0.680, 0.320, 1}, {0.265, 0.690, 1}, {0.150, 0.060, 1}};
  const cmsCIExyYTRIPLE bt2020 = {{0.708, 0.292, 1}, {0.170, 0.797, 1}, {0.131, 0.046, 1}};
  struct Case {
    std::string name;
    int primaries, transfer;
    std::array<std::uint8_t, 3> expected;
  };
  const Case cases[] = {
      {"heif_srgb.heic", 1, 13, stored},
      {"heif_unspecified.heic", 2, 2, stored},
      {"heif_rec709.heic", 1, 1, inSrgb(rgbProfile(rec709, rec709Curve), stored)},
      {"heif_p3.heic", 12, 13, inSrgb(rgbProfile(displayP3, srgbCurve), stored)},
      {"heif_p3.avif", 12, 13, inSrgb(rgbProfile(displayP3, srgbCurve), stored)},
      {"heif_bt2020_sdr.heic", 9, 14, inSrgb(rgbProfile(bt2020, rec709Curve), stored)},
  };
  HelperProcess helper;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string path = makeFixtureFile(c.name, [&] {
      // As heif-enc codes it: BT.601 matrix, full range.
      return c.name.ends_with(".avif") ? withNclxCodes(flatAvif, c.primaries, c.transfer)
                                       : heicOf(flatHevc, {colourProperty(c.primaries, c.transfer, 6, true)});
    });
    HelperReply reply = imageReply(helper, path);
    ASSERT_EQ(reply.header["ok"], true) << reply.line;
    for (int channel = 0; channel < 3; ++channel) EXPECT_NEAR(reply.payload[channel], c.expected[channel], 2) << channel;
  }
  // An embedded ICC profile, carried over by heif-enc from a JPEG: linear
  // light, so a stored 100 shows as 169.
  const std::string grey = makeFixture("heif_flat100.jpg", "-f lavfi -i color=c=0x646464:s=64x48 -frames:v 1 -q:v 1");
  makeFixtureFile("heif_flat100_linear.jpg", [&] { return jpegWithProfile(readFile(grey), linearRgbProfile()); });
  HelperReply tagged = imageReply(helper, makeHeifFixture("heif_linear_icc.heic", "heif_flat100_linear.jpg", "-q 95"));
  ASSERT_EQ(tagged.header["ok"], true) << tagged.line;
  for (int channel = 0; channel < 3; ++channel) EXPECT_NEAR(tagged.payload[channel], 169, 3) << channel;
  EXPECT_EQ(helper.finish(), 0);
  EXPECT_EQ(helper.errors(), "");
}

} // namespace
