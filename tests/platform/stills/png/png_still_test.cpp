// PNG stills through "image", spoken to the built helper: every colour type
// and depth, transparency, Adam7 and an animation's default image against
// FFmpeg's or ImageMagick's reading of the same file; the colour that gAMA
// and cHRM state, against the formulas of those spaces; the order in which
// the colour chunks count; and the words of a refusal.

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <fstream>

#include "platform/error.h"
#include "platform/stills/still.h"
#include "support/colour_fixtures.h"
#include "support/fixtures.h"
#include "support/helper_process.h"
#include "support/media_oracle.h"
#include "support/readers/still_checks.h"
#include "support/still_fixtures.h"

namespace {

constexpr int kWidth = 71, kHeight = 45;
const std::string kCut = "crop=71:45:0:0";

std::string ffmpegPng(const std::string& name, const std::string& filters) {
  return makeFixture(name, "-f lavfi -i testsrc2=s=72x46:d=0.04 -frames:v 1 -vf \"" + filters + "\"");
}
std::string rgbPicture() { return ffmpegPng("png_rgb.png", "format=rgb24," + kCut); }
std::string greyPicture() { return ffmpegPng("png_grey.png", "format=gray," + kCut); }
const std::string kAlphaRamp = "format=rgba," + kCut + ",geq=r='r(X,Y)':g='g(X,Y)':b='b(X,Y)':a='X*255/70'";

const std::uint8_t* bytesOf(const std::string& text) { return reinterpret_cast<const std::uint8_t*>(text.data()); }

std::string withChunk(const std::string& name, const std::string& source, const std::string& type,
                      const std::string& data) {
  return makeFixtureFile(name, [&] { return pngWithChunk(readFile(source), type, data); });
}

std::string be16(unsigned value) { return {char(value >> 8), char(value & 0xFF)}; }
std::string be32(std::uint32_t value) { return be16(value >> 16) + be16(value & 0xFFFF); }

TEST(PngStill, DecodesEachKindAsStored) {
  struct Case {
    std::string label, path;
    bool byMagick; // ImageMagick as the reference (FFmpeg's decoder otherwise)
    int tolerance;
  };
  const Case cases[] = {
      {"RGB", rgbPicture(), false, 0},
      {"RGBA", ffmpegPng("png_rgba.png", kAlphaRamp), false, 0},
      {"16-bit RGB", ffmpegPng("png_rgb48.png", "format=rgb48be," + kCut), false, 1},
      {"16-bit RGBA", ffmpegPng("png_rgba64.png", kAlphaRamp + ",format=rgba64be"), false, 1},
      {"grey", greyPicture(), false, 0},
      {"16-bit grey", ffmpegPng("png_grey16.png", "format=gray16be," + kCut), false, 1},
      {"grey and alpha", ffmpegPng("png_ya8.png", kAlphaRamp + ",format=ya8"), false, 0},
      {"16-bit grey and alpha", ffmpegPng("png_ya16.png", kAlphaRamp + ",format=ya16be"), false, 1},
      {"4-bit grey", makeToolFixture("png_grey4.png", "convert " + shellQuote(greyPicture()) +
                                                          " -depth 4 -define png:exclude-chunk=all {out}"),
       true, 0},
      {"palette with tRNS",
       ffmpegPng("png_palette.png", "format=rgba," + kCut + ",geq=r='r(X,Y)':g='g(X,Y)':b='b(X,Y)':a='if(lt(X,20),0,255)'"
                                    ",split[a][b];[a]palettegen=reserve_transparent=1[p];[b][p]paletteuse=alpha_threshold=128"),
       false, 0},
      {"RGB with tRNS", withChunk("png_rgb_trns.png", rgbPicture(), "tRNS", be16(0) + be16(0) + be16(0)), true, 0},
      {"grey with tRNS", withChunk("png_grey_trns.png", greyPicture(), "tRNS", be16(16)), true, 0},
      {"Adam7", makeToolFixture("png_adam7.png", "convert " + shellQuote(ffmpegPng("png_rgba.png", kAlphaRamp)) +
                                                     " -interlace PNG -define png:exclude-chunk=all {out}"),
       true, 0},
      {"16-bit Adam7", makeToolFixture("png_adam7_16.png",
                                       "convert " + shellQuote(ffmpegPng("png_rgb48.png", "format=rgb48be," + kCut)) +
                                           " -interlace PNG -define png:exclude-chunk=all {out}"),
       true, 1},
  };
  HelperProcess helper;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    HelperReply reply = imageReply(helper, c.path);
    ASSERT_TRUE(isPictureOf(reply, kWidth, kHeight)) << reply.line;
    const RgbaFrames reference =
        c.byMagick ? magickPicture(c.path, kWidth, kHeight) : ffmpegFrames(c.path, kWidth, kHeight);
    ASSERT_FALSE(reference.frames.empty());
    const std::uint8_t* expected = bytesOf(reference.frames[0]);
    // Transparent pixels keep no colour; elsewhere colour within rounding
    // of a straight-alpha division. 16-bit samples are rounded to the
    // nearest level, where FFmpeg's scaler may truncate: one level apart.
    const PictureDifference difference = pictureDifference(reply.payload.data(), expected, reply.payload.size());
    EXPECT_LE(difference.alpha, c.tolerance);
    EXPECT_LE(difference.colour, 0.5);
    for (std::size_t i = 3; i < reply.payload.size(); i += 4) {
      if (expected[i] == 255) {
        ASSERT_LE(maxDifference(reply.payload.data() + i - 3, expected + i - 3, 3), c.tolerance) << "at byte " << i;
      }
    }
  }
  EXPECT_EQ(helper.finish(), 0);
  EXPECT_EQ(helper.errors(), "");
}

