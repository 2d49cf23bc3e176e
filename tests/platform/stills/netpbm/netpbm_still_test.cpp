// The netpbm family through "image", spoken to the built helper: PBM, PGM,
// PPM and PAM made by netpbm's own tools at several maxvals, plain and raw,
// against ImageMagick's reading; float maps made by netpbm and written
// here, read bottom row first as linear light; 16-bit samples kept 16-bit;
// damaged files.

#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <fstream>

#include "platform/error.h"
#include "platform/pictures/picture_frame.h"
#include "platform/stills/still.h"
#include "support/fixtures.h"
#include "support/helper_process.h"
#include "support/linear_fixtures.h"
#include "support/media_oracle.h"
#include "support/readers/still_checks.h"
#include "support/still_fixtures.h"

namespace {

constexpr int kWidth = 70, kHeight = 46;


// A netpbm fixture: command's standard output, given the PNG source made
// netpbm's own (a PAM with its alpha, when it has alpha).
std::string netpbm(const std::string& name, const std::string& source, const std::string& command, bool alpha = false) {
  return makeToolFixture(name, std::string("pngtopam ") + (alpha ? "-alphapam " : "") + shellQuote(source) + " | " +
                                   command + " > {out}");
}

TEST(NetpbmStill, ReadsEachKindAsImageMagickDoes) {
  struct Case {
    std::string label;
    std::string (*path)();
  };
  const Case cases[] = {
      {"PBM raw", [] { return netpbm("pnm_raw.pbm", stillPicture(), "ppmtopgm | pamditherbw | pamtopnm"); }},
      {"PBM plain", [] { return netpbm("pnm_plain.pbm", stillPicture(), "ppmtopgm | pamditherbw | pamtopnm -plain"); }},
      {"PGM raw", [] { return netpbm("pnm_raw.pgm", stillPicture(), "ppmtopgm"); }},
      {"PGM plain", [] { return netpbm("pnm_plain.pgm", stillPicture(), "ppmtopgm | pamtopnm -plain"); }},
      {"PGM 16-bit", [] { return netpbm("pnm_16.pgm", deepStillPicture(), "ppmtopgm"); }},
      {"PGM maxval 1000", [] { return netpbm("pnm_1000.pgm", stillPicture(), "ppmtopgm | pamdepth 1000"); }},
      {"PGM maxval 3", [] { return netpbm("pnm_3.pgm", stillPicture(), "ppmtopgm | pamdepth 3"); }},
      {"PPM raw", [] { return netpbm("pnm_raw.ppm", stillPicture(), "cat"); }},
      {"PPM plain", [] { return netpbm("pnm_plain.ppm", stillPicture(), "pamtopnm -plain"); }},
      {"PPM 16-bit", [] { return netpbm("pnm_16.ppm", deepStillPicture(), "cat"); }},
      {"PPM maxval 300", [] { return netpbm("pnm_300.ppm", stillPicture(), "pamdepth 300"); }},
      {"PPM maxval 7", [] { return netpbm("pnm_7.ppm", stillPicture(), "pamdepth 7"); }},
      {"PAM RGB", [] { return netpbm("pnm_rgb.pam", stillPicture(), "pamtopam"); }},
      {"PAM RGB 16-bit", [] { return netpbm("pnm_rgb16.pam", deepStillPicture(), "pamtopam"); }},
      {"PAM RGB_ALPHA", [] { return netpbm("pnm_rgba.pam", alphaStillPicture("rgba"), "cat", true); }},
      {"PAM RGB_ALPHA 16-bit", [] {
         return netpbm("pnm_rgba16.pam", alphaStillPicture("rgba64be"), "cat", true);
       }},
      {"PAM GRAYSCALE", [] { return netpbm("pnm_grey.pam", stillPicture(), "ppmtopgm | pamtopam"); }},
      {"PAM GRAYSCALE_ALPHA", [] { return netpbm("pnm_ya.pam", alphaStillPicture("ya8"), "cat", true); }},
      {"PAM GRAYSCALE_ALPHA 16-bit", [] {
         return netpbm("pnm_ya16.pam", alphaStillPicture("ya16be"), "cat", true);
       }},
      {"PAM BLACKANDWHITE", [] { return netpbm("pnm_bw.pam", stillPicture(), "ppmtopgm | pamditherbw"); }},
  };
  HelperProcess helper;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    const std::string path = c.path();
    HelperReply reply = imageReply(helper, path);
    ASSERT_TRUE(isPictureOf(reply, kWidth, kHeight)) << reply.line;
    const RgbaFrames reference = magickPicture(path, kWidth, kHeight);
    ASSERT_FALSE(reference.frames.empty());
    const auto* expected = reinterpret_cast<const std::uint8_t*>(reference.frames[0].data());
    // Deep samples are rounded to 8 bits only when drawn, and the drawing's
    // rounding of 16-bit grey runs up to two levels high.
    const PictureDifference difference = pictureDifference(reply.payload.data(), expected, reply.payload.size());
    EXPECT_LE(difference.colour, 1);
    EXPECT_LE(difference.alpha, 0.5);
    EXPECT_LE(worstPixelDifference(reply.payload.data(), expected, reply.payload.size()), 3);
  }
  EXPECT_EQ(helper.finish(), 0);
  EXPECT_EQ(helper.errors(), "");
}

