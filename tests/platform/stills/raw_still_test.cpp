// Camera RAW stills through "image", spoken to the built helper: a DNG
// written here (as phones write them: a colour filter array with the DNG
// tags) developed by LibRaw, as stored and by content, a damaged one
// refused quietly, and a TIFF that only names a camera maker read as the
// picture it is.

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "support/fixtures.h"
#include "support/helper_process.h"
#include "support/media_oracle.h"
#include "support/readers/still_checks.h"
#include "support/still_fixtures.h"

namespace {

struct Rgb {
  int r, g, b;
};

// The developed colour in the middle of band (of 4) of a reply.
Rgb bandColour(const HelperReply& reply, int band) {
  const int width = reply.header["w"], height = reply.header["h"];
  const std::size_t at = (std::size_t(height / 2) * width + band * width / 4 + width / 8) * 4;
  return {reply.payload.at(at), reply.payload.at(at + 1), reply.payload.at(at + 2)};
}

std::string dng(const std::string& name, int orientation) {
  return makeFixtureFile(name, [&] { return dngOf({64, 48, orientation}); });
}

TEST(RawStill, DevelopsADngAsStored) {
  const std::string stored = dng("raw_bands.dng", 1), turned = dng("raw_bands_orientation6.dng", 6);
  TempDir dir;
  std::filesystem::copy_file(stored, dir / "photo.tif");
  std::filesystem::copy_file(stored, dir / "no_extension");
  HelperProcess helper;
  std::vector<std::uint8_t> first;
  for (const std::string& path : {stored, turned, dir / "photo.tif", dir / "no_extension"}) {
    SCOPED_TRACE(path);
    HelperReply reply = imageReply(helper, path);
    ASSERT_EQ(reply.header["ok"], true) << reply.line;
    // Full size, and not turned by the Orientation tag.
    ASSERT_EQ(reply.header["w"], 64);
    ASSERT_EQ(reply.header["h"], 48);
    const Rgb grey = bandColour(reply, 0), red = bandColour(reply, 1), green = bandColour(reply, 2),
              blue = bandColour(reply, 3);
    // The camera's white balance keeps grey grey; each colour band is its colour.
    EXPECT_NEAR(grey.r, grey.g, 2);
    EXPECT_NEAR(grey.b, grey.g, 2);
    EXPECT_GT(grey.g, 100);
    EXPECT_GT(red.r, red.g + 80);
    EXPECT_NEAR(red.g, red.b, 2);
    EXPECT_GT(green.g, green.r + 80);
    EXPECT_GT(blue.b, blue.r + 80);
    EXPECT_EQ(reply.payload.at(3), 255);
    if (first.empty()) first = reply.payload;
    else EXPECT_EQ(reply.payload, first);
  }
  EXPECT_EQ(helper.finish(), 0);
  EXPECT_EQ(helper.errors(), "");
}

TEST(RawStill, RefusesADamagedDngQuietly) {
  const std::string whole = readFile(dng("raw_bands.dng", 1));
  TempDir dir;
  std::ofstream(dir / "cut.dng", std::ios::binary) << whole.substr(0, whole.size() / 3);
  HelperProcess helper;
  HelperReply reply = imageReply(helper, dir / "cut.dng");
  EXPECT_EQ(reply.header["ok"], false) << reply.line;
  EXPECT_NE(reply.line.find("ImageIO cannot decode this still"), std::string::npos) << reply.line;
  EXPECT_EQ(helper.finish(), 0);
  EXPECT_EQ(helper.errors(), "");
}

// LibRaw would take a 16-bit RGB TIFF whose Make and Model name a camera as
// that camera's raw data; it is an ordinary picture, and libtiff reads it.
TEST(RawStill, LeavesAnOrdinaryTiffNamingACameraToLibtiff) {
  const std::string source = makeFixture("raw_src16.png", "-f lavfi -i testsrc2=s=64x48 -frames:v 1 -pix_fmt rgb48be");
  const std::string path = makeToolFixture("raw_canon_named.tif", "convert " + shellQuote(source) +
                                                                      " -depth 16 {out} && tiffset -s 271 Canon {out} && "
                                                                      "tiffset -s 272 'Canon EOS 5D' {out}");
  HelperProcess helper;
  HelperReply reply = imageReply(helper, path);
  ASSERT_EQ(reply.header["ok"], true) << reply.line;
  const RgbaFrames reference = magickPicture(path, 64, 48);
  ASSERT_FALSE(reference.frames.empty());
  EXPECT_LE(pictureDifference(reply.payload.data(), reinterpret_cast<const std::uint8_t*>(reference.frames[0].data()),
                              reply.payload.size())
                .colour,
            1);
  EXPECT_EQ(helper.finish(), 0);
}

} // namespace
