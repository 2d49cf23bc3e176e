// JPEG stills through "image", spoken to the built helper: every coding
// process cjpeg writes (baseline, progressive, arithmetic) against djpeg's
// decoding of the same file, CMYK and YCCK against ImageMagick, a CMYK
// profile, lossless files left to FFmpeg, and the words of a refusal.

#include <gtest/gtest.h>

#include <fstream>

#include "platform/error.h"
#include "platform/stills/still.h"
#include "support/colour_fixtures.h"
#include "support/fixtures.h"
#include "support/helper_process.h"
#include "support/media_oracle.h"
#include "support/readers/still_checks.h"

namespace {

// Odd sizes: the last block row and column, and the last chroma sample, are cut.
constexpr int kWidth = 71, kHeight = 45;

std::string picture() {
  return makeFixture("jpeg_src.ppm", "-f lavfi -i testsrc2=s=72x46 -frames:v 1 -vf format=rgb24,crop=71:45:0:0");
}
std::string cjpeg(const std::string& name, const std::string& options) {
  return makeToolFixture(name, "cjpeg " + options + " -outfile {out} " + shellQuote(picture()));
}
std::string convertFrom(const std::string& source, const std::string& name, const std::string& options) {
  return makeToolFixture(name, "convert " + shellQuote(source) + " " + options + " {out}");
}

// Plain CMYK (Adobe's transform 0): libvips writes it, where ImageMagick
// writes YCCK.
std::string cmykJpeg() {
  const std::string inks = convertFrom(picture(), "jpeg_cmyk_src.tif", "-colorspace cmyk");
  return makeToolFixture("jpeg_cmyk.jpg", "vips jpegsave " + shellQuote(inks) + " {out} --Q 95");
}

// djpeg's decoding (libjpeg-turbo's own program, its accurate IDCT and
// smooth upsampling), as RGBA.
std::string djpegPicture(const std::string& path) {
  return runCommand("djpeg -pnm " + shellQuote(path) + " | convert pnm:- -depth 8 rgba:- 2>/dev/null");
}

const std::uint8_t* bytesOf(const std::string& text) { return reinterpret_cast<const std::uint8_t*>(text.data()); }

TEST(JpegStill, DecodesEachCodingAsDjpegDoes) {
  struct Case {
    std::string label, path;
  };
  const Case cases[] = {
      {"baseline 4:2:0", cjpeg("jpeg_baseline.jpg", "-quality 90")},
      {"baseline 4:4:4", cjpeg("jpeg_444.jpg", "-quality 90 -sample 1x1")},
      {"baseline 4:2:2, restart markers", cjpeg("jpeg_422.jpg", "-sample 2x1 -restart 1")},
      {"progressive", cjpeg("jpeg_progressive.jpg", "-progressive")},
      {"arithmetic", cjpeg("jpeg_arithmetic.jpg", "-arithmetic")},
      {"arithmetic, progressive", cjpeg("jpeg_arithmetic_progressive.jpg", "-arithmetic -progressive")},
      {"grey", cjpeg("jpeg_grey.jpg", "-grayscale")},
      {"grey, progressive", cjpeg("jpeg_grey_progressive.jpg", "-grayscale -progressive")},
      {"RGB without YCbCr", cjpeg("jpeg_rgb.jpg", "-rgb")},
      {"as FFmpeg writes it", makeFixture("jpeg_ffmpeg.jpg", "-i " + shellQuote(picture()) + " -q:v 2")},
  };
  HelperProcess helper;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    HelperReply reply = imageReply(helper, c.path);
    ASSERT_TRUE(isPictureOf(reply, kWidth, kHeight)) << reply.line;
    const std::string expected = djpegPicture(c.path);
    ASSERT_EQ(expected.size(), reply.payload.size());
    EXPECT_LE(maxDifference(reply.payload.data(), bytesOf(expected), expected.size()), 0);
  }
  EXPECT_EQ(helper.finish(), 0);
  EXPECT_EQ(helper.errors(), "");
}