// Samples above 8 bits reach the drawing whole, full range: a 16-bit grey
// level is stored as it is, not stretched from video range.
TEST(NetpbmStill, KeepsDeepSamples) {
  TempDir dir;
  const std::string path = dir / "levels.pgm";
  std::string pgm = "P5\n4 1\n65535\n";
  for (int level : {0x0000, 0x1234, 0x8000, 0xFFFF}) pgm += {char(level >> 8), char(level & 255)};
  std::ofstream(path, std::ios::binary) << pgm;
  const Picture decoded = decodeStill(path);
  const AVFrame* frame = decoded.data().frame.get();
  ASSERT_EQ(formatOf(frame), AV_PIX_FMT_GRAY16);
  const auto* row = reinterpret_cast<const std::uint16_t*>(frame->data[0]);
  EXPECT_EQ(row[1], 0x1234);
  EXPECT_EQ(row[2], 0x8000);

  HelperProcess helper;
  HelperReply reply = imageReply(helper, path);
  ASSERT_EQ(reply.header["ok"], true) << reply.line;
  const std::uint8_t expected[] = {0, 18, 128, 255};
  for (int x = 0; x < 4; ++x) EXPECT_NEAR(reply.payload[x * 4], expected[x], 1) << x;
  EXPECT_EQ(helper.finish(), 0);
}

// A float map netpbm made from a picture: stored bottom row first, the
// picture's levels taken as linear light.
TEST(NetpbmStill, ReadsAFloatMapBottomUpAsLinearLight) {
  const std::string path = netpbm("pnm_netpbm.pfm", stillPicture(), "pamtopfm");
  const RgbaFrames source = magickPicture(stillPicture(), kWidth, kHeight);
  ASSERT_FALSE(source.frames.empty());
  std::string expected = source.frames[0];
  for (std::size_t i = 0; i < expected.size(); ++i)
    if (i % 4 != 3) expected[i] = static_cast<char>(srgbByte(static_cast<std::uint8_t>(expected[i]) / 255.0));
  HelperProcess helper;
  HelperReply reply = imageReply(helper, path);
  ASSERT_EQ(reply.header["ok"], true) << reply.line;
  ASSERT_EQ(reply.header["w"], kWidth);
  EXPECT_LE(maxDifference(reply.payload.data(), reinterpret_cast<const std::uint8_t*>(expected.data()),
                          reply.payload.size()),
            1);
  EXPECT_EQ(helper.finish(), 0);
}

std::uint16_t halfOf(float value) {
  // Exact for the values used here: multiples of 1/1024 below 2.
  const auto bits = std::bit_cast<std::uint32_t>(value);
  if (value == 0) return 0;
  const std::uint32_t exponent = (bits >> 23 & 0xFF) - 112;
  return static_cast<std::uint16_t>((bits >> 16 & 0x8000) | exponent << 10 | (bits >> 13 & 0x3FF));
}

