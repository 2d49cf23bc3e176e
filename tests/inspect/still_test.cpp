// Stills as RGBA: formats chosen by content, alpha, colour profiles, and the
// straight-alpha arithmetic.

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "channel/failure.h"
#include "inspect/native_image.h"
#include "inspect/rgba.h"
#include "support/colour_fixtures.h"
#include "support/media_oracle.h"

namespace {

// Decodes stills in this process, without a helper, and checks the RGBA bytes against ffmpeg's
// decode or against worked-out numbers. Each picture goes through still, which asks nativeImage
// for a still and turns the result into a Raster; failureOf wraps that call to compare the error
// text. Odd inputs are made by copying or patching the bytes of a good fixture in a temporary
// directory. The last test feeds straightenAlpha a raw pixel buffer directly.
const std::string kPicture = "-f lavfi -i testsrc2=s=64x48:d=0.2 -frames:v 1";

Raster still(const std::string& path) { return rgba(nativeImage(path, 0, true)); }

// Binary mode keeps the bytes as given, and the temporary stream closes at the end of the
// statement, so the file is complete before it is read back.
void writeFile(const std::string& path, const std::string& bytes) {
  std::ofstream(path, std::ios::binary) << bytes;
}

// Only MediaFailure is turned into text; another exception type escapes and fails the test.
std::string failureOf(const std::string& path) {
  try {
    still(path);
  } catch (const MediaFailure& failure) {
    return failure.message();
  }
  return "no failure";
}

// Lossless formats as FFmpeg decodes them. JPEG is not among them: its
// decoders may upsample chroma each in their own way, and libjpeg-turbo's
// is checked against its own djpeg (tests/platform/stills).
TEST(Still, DecodesEachFormatAsFfmpegDoes) {
  struct Case {
    std::string name, arguments;
    int tolerance;
  };
  const Case cases[] = {
      {"still_rgb.png", kPicture, 0},
      {"still_rgb48.png", kPicture + " -pix_fmt rgb48be", 1},
      {"still_grey.png", kPicture + " -pix_fmt gray", 0},
      {"still_grey16.png", kPicture + " -pix_fmt gray16be", 1},
      {"still_grey_alpha.png", kPicture + " -pix_fmt ya8", 0},
      {"still_palette.png", kPicture + " -vf format=pal8", 0},
      {"still.bmp", kPicture, 0},
      // ffmpeg writes 4:2:0 YCbCr here; libtiff's conversion of it to RGB
      // rounds otherwise than FFmpeg's.
      {"still.tiff", kPicture, 3},
      {"still.webp", kPicture + " -c:v libwebp -lossless 1", 0},
      {"still_animated.gif", "-f lavfi -i testsrc2=s=64x48:r=5:d=1", 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string path = makeFixture(c.name, c.arguments);
    Raster raster = still(path);
    ASSERT_EQ(raster.width, 64);
    ASSERT_EQ(raster.height, 48);
    ASSERT_EQ(raster.size(), 64u * 48 * 4);
    RgbaFrames oracle = ffmpegFrames(path, 64, 48);
    ASSERT_FALSE(oracle.frames.empty());
    EXPECT_LE(maxDifference(raster.data(), oracle.pixel(0, 0, 0), raster.size()), c.tolerance);
  }
}

// The decoder follows the bytes, not the name: a BMP called .png, and a PNG
// whose name looks like a numbered sequence.
TEST(Still, ChoosesTheDecoderByContent) {
  TempDir dir;
  std::string bmp = makeFixture("still.bmp", kPicture), png = makeFixture("still_rgb.png", kPicture);
  std::filesystem::copy_file(bmp, dir / "really_a_bmp.png");
  std::filesystem::copy_file(png, dir / "frame%03d.png");
  std::filesystem::copy_file(png, dir / "no_extension");
  for (std::string name : {"really_a_bmp.png", "frame%03d.png", "no_extension"}) {
    SCOPED_TRACE(name);
    Raster raster = still(dir / name);
    EXPECT_EQ(raster.width, 64);
    EXPECT_EQ(raster.height, 48);
  }
}

// A JPEG whose EXIF says "turn 90°": stills are returned as stored.
TEST(Still, IgnoresTheExifOrientation) {
  TempDir dir;
  std::string jpeg = readFile(makeFixture("still.jpg", kPicture + " -q:v 2"));
  const char exif[] = "\xFF\xE1\x00\x22"
                      "Exif\0\0"
                      "II*\0\x08\0\0\0"
                      "\x01\0"
                      "\x12\x01\x03\0\x01\0\0\0\x06\0\0\0"
                      "\0\0\0\0";
  // The block goes in right after the two-byte marker that starts a JPEG. It contains zero bytes,
  // so its length is passed explicitly, less one for the terminator the compiler adds to the
  // literal.
  std::string turned = jpeg.substr(0, 2) + std::string(exif, sizeof exif - 1) + jpeg.substr(2);
  writeFile(dir / "turned.jpg", turned);
  Raster raster = still(dir / "turned.jpg");
  // Applying the turn would give 48 × 64 instead.
  EXPECT_EQ(raster.width, 64);
  EXPECT_EQ(raster.height, 48);
}

TEST(Still, ConvertsAnEmbeddedProfileToSrgb) {
  TempDir dir;
  std::string jpeg = readFile(makeFixture("flat100.jpg", "-f lavfi -i color=c=0x646464:s=64x48 -frames:v 1 -q:v 1"));
  writeFile(dir / "tagged.jpg", jpegWithProfile(jpeg, linearRgbProfile()));

  Raster plain = still(makeFixture("flat100.jpg", ""));
  Raster tagged = still(dir / "tagged.jpg");
  // The same stored grey of 100 is read in two ways. Untagged it stays 100; as linear light,
  // 100/255 is 0.392, which sRGB encodes as about 0.659, or 168, within the 3 allowed around 169.
  for (int channel = 0; channel < 3; ++channel) {
    EXPECT_NEAR(plain.data()[channel], 100, 2);
    EXPECT_NEAR(tagged.data()[channel], 169, 3);
  }
  EXPECT_EQ(tagged.data()[3], 255);
}

TEST(Still, KeepsStraightAlpha) {
  // Alpha is Y × 16 + X, so the 256 pixels take each alpha from 0 to 255 exactly once.
  std::string path = makeFixture("alpha_ramp.png", "-f lavfi -i color=c=black:s=16x16,format=rgba -frames:v 1 "
                                                   "-vf \"geq=r='X*16':g='255-Y*8':b=77:a='Y*16+X'\"");
  Raster raster = still(path);
  RgbaFrames oracle = ffmpegFrames(path, 16, 16);
  ASSERT_FALSE(oracle.frames.empty());
  for (int y = 0; y < 16; ++y) {
    for (int x = 0; x < 16; ++x) {
      const std::uint8_t* stored = oracle.pixel(0, x, y);
      const std::uint8_t* got = raster.data() + (y * 16 + x) * 4;
      unsigned a = stored[3];
      ASSERT_EQ(got[3], a);
      for (int c = 0; c < 3; ++c) {
        // Drawn premultiplied, then divided back out: within rounding of the stored colour.
        unsigned expected = a == 0 ? 0 : stored[c];
        // Rounding the premultiplied value can cost up to one level, which dividing by alpha
        // enlarges to 255/a. At alpha 51 that is 5 levels: 77 becomes 15.4, is stored as 15 and
        // comes back as 75. At alpha 0 the colour is lost and must be exactly 0.
        EXPECT_NEAR(got[c], expected, a == 0 ? 0 : 255.0 / a) << x << "," << y << " channel " << c;
      }
    }
  }
}

TEST(Still, FailsWithTheFixedMessage) {
  TempDir dir;
  writeFile(dir / "notes.txt", "not a picture\n");
  writeFile(dir / "empty.png", "");
  std::string png = readFile(makeFixture("still_rgb.png", kPicture));
  // Sixty bytes keep the signature and the header chunk, 33 bytes together, so the size can be
  // read but the picture data cannot be complete.
  writeFile(dir / "truncated.png", png.substr(0, 60));
  std::string huge = png;
  // Bytes 16 to 23 of a PNG hold its width and height. At four bytes a pixel this size would need
  // 4 TiB, so it must end in the usual failure.
  huge.replace(16, 8, std::string("\x00\x10\x00\x00\x00\x10\x00\x00", 8)); // 1048576 × 1048576
  writeFile(dir / "huge.png", huge);
  std::filesystem::create_directory(dir / "folder.png");
  // A playable movie is refused here too, because a still request does not fall back to reading
  // movies.
  const std::string movie = makeFixture("grey_h264.mp4", "-f lavfi -i color=black:s=64x48:r=25:d=2 -vf "
                                                         "\"geq=lum='16+4*N':cb=128:cr=128\" -c:v libx264 -qp 0 "
                                                         "-bf 3 -g 12 -pix_fmt yuv420p");
  for (const std::string& path : {dir / "missing.png", dir / "notes.txt", dir / "empty.png", dir / "truncated.png",
                                  dir / "huge.png", dir / "folder.png", movie}) {
    SCOPED_TRACE(path);
    EXPECT_EQ(failureOf(path), "ImageIO cannot decode this still");
  }
}

TEST(StraightAlpha, DividesOutAlphaOnlyBetweenOneAnd254) {
  struct Case {
    std::uint8_t colour, alpha, expected;
  };
  // The result is colour × 255 / alpha, rounded and capped at 255: 64 at 128 gives 127.5, so 128;
  // 150 at 200 gives 191.25, so 191; 200 at 100 gives 510, so 255. Alpha 0 and 255 leave the
  // colour alone.
  const Case cases[] = {
      {64, 128, 128}, {1, 2, 128}, {200, 100, 255}, {100, 255, 100}, {100, 0, 100}, {0, 0, 0},
      {255, 254, 255}, {1, 1, 255}, {0, 1, 0},     {150, 200, 191},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.colour) + " at alpha " + std::to_string(c.alpha));
    // The opaque second pixel must come through unchanged next to the one being divided.
    std::uint8_t pixels[8] = {c.colour, c.colour, c.colour, c.alpha, 7, 8, 9, 255};
    straightenAlpha(pixels, sizeof pixels);
    EXPECT_EQ(pixels[0], c.expected);
    EXPECT_EQ(pixels[2], c.expected);
    EXPECT_EQ(pixels[3], c.alpha);
    EXPECT_EQ(pixels[4], 7);
  }
}

} // namespace
