// Stills of FFmpeg's decoders through "image", spoken to the built helper:
// TGA (no signature: its footer or its name; every origin corner), icons
// whose transparency is their AND mask, and profiles that describe nothing,
// which leave the picture as if it had none.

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

constexpr int kWidth = 70, kHeight = 46;

std::string picture() { return makeFixture("ffstill_src.png", "-f lavfi -i testsrc2=s=70x46 -frames:v 1"); }
std::string alphaPicture() {
  return makeFixture("ffstill_src_alpha.png", "-f lavfi -i testsrc2=s=70x46 -frames:v 1 "
                                              "-vf \"format=rgba,geq=r='r(X,Y)':g='g(X,Y)':b='b(X,Y)':a='X*255/69'\"");
}

void writeFile(const std::string& path, const std::string& bytes) { std::ofstream(path, std::ios::binary) << bytes; }

// Each origin corner, raw and run-length coded, true colour, grey and
// colour-mapped; with a footer the name does not matter, without one the
// name must say TGA.
TEST(FfmpegStill, ReadsTgaFromEveryCornerByFooterOrName) {
  const std::string rgba = ffmpegFrames(alphaPicture(), kWidth, kHeight).frames.at(0);
  TempDir dir;
  struct Case {
    std::string name;
    std::string bytes;
    std::string expected; // RGBA
  };
  std::vector<Case> cases;
  for (bool rightToLeft : {false, true})
    for (bool bottomUp : {false, true})
      for (bool footer : {false, true}) {
        std::string name = std::string(bottomUp ? "bottom" : "top") + (rightToLeft ? "_right" : "_left") +
                           (footer ? "_footer.bin" : ".tga");
        cases.push_back({name, tgaOf(rgba, kWidth, kHeight, rightToLeft, bottomUp, footer), rgba});
      }
  // The ffmpeg program's encoder: run-length coded, top-left origin, with a footer.
  for (const std::string format : {"bgra", "bgr24", "gray", "pal8"}) {
    const std::string path = makeFixture("ffstill_" + format + ".tga", "-i " + shellQuote(alphaPicture()) + " -pix_fmt " + format);
    std::string copy = readFile(path);
    cases.push_back({format + "_rle.vst", copy, ffmpegFrames(path, kWidth, kHeight).frames.at(0)});
  }
  HelperProcess helper;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    writeFile(dir / c.name, c.bytes);
    HelperReply reply = imageReply(helper, dir / c.name);
    ASSERT_TRUE(isPictureOf(reply, kWidth, kHeight)) << reply.line;
    const PictureDifference difference = differenceFrom(reply, c.expected);
    EXPECT_LE(difference.colour, 0.5);
    EXPECT_LE(difference.alpha, 0);
  }
  // Without footer or name, nothing says TGA.
  writeFile(dir / "anonymous", tgaOf(rgba, kWidth, kHeight, false, true, false));
  HelperReply anonymous = imageReply(helper, dir / "anonymous");
  EXPECT_EQ(anonymous.header["ok"], false) << anonymous.line;
  EXPECT_EQ(helper.finish(), 0);
  EXPECT_EQ(helper.errors(), "");
}