// An animated PNG's default image is its first frame; the frames after it
// (fdAT chunks) are not read.
TEST(PngStill, GivesAnAnimationsDefaultImage) {
  const std::string path =
      makeFixture("png_anim.png", "-f lavfi -i testsrc2=s=72x46:r=5:d=0.6 -vf format=rgba," + kCut + " -f apng -plays 0");
  const RgbaFrames frames = ffmpegFrames(path, kWidth, kHeight);
  ASSERT_GE(frames.frames.size(), 2u);
  HelperProcess helper;
  HelperReply reply = imageReply(helper, path);
  ASSERT_EQ(reply.header["ok"], true) << reply.line;
  EXPECT_LE(maxDifference(reply.payload.data(), bytesOf(frames.frames[0]), reply.payload.size()), 0);
  EXPECT_GT(pictureDifference(reply.payload.data(), bytesOf(frames.frames[1]), reply.payload.size()).colour, 1);
  EXPECT_EQ(helper.finish(), 0);
}

double srgbEncoded(double light) {
  light = std::clamp(light, 0.0, 1.0);
  return light <= 0.0031308 ? 12.92 * light : 1.055 * std::pow(light, 1 / 2.4) - 0.055;
}

// Light of Display P3's primaries (D65) as light of sRGB's.
constexpr std::array<std::array<double, 3>, 3> kP3ToSrgb = {{
    {1.2249401, -0.2249404, 0.0},
    {-0.0420569, 1.0420571, 0.0},
    {-0.0196376, -0.0786361, 1.0982735},
}};

