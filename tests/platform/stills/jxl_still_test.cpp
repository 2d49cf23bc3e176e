// JPEG XL stills through "image", spoken to the built helper: lossless 8-
// and 16-bit, grey, lossy, with alpha, recompressed JPEG, bare codestreams and
// the box container, against djxl's decoding (libjxl's own program); colour
// profiles on both the lossless and the lossy path; damaged files.

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "platform/error.h"
#include "platform/pictures/picture_frame.h"
#include "platform/stills/still.h"
#include "support/colour_fixtures.h"
#include "support/fixtures.h"
#include "support/helper_process.h"
#include "support/media_oracle.h"
#include "support/readers/still_checks.h"
#include "support/still_fixtures.h"

namespace {

constexpr int kWidth = 70, kHeight = 46;

std::string picture() { return makeFixture("jxl_src.png", "-f lavfi -i testsrc2=s=70x46 -frames:v 1"); }
std::string deepPicture() {
  return makeFixture("jxl_src16.png", "-f lavfi -i testsrc2=s=70x46 -frames:v 1 -vf \"format=rgb48le,geq=r='X*900':g='Y*1400':b='(X+Y)*500'\" -pix_fmt rgb48be");
}
std::string alphaPicture() {
  return makeFixture("jxl_src_alpha.png", "-f lavfi -i testsrc2=s=70x46 -frames:v 1 "
                                          "-vf \"format=rgba,geq=r='r(X,Y)':g='g(X,Y)':b='b(X,Y)':a='X*255/69'\"");
}
std::string greyPicture() { return makeFixture("jxl_src_grey.png", "-f lavfi -i testsrc2=s=70x46 -frames:v 1 -pix_fmt gray"); }
std::string jpegPicture() { return makeFixture("jxl_src.jpg", "-f lavfi -i testsrc2=s=70x46 -frames:v 1 -q:v 3"); }
std::string cjxl(const std::string& name, const std::string& source, const std::string& options) {
  return makeToolFixture(name, "cjxl --quiet " + options + " " + shellQuote(source) + " {out} 2>/dev/null");
}

// djxl's decoding, as 8-bit RGBA.
std::string djxlPicture(const std::string& path) {
  TempDir dir;
  runCommand("djxl --quiet " + shellQuote(path) + " " + shellQuote(dir / "out.png") + " >/dev/null 2>&1");
  return runCommand("convert " + shellQuote(dir / "out.png") + " -depth 8 rgba:- 2>/dev/null");
}

TEST(JxlStill, DecodesEachKindAsDjxlDoes) {
  struct Case {
    std::string label, path;
    double colour;
  };
  const Case cases[] = {
      {"lossless", cjxl("jxl_lossless.jxl", picture(), "-d 0"), 0},
      {"lossless, container", cjxl("jxl_lossless_box.jxl", picture(), "-d 0 --container=1"), 0},
      {"lossless 16-bit", cjxl("jxl_lossless16.jxl", deepPicture(), "-d 0"), 1},
      {"lossy", cjxl("jxl_lossy.jxl", picture(), "-d 1"), 0.5},
      {"lossless with alpha", cjxl("jxl_lossless_alpha.jxl", alphaPicture(), "-d 0"), 0.5},
      {"lossy with alpha", cjxl("jxl_lossy_alpha.jxl", alphaPicture(), "-d 1"), 0.5},
      {"grey", cjxl("jxl_grey.jxl", greyPicture(), "-d 0"), 0},
      {"recompressed JPEG", cjxl("jxl_from_jpeg.jxl", jpegPicture(), ""), 0.5},
      {"premultiplied alpha", cjxl("jxl_premultiplied.jxl", alphaPicture(), "-d 0 --premultiply=1"), 0.5},
  };
  HelperProcess helper;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    HelperReply reply = imageReply(helper, c.path);
    ASSERT_TRUE(isPictureOf(reply, kWidth, kHeight)) << reply.line;
    const std::string expected = djxlPicture(c.path);
    ASSERT_EQ(expected.size(), reply.payload.size());
    const PictureDifference difference = pictureDifference(
        reply.payload.data(), reinterpret_cast<const std::uint8_t*>(expected.data()), reply.payload.size());
    EXPECT_LE(difference.colour, c.colour);
    EXPECT_LE(difference.alpha, 0.5);
  }
  // Lossless files are the pictures they were made from.
  HelperReply lossless = imageReply(helper, cjxl("jxl_lossless.jxl", picture(), "-d 0"));
  EXPECT_EQ(maxDifference(lossless.payload.data(),
                          reinterpret_cast<const std::uint8_t*>(ffmpegFrames(picture(), kWidth, kHeight).frames.at(0).data()),
                          lossless.payload.size()),
            0);
  EXPECT_EQ(helper.finish(), 0);
  EXPECT_EQ(helper.errors(), "");
}