// Icons as ImageMagick writes them: a palette picture whose transparency is
// only in its AND mask, a 32-bit one with alpha of its own, an opaque one,
// a cursor, and an icon of two entries, read by its first.
TEST(FfmpegStill, ReadsAnIconsFirstEntryWithItsMask) {
  const std::string masked = makeToolFixture(
      "ffstill_masked.png", "convert " + shellQuote(picture()) + " -alpha set -channel A -fx 'i<20||j<10?0:1' +channel {out}");
  auto icon = [](const std::string& name, const std::string& sources, const std::string& options) {
    return makeToolFixture(name, "convert " + sources + " " + options + " {out}");
  };
  struct Case {
    std::string label, path;
    int width, height;
  };
  const Case cases[] = {
      {"palette and AND mask", icon("ffstill_palette.ico", shellQuote(masked), "-type PaletteAlpha"), kWidth, kHeight},
      {"32-bit with alpha", icon("ffstill_alpha.ico", shellQuote(alphaPicture()), ""), kWidth, kHeight},
      {"opaque", icon("ffstill_opaque.ico", shellQuote(picture()), "-alpha off"), kWidth, kHeight},
      {"cursor", icon("ffstill_masked.cur", shellQuote(masked), "-type PaletteAlpha"), kWidth, kHeight},
      {"two entries", icon("ffstill_two.ico", shellQuote(masked) + " " + shellQuote(makeFixture("ffstill_32.png",
                                                                                                "-f lavfi -i testsrc2=s=32x32 -frames:v 1")),
                           ""),
       kWidth, kHeight},
  };
  HelperProcess helper;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    HelperReply reply = imageReply(helper, c.path);
    ASSERT_TRUE(isPictureOf(reply, c.width, c.height)) << reply.line;
    RgbaFrames reference = magickPicture(c.path, c.width, c.height);
    ASSERT_FALSE(reference.frames.empty());
    const PictureDifference difference = differenceFrom(reply, reference.frames[0]);
    EXPECT_LE(difference.colour, 0.5);
    EXPECT_LE(difference.alpha, 0);
  }
  // The mask's transparent corner is transparent.
  HelperReply masking = imageReply(helper, cases[0].path);
  EXPECT_EQ(masking.payload.at(3), 0);
  EXPECT_EQ(masking.payload.at((std::size_t(kHeight - 1) * kWidth + kWidth - 1) * 4 + 3), 255);
  EXPECT_EQ(helper.finish(), 0);
  EXPECT_EQ(helper.errors(), "");
}

// A profile that says nothing usable (empty, cut short, compressed wrongly,
// a device link, not a profile at all) is no profile: the picture is read
// as sRGB, exactly as without one. A usable one still counts.
TEST(FfmpegStill, TakesAnUnusableProfileForNone) {
  const std::string png = readFile(makeFixture("ffstill_flat.png", "-f lavfi -i color=c=0x646464:s=16x16 -frames:v 1"));
  const std::string srgb = srgbProfile();
  TempDir dir;
  struct Case {
    std::string name, bytes;
    int expected;
  };
  const Case cases[] = {
      {"empty.png", pngWithProfileChunk(png, profileChunkData("")), 100},
      {"cut_short.png", pngWithProfileChunk(png, profileChunkData(srgb.substr(0, srgb.size() / 2))), 100},
      {"garbage.png", pngWithProfileChunk(png, profileChunkData(std::string(300, 'x'))), 100},
      {"not_deflate.png", pngWithProfileChunk(png, std::string("ICC profile\0\0\xFF\xFF\xFF\xFF\xFF\xFF", 19)), 100},
      {"device_link.png", pngWithProfileChunk(png, profileChunkData(deviceLinkProfile())), 100},
      {"garbage.jpg", jpegWithProfile(readFile(makeFixture("ffstill_flat.jpg", "-f lavfi -i color=c=0x646464:s=16x16 "
                                                                                 "-frames:v 1 -q:v 1")),
                                      std::string(300, 'x')),
       100},
      {"linear.png", pngWithProfileChunk(png, profileChunkData(linearRgbProfile())), 169},
  };
  HelperProcess helper;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    writeFile(dir / c.name, c.bytes);
    HelperReply reply = imageReply(helper, dir / c.name);
    ASSERT_EQ(reply.header["ok"], true) << reply.line;
    for (std::size_t channel = 0; channel < 3; ++channel) EXPECT_NEAR(reply.payload.at(channel), c.expected, 2);
  }
  EXPECT_EQ(helper.finish(), 0);
  EXPECT_EQ(helper.errors(), "");
}

} // namespace