// Inks as Adobe's files store them (inverted; as CMYK, and as YCCK, which
// is ImageMagick's way) come out as ImageMagick shows them without a
// profile: each ink the complement of its light.
TEST(JpegStill, TurnsInksIntoColour) {
  struct Case {
    std::string label, path;
  };
  const Case cases[] = {
      {"CMYK", cmykJpeg()},
      {"YCCK", convertFrom(picture(), "jpeg_ycck.jpg", "-colorspace cmyk -quality 95")},
  };
  HelperProcess helper;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    HelperReply reply = imageReply(helper, c.path);
    ASSERT_TRUE(isPictureOf(reply, kWidth, kHeight)) << reply.line;
    const RgbaFrames reference = magickPicture(c.path, kWidth, kHeight);
    ASSERT_FALSE(reference.frames.empty());
    EXPECT_LE(pictureDifference(reply.payload.data(), bytesOf(reference.frames[0]), reply.payload.size()).colour, 1);
    // Still the picture, not its inks taken for light.
    const std::string source = runCommand("convert " + shellQuote(picture()) + " -depth 8 rgba:- 2>/dev/null");
    EXPECT_LE(pictureDifference(reply.payload.data(), bytesOf(source), reply.payload.size()).colour, 6);
  }
  EXPECT_EQ(helper.finish(), 0);
  EXPECT_EQ(helper.errors(), "");
}

// A CMYK file's profile says what its inks make: these are not the plain
// complement.
TEST(JpegStill, ReadsCmykThroughItsProfile) {
  const std::string inks = makeFixtureFile("jpeg_inks.icc", cmykProfile);
  const std::string srgb = makeFixtureFile("jpeg_srgb.icc", srgbProfile);
  const std::string plain = cmykJpeg();
  const std::string tagged = convertFrom(plain, "jpeg_cmyk_profile.jpg", "-profile " + shellQuote(inks) + " -quality 95");
  const std::string expected = runCommand("convert " + shellQuote(tagged) + " -intent perceptual -profile " +
                                          shellQuote(srgb) + " -depth 8 rgba:- 2>/dev/null");
  ASSERT_EQ(expected.size(), std::size_t(kWidth) * kHeight * 4);
  const RgbaFrames complement = magickPicture(plain, kWidth, kHeight);
  ASSERT_FALSE(complement.frames.empty());

  HelperProcess helper;
  HelperReply reply = imageReply(helper, tagged);
  ASSERT_EQ(reply.header["ok"], true) << reply.line;
  EXPECT_LE(pictureDifference(reply.payload.data(), bytesOf(expected), reply.payload.size()).colour, 2);
  EXPECT_GT(pictureDifference(reply.payload.data(), bytesOf(complement.frames[0]), reply.payload.size()).colour, 5)
      << "the profile was not used";
  EXPECT_EQ(helper.finish(), 0);
}