// Samples deeper than 8 bits reach the drawing at 16 bits; the container
// holds the same picture as the bare codestream.
TEST(JxlStill, KeepsDeepSamplesUpToTheDrawing) {
  const Picture deep = decodeStill(cjxl("jxl_lossless16.jxl", deepPicture(), "-d 0"));
  EXPECT_EQ(formatOf(deep.data().frame.get()), AV_PIX_FMT_RGB48);
  const Picture alpha = decodeStill(cjxl("jxl_lossless_alpha.jxl", alphaPicture(), "-d 0"));
  EXPECT_EQ(formatOf(alpha.data().frame.get()), AV_PIX_FMT_RGBA);
  EXPECT_EQ(alpha.alpha(), AlphaMode::straight);
}

// A flat 100 in a linear-light profile is 169 in sRGB: the lossless file
// keeps its samples and its profile; the lossy one is decoded into sRGB.
TEST(JxlStill, ShowsColoursThroughTheFilesProfile) {
  const std::string flat = makeFixture("jxl_flat100.png", "-f lavfi -i color=c=0x646464:s=16x16 -frames:v 1 -pix_fmt rgb24");
  const std::string tagged = makeFixtureFile("jxl_flat100_linear.png", [&] {
    return pngWithProfileChunk(readFile(flat), profileChunkData(linearRgbProfile()));
  });
  HelperProcess helper;
  for (const std::string& path : {cjxl("jxl_linear_lossless.jxl", tagged, "-d 0"), cjxl("jxl_linear_lossy.jxl", tagged, "-d 1")}) {
    SCOPED_TRACE(path);
    HelperReply reply = imageReply(helper, path);
    ASSERT_EQ(reply.header["ok"], true) << reply.line;
    for (std::size_t channel = 0; channel < 3; ++channel) EXPECT_NEAR(reply.payload[channel], 169, 3);
  }
  HelperReply plain = imageReply(helper, cjxl("jxl_flat100.jxl", flat, "-d 0"));
  ASSERT_EQ(plain.header["ok"], true) << plain.line;
  EXPECT_EQ(plain.payload[0], 100);
  EXPECT_EQ(helper.finish(), 0);
  EXPECT_EQ(helper.errors(), "");
}

// A file cut short or damaged past its header is refused with the reader's
// reason; the reply is the usual one, and nothing reaches standard error.
TEST(JxlStill, RefusesDamagedFiles) {
  const std::string whole = readFile(cjxl("jxl_lossy.jxl", picture(), "-d 1"));
  TempDir dir;
  std::string damaged = whole;
  for (std::size_t at = 20; at < damaged.size(); at += 7) damaged[at] = static_cast<char>(damaged[at] ^ 0x5A);
  std::ofstream(dir / "cut.jxl", std::ios::binary) << whole.substr(0, whole.size() / 2);
  std::ofstream(dir / "damaged.jxl", std::ios::binary) << damaged;
  HelperProcess helper;
  for (const std::string name : {"cut.jxl", "damaged.jxl"}) {
    SCOPED_TRACE(name);
    expectRefusedStill(helper, dir / name);
  }
  EXPECT_EQ(helper.finish(), 0);
  EXPECT_EQ(helper.errors(), "");
}

} // namespace