// Float maps written here, in each byte order and sample size, grey and
// RGB: row 0 of the file is the bottom of the picture; grey is not
// stretched; values above 1 and below 0 are clipped.
TEST(NetpbmStill, ReadsFloatMapsOfEachKind) {
  constexpr int width = 3, height = 2;
  // Linear values of the picture, top row first.
  const float values[height][width] = {{0.49f, 0.0f, 1.5f}, {0.25f, -0.5f, 0.125f}};
  struct Case {
    std::string magic;
    bool littleEndian, halves, grey;
  };
  const Case cases[] = {{"PF", false, false, false}, {"PF", true, false, false}, {"Pf", true, false, true},
                        {"Pf", false, false, true},  {"PH", true, true, false},  {"Ph", false, true, true}};
  TempDir dir;
  HelperProcess helper;
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.magic + (c.littleEndian ? " little-endian" : " big-endian"));
    std::string file = c.magic + "\n" + std::to_string(width) + " " + std::to_string(height) + "\n" +
                       (c.littleEndian ? "-1.0" : "1.0") + "\n";
    for (int row = height - 1; row >= 0; --row)
      for (int x = 0; x < width; ++x)
        for (int channel = 0; channel < (c.grey ? 1 : 3); ++channel) {
          // Colour pictures hold the value in red, half of it in green, none in blue.
          const float value = channel == 0 ? values[row][x] : channel == 1 ? values[row][x] / 2 : 0.0f;
          std::uint32_t bits = c.halves ? halfOf(value) : std::bit_cast<std::uint32_t>(value);
          const int bytes = c.halves ? 2 : 4;
          for (int i = 0; i < bytes; ++i) {
            const int shift = c.littleEndian ? 8 * i : 8 * (bytes - 1 - i);
            file += static_cast<char>(bits >> shift & 0xFF);
          }
        }
    const std::string path = dir / ("map" + std::to_string(n++) + ".pfm");
    std::ofstream(path, std::ios::binary) << file;
    HelperReply reply = imageReply(helper, path);
    ASSERT_TRUE(isPictureOf(reply, width, height)) << reply.line;
    for (int y = 0; y < height; ++y)
      for (int x = 0; x < width; ++x) {
        const std::uint8_t* pixel = reply.payload.data() + (y * width + x) * 4;
        const float value = values[y][x];
        EXPECT_NEAR(pixel[0], srgbByte(value), 1) << x << "," << y;
        EXPECT_NEAR(pixel[1], srgbByte(c.grey ? value : value / 2), 1) << x << "," << y;
        EXPECT_NEAR(pixel[2], srgbByte(c.grey ? value : 0), 1) << x << "," << y;
        EXPECT_EQ(pixel[3], 255);
      }
  }
  EXPECT_EQ(helper.finish(), 0);
  EXPECT_EQ(helper.errors(), "");
}

TEST(NetpbmStill, RefusesDamagedFiles) {
  const std::string files[] = {
      "P6\n4 4\n255\nabc",                                  // cut short
      "P5\n4 4\n70000\n" + std::string(64, 'x'),            // maxval too large
      "P5\n0 4\n255\n",                                     // no width
      "P5\n100000 100000\n255\n",                           // too large
      "P2\n2 2\n255\n1 2 3 x\n",                            // not a number
      "P1\n2 2\n0 1 2 0\n",                                 // not a bit
      "P7\nWIDTH 2\nHEIGHT 2\nMAXVAL 255\nENDHDR\n1234",    // no depth
      "P7\nWIDTH 2\nHEIGHT 2\nDEPTH 1\nMAXVAL 255\nTUPLTYPE RGB\nENDHDR\n1234", // depth too small
      "P7\nWIDTH 2\nHEIGHT 2\nDEPTH 1\nMAXVAL 255\n",       // no end of header
      "PF\n2 2\nscale\n" + std::string(48, '\0'),            // no scale
      "Pf\n2 2\n1.0\n" + std::string(15, '\0'),             // cut short
  };
  TempDir dir;
  HelperProcess helper;
  int n = 0;
  for (const std::string& bytes : files) {
    const std::string path = dir / ("damaged" + std::to_string(n++) + ".pnm");
    SCOPED_TRACE(bytes.substr(0, 30));
    std::ofstream(path, std::ios::binary) << bytes;
    expectRefusedStill(helper, path);
  }
  EXPECT_EQ(helper.finish(), 0);
  EXPECT_EQ(helper.errors(), "");
}

} // namespace