// The colour gAMA and cHRM state, with neither an iCCP nor an sRGB chunk:
// levels decoded with the inverse of the file's gamma, from light of its
// primaries, encoded as sRGB.
TEST(PngStill, HonoursGammaAndChromaticities) {
  const std::string p3 = be32(31270) + be32(32900) + be32(68000) + be32(32000) + be32(26500) + be32(69000) +
                         be32(15000) + be32(6000);
  auto linear = [](double level, double exponent) { return std::pow(level / 255, exponent); };
  struct Case {
    std::string label, path;
    std::string source;
    std::array<double, 3> (*expected)(const std::uint8_t* rgb, double (*linear)(double, double));
  };
  const Case cases[] = {
      {"gAMA 1.0", withChunk("png_gama1.png", rgbPicture(), "gAMA", be32(100000)), rgbPicture(),
       [](const std::uint8_t* v, double (*lin)(double, double)) {
         return std::array<double, 3>{srgbEncoded(lin(v[0], 1)), srgbEncoded(lin(v[1], 1)), srgbEncoded(lin(v[2], 1))};
       }},
      {"gAMA 1/1.8", withChunk("png_gama18.png", rgbPicture(), "gAMA", be32(55556)), rgbPicture(),
       [](const std::uint8_t* v, double (*lin)(double, double)) {
         return std::array<double, 3>{srgbEncoded(lin(v[0], 1.8)), srgbEncoded(lin(v[1], 1.8)),
                                      srgbEncoded(lin(v[2], 1.8))};
       }},
      {"grey, gAMA 1.0", withChunk("png_grey_gama1.png", greyPicture(), "gAMA", be32(100000)), greyPicture(),
       [](const std::uint8_t* v, double (*lin)(double, double)) {
         return std::array<double, 3>{srgbEncoded(lin(v[0], 1)), srgbEncoded(lin(v[1], 1)), srgbEncoded(lin(v[2], 1))};
       }},
      {"gAMA 1/2.2 and cHRM of Display P3",
       makeFixtureFile("png_p3.png",
                       [&] { return pngWithChunk(pngWithChunk(readFile(rgbPicture()), "gAMA", be32(45455)), "cHRM", p3); }),
       rgbPicture(),
       [](const std::uint8_t* v, double (*lin)(double, double)) {
         std::array<double, 3> out{};
         for (int row = 0; row < 3; ++row) {
           double light = 0;
           for (int c = 0; c < 3; ++c) light += kP3ToSrgb[row][c] * lin(v[c], 1 / 0.45455);
           out[row] = srgbEncoded(light);
         }
         return out;
       }},
  };
  HelperProcess helper;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    HelperReply reply = imageReply(helper, c.path);
    ASSERT_EQ(reply.header["ok"], true) << reply.line;
    const RgbaFrames source = ffmpegFrames(c.source, kWidth, kHeight);
    ASSERT_FALSE(source.frames.empty());
    double total = 0;
    int worst = 0;
    for (int i = 0; i < kWidth * kHeight; ++i) {
      const std::array<double, 3> expected = c.expected(bytesOf(source.frames[0]) + i * 4, linear);
      for (int channel = 0; channel < 3; ++channel) {
        const int difference = std::abs(reply.payload[std::size_t(i) * 4 + channel] - int(std::lround(expected[channel] * 255)));
        total += difference;
        worst = std::max(worst, difference);
      }
    }
    EXPECT_LE(total / (kWidth * kHeight * 3), 0.5);
    EXPECT_LE(worst, 3);
  }
  EXPECT_EQ(helper.finish(), 0);
  EXPECT_EQ(helper.errors(), "");
}

// An ICC profile, and else the sRGB chunk, says the colour: gAMA and cHRM
// beside them do not count.
TEST(PngStill, TakesTheProfileOrSrgbChunkBeforeGamma) {
  const std::string gamma = be32(100000);
  const std::string flat = readFile(makeFixture("png_flat100.png", "-f lavfi -i color=c=0x646464:s=16x16 -frames:v 1"));
  struct Case {
    std::string label, path;
    int expected;
  };
  const Case cases[] = {
      {"sRGB chunk", makeFixtureFile("png_srgb_gama.png", [&] { return pngWithChunk(pngWithChunk(flat, "gAMA", gamma), "sRGB", std::string(1, '\0')); }), 100},
      {"sRGB profile", makeFixtureFile("png_icc_gama.png", [&] {
         return pngWithProfileChunk(pngWithChunk(flat, "gAMA", gamma), profileChunkData(srgbProfile()));
       }), 100},
      {"linear profile", makeFixtureFile("png_linear_icc_gama.png", [&] {
         return pngWithProfileChunk(pngWithChunk(flat, "gAMA", be32(45455)), profileChunkData(linearRgbProfile()));
       }), 169},
      {"gAMA alone", makeFixtureFile("png_flat_gama.png", [&] { return pngWithChunk(flat, "gAMA", gamma); }), 169},
  };
  HelperProcess helper;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    HelperReply reply = imageReply(helper, c.path);
    ASSERT_EQ(reply.header["ok"], true) << reply.line;
    for (std::size_t channel = 0; channel < 3; ++channel) EXPECT_NEAR(reply.payload.at(channel), c.expected, 2);
  }
  EXPECT_EQ(helper.finish(), 0);
}

// A file the reader claims but cannot read is refused with libspng's words.
TEST(PngStill, RefusesWithLibspngsWords) {
  const std::string png = readFile(rgbPicture());
  std::string damaged = png;
  const std::size_t data = damaged.find("IDAT") + 4;
  for (std::size_t i = data + 2; i < data + 40; ++i) damaged[i] = char(0xFF); // not deflate any more
  const std::string cases[] = {png.substr(0, 20), png.substr(0, png.size() / 2), damaged};
  for (const std::string& bytes : cases) {
    SCOPED_TRACE(bytes.size());
    const std::string message = stillFailure("bad.png", bytes);
    EXPECT_EQ(message.rfind("Cannot decode bad.png: ", 0), 0u) << message;
    EXPECT_GT(message.size(), std::string("Cannot decode bad.png: ").size());
  }
}

} // namespace
