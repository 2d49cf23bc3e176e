// WebP stills through "image", spoken to the built helper: lossy, lossless
// and alpha against dwebp's decoding (libwebp's own program), animations by
// their first frame, profiles, and a canvas that lies about its size.

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "support/colour_fixtures.h"
#include "support/fixtures.h"
#include "support/helper_process.h"
#include "support/media_oracle.h"
#include "support/readers/still_checks.h"

namespace {

constexpr int kWidth = 70, kHeight = 46;

std::string picture() { return makeFixture("webp_src.png", "-f lavfi -i testsrc2=s=70x46 -frames:v 1"); }
std::string alphaPicture() {
  return makeFixture("webp_src_alpha.png", "-f lavfi -i testsrc2=s=70x46 -frames:v 1 "
                                           "-vf \"format=rgba,geq=r='r(X,Y)':g='g(X,Y)':b='b(X,Y)':a='X*255/69'\"");
}
std::string cwebp(const std::string& name, const std::string& source, const std::string& options) {
  return makeToolFixture(name, "cwebp -quiet " + options + " " + shellQuote(source) + " -o {out}");
}
// Three different pictures, for the frames of an animation.
std::string frame(int index) {
  const char* sources[] = {"testsrc2", "smptebars", "rgbtestsrc"};
  return makeFixture("webp_frame" + std::to_string(index) + ".png",
                     std::string("-f lavfi -i ") + sources[index] + "=s=70x46 -frames:v 1");
}

// dwebp's decoding, written out as PAM for ImageMagick to read.
std::string dwebpPicture(const std::string& path) {
  return runCommand("dwebp -quiet " + shellQuote(path) + " -pam -o - | convert pam:- -depth 8 rgba:- 2>/dev/null");
}

TEST(WebpStill, DecodesEachKindAsLibwebpDoes) {
  struct Case {
    std::string label, path;
  };
  const Case cases[] = {
      {"lossy", cwebp("webp_lossy.webp", picture(), "-q 80")},
      {"lossless", cwebp("webp_lossless.webp", picture(), "-lossless")},
      {"lossy with alpha", cwebp("webp_lossy_alpha.webp", alphaPicture(), "-q 80")},
      {"lossless with alpha", cwebp("webp_lossless_alpha.webp", alphaPicture(), "-lossless -exact")},
  };
  HelperProcess helper;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    HelperReply reply = imageReply(helper, c.path);
    ASSERT_TRUE(isPictureOf(reply, kWidth, kHeight)) << reply.line;
    const std::string expected = dwebpPicture(c.path);
    ASSERT_EQ(expected.size(), reply.payload.size());
    const PictureDifference difference = differenceFrom(reply, expected);
    EXPECT_LE(difference.colour, 0.5);
    EXPECT_LE(difference.alpha, 0);
  }
  EXPECT_EQ(helper.finish(), 0);
  EXPECT_EQ(helper.errors(), "");
}