// A profile spread over several APP2 segments is put together in their
// numbered order, whatever order the file stores them in.
TEST(JpegStill, AssemblesAProfileFromItsChunks) {
  const std::string jpeg = readFile(cjpeg("jpeg_flat.jpg", "-quality 100"));
  const std::string profile = linearRgbProfile();
  auto segment = [&](int number, std::size_t from, std::size_t size) {
    std::string body = std::string("ICC_PROFILE\0", 12) + char(number) + char(2) + profile.substr(from, size);
    const std::size_t length = body.size() + 2;
    return std::string("\xFF\xE2") + char(length >> 8) + char(length & 0xFF) + body;
  };
  const std::size_t half = profile.size() / 2;
  const std::string first = segment(1, 0, half), second = segment(2, half, profile.size() - half);
  TempDir dir;
  std::ofstream(dir / "in_order.jpg", std::ios::binary) << jpeg.substr(0, 2) + first + second + jpeg.substr(2);
  std::ofstream(dir / "swapped.jpg", std::ios::binary) << jpeg.substr(0, 2) + second + first + jpeg.substr(2);

  const std::string plain = djpegPicture(dir / "in_order.jpg");
  HelperProcess helper;
  for (const char* name : {"in_order.jpg", "swapped.jpg"}) {
    SCOPED_TRACE(name);
    HelperReply reply = imageReply(helper, dir / name);
    ASSERT_EQ(reply.header["ok"], true) << reply.line;
    // Linear light made sRGB: every level but black and white rises.
    ASSERT_EQ(plain.size(), reply.payload.size());
    int risen = 0;
    for (std::size_t i = 0; i < plain.size(); ++i)
      if (i % 4 != 3 && reply.payload[i] > static_cast<std::uint8_t>(plain[i])) ++risen;
    EXPECT_GT(risen, kWidth * kHeight);
  }
  EXPECT_EQ(helper.finish(), 0);
}

// Lossless JPEG, which this libjpeg-turbo does not read, goes to FFmpeg's
// decoder, which does.
TEST(JpegStill, LeavesLosslessFilesToFfmpeg) {
  const std::string path = makeFixture("jpeg_lossless.jpg", "-i " + shellQuote(picture()) + " -c:v ljpeg -pix_fmt bgr24");
  HelperProcess helper;
  HelperReply reply = imageReply(helper, path);
  ASSERT_EQ(reply.header["ok"], true) << reply.line;
  const RgbaFrames expected = ffmpegFrames(picture(), kWidth, kHeight);
  ASSERT_FALSE(expected.frames.empty());
  EXPECT_LE(maxDifference(reply.payload.data(), bytesOf(expected.frames[0]), reply.payload.size()), 0);
  EXPECT_EQ(helper.finish(), 0);
}

// A progressive file whose first scan comes again and again: libjpeg only
// warns of each repeat, and would go on for as many as there are.
std::string manyScans(const std::string& progressive, int repeats) {
  const std::size_t scan = progressive.find("\xFF\xDA");
  std::size_t end = scan + 2;
  while (end + 1 < progressive.size()) {
    const auto next = static_cast<unsigned char>(progressive[end + 1]);
    if (static_cast<unsigned char>(progressive[end]) == 0xFF && next != 0 && (next < 0xD0 || next > 0xD7)) break;
    ++end;
  }
  std::string out = progressive.substr(0, end);
  for (int i = 0; i < repeats; ++i) out += progressive.substr(scan, end - scan);
  return out + progressive.substr(end);
}

// A file the reader claims but cannot read is refused with libjpeg's words,
// or ours.
TEST(JpegStill, RefusesWithLibjpegsWords) {
  const std::string jpeg = readFile(cjpeg("jpeg_baseline.jpg", "-quality 90"));
  const std::string progressive = readFile(cjpeg("jpeg_progressive.jpg", "-progressive"));
  struct Case {
    std::string label, bytes, reason;
  };
  const Case cases[] = {
      {"no frame header", std::string("\xFF\xD8\xFF\xD9", 4), "Cannot decode cut.jpg: "},
      {"cut inside the header", jpeg.substr(0, 40), "Cannot decode cut.jpg: "},
      {"1200 scans", manyScans(progressive, 1200), "Cannot decode cut.jpg: more than 1000 scans"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    const std::string message = stillFailure("cut.jpg", c.bytes);
    EXPECT_EQ(message.rfind(c.reason, 0), 0u) << message;
    EXPECT_GT(message.size(), std::string("Cannot decode cut.jpg: ").size());
  }
  // Repeats below the bound are only warned of, and decoded.
  const std::string repeated = manyScans(progressive, 900);
  EXPECT_NO_THROW(decodeStill("many.jpg", std::span(bytesOf(repeated), repeated.size())));
}

} // namespace