// An animation gives its first frame as the canvas shows it, whether its
// frames are lossless or lossy, and whether the first has alpha: the
// frame's own bitstream, taken out by webpmux, as dwebp decodes it.
TEST(WebpStill, GivesAnAnimationsFirstFrame) {
  struct Case {
    std::string label, first, path;
  };
  auto animation = [](const std::string& name, const std::string& first, const std::string& options) {
    return makeToolFixture(name, "img2webp " + options + " " + shellQuote(first) + " " + shellQuote(frame(1)) + " " +
                                     shellQuote(frame(2)) + " -o {out}");
  };
  const Case cases[] = {
      {"lossless", frame(0), animation("webp_anim_lossless.webp", frame(0), "-lossless")},
      {"lossless, alpha", alphaPicture(), animation("webp_anim_alpha.webp", alphaPicture(), "-lossless")},
      {"lossy", frame(0), animation("webp_anim_lossy.webp", frame(0), "-lossy -q 95")},
  };
  HelperProcess helper;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    // The fixture is an animation, not a still.
    ASSERT_NE(runCommand("webpinfo " + shellQuote(c.path)).find("Animation: 1"), std::string::npos);
    HelperReply reply = imageReply(helper, c.path);
    ASSERT_TRUE(isPictureOf(reply, kWidth, kHeight)) << reply.line;
    const std::string alone = makeToolFixture("first_of_" + std::filesystem::path(c.path).filename().string(),
                                              "webpmux -get frame 1 " + shellQuote(c.path) + " -o {out}");
    const std::string expected = dwebpPicture(alone);
    ASSERT_EQ(expected.size(), reply.payload.size());
    const PictureDifference difference = differenceFrom(reply, expected);
    EXPECT_LE(difference.colour, 0.5);
    EXPECT_LE(difference.alpha, 0);
    // Lossless frames are the pictures they were made from.
    if (c.label.starts_with("lossless")) {
      EXPECT_LE(differenceFrom(reply, ffmpegFrames(c.first, kWidth, kHeight).frames.at(0)).colour, 0.5);
    }
    // Not the second frame.
    EXPECT_GT(differenceFrom(reply, ffmpegFrames(frame(1), kWidth, kHeight).frames.at(0)).colour, 5);
  }
  EXPECT_EQ(helper.finish(), 0);
  EXPECT_EQ(helper.errors(), "");
}

// The ICC chunk is the picture's colour space: a linear-light 100 is 169
// in sRGB.
TEST(WebpStill, KeepsItsProfile) {
  const std::string linear = makeFixtureFile("webp_linear.icc", linearRgbProfile);
  const std::string flat = makeFixture("webp_flat100.png", "-f lavfi -i color=c=0x646464:s=16x16 -frames:v 1");
  const std::string plain = cwebp("webp_flat100.webp", flat, "-lossless");
  const std::string tagged = makeToolFixture("webp_flat100_linear.webp", "webpmux -set icc " + shellQuote(linear) + " " +
                                                                             shellQuote(plain) + " -o {out}");
  HelperProcess helper;
  HelperReply untagged = imageReply(helper, plain), reply = imageReply(helper, tagged);
  ASSERT_EQ(untagged.header["ok"], true) << untagged.line;
  ASSERT_EQ(reply.header["ok"], true) << reply.line;
  for (std::size_t channel = 0; channel < 3; ++channel) {
    EXPECT_EQ(untagged.payload[channel], 100);
    EXPECT_NEAR(reply.payload[channel], 169, 3);
  }
  EXPECT_EQ(helper.finish(), 0);
}

// An animation whose canvas claims 16384 × 16384 pixels around small
// frames is refused before the canvas is allocated.
TEST(WebpStill, RefusesAHugeCanvasBeforeAllocatingIt) {
  std::string animation = readFile(makeToolFixture("webp_anim_lossless.webp", "img2webp -lossless " + shellQuote(frame(0)) +
                                                                                  " " + shellQuote(frame(1)) + " " +
                                                                                  shellQuote(frame(2)) + " -o {out}"));
  // The VP8X chunk's canvas size: 24-bit width - 1 and height - 1 at 24 and 27.
  ASSERT_EQ(animation.compare(12, 4, "VP8X"), 0);
  animation.replace(24, 6, std::string("\xFF\x3F\x00\xFF\x3F\x00", 6));
  TempDir dir;
  std::ofstream(dir / "huge_canvas.webp", std::ios::binary) << animation;
  HelperProcess helper;
  HelperReply reply = imageReply(helper, dir / "huge_canvas.webp");
  EXPECT_EQ(reply.header["ok"], false) << reply.line;
  EXPECT_LT(helper.peakResidentBytes(), std::int64_t{200} << 20);
  EXPECT_EQ(helper.finish(), 0);
  EXPECT_EQ(helper.errors(), "");
}

} // namespace
