// Apple icon files through "image", spoken to the built helper: the largest
// picture of the file, the richer entry where two are as large, each kind of
// entry (classic RGB with its mask, ARGB, PNG, JPEG 2000) against icnsutils'
// own reading or the picture the entry was made from; and damaged files
// refused with the reader's reason.

#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>

#include "platform/error.h"
#include "platform/stills/still.h"
#include "support/fixtures.h"
#include "support/helper_process.h"
#include "support/media_oracle.h"
#include "support/own_still_fixtures.h"
#include "support/readers/still_checks.h"

namespace {

// A square test picture whose alpha rises across it; other, when set, a
// picture of other colours (to tell entries apart).
std::string source(int side, bool other = false) {
  const std::string size = std::to_string(side);
  return makeFixture("icns_src" + size + (other ? "_other" : "") + ".png",
                     "-f lavfi -i " + std::string(other ? "mandelbrot" : "testsrc2") + "=s=" + size + "x" + size +
                         " -frames:v 1 -vf \"format=rgba,geq=r='r(X,Y)':g='g(X,Y)':b='b(X,Y)':a='X*255/" +
                         std::to_string(side - 1) + "'\"");
}

std::string png2icns(const std::string& name, const std::vector<int>& sides) {
  std::string inputs;
  for (int side : sides) inputs += " " + shellQuote(source(side));
  return makeToolFixture(name, "png2icns {out}" + inputs + " >/dev/null");
}

// The entry of side pixels of an icon file as icns2png reads it.
std::string icnsutilsPicture(const std::string& path, int side) {
  TempDir dir;
  // Every 32-bit entry, each named by its size (icns2png's size filter
  // knows the small sizes only).
  runCommand("icns2png -x -d 32 -o " + shellQuote(dir.path()) + " " + shellQuote(path) + " >/dev/null 2>&1");
  const std::string stem = std::filesystem::path(path).stem().string();
  const std::string size = std::to_string(side);
  return ffmpegFrames(dir / (stem + "_" + size + "x" + size + "x32.png"), side, side).frames.at(0);
}

std::string rgbaOf(const std::string& png, int side) { return ffmpegFrames(png, side, side).frames.at(0); }

// Planes of 8-bit RGBA pixels, in the order given by channels (0 red … 3 alpha).
std::string planes(const std::string& rgba, const std::vector<int>& channels) {
  std::string out;
  for (int channel : channels)
    for (std::size_t at = static_cast<std::size_t>(channel); at < rgba.size(); at += 4) out += rgba[at];
  return out;
}

std::string classicRgb(const std::string& rgba) { return iconRle(planes(rgba, {0, 1, 2})); }

TEST(IcnsStill, ReadsTheLargestRichestPicture) {
  const std::string rgba32 = rgbaOf(source(32), 32), other32 = rgbaOf(source(32, true), 32);
  const std::string rgba128 = rgbaOf(source(128), 128), other128 = rgbaOf(source(128, true), 128);
  const std::string png128 = readFile(source(128));
  struct Case {
    std::string label, path;
    int side;
    std::string expected;
  };
  const Case cases[] = {
      {"it32 with its mask (png2icns)", png2icns("icns_it32.icns", {128}), 128,
       icnsutilsPicture(png2icns("icns_it32.icns", {128}), 128)},
      {"il32 and it32: the larger", png2icns("icns_il32_it32.icns", {32, 128}), 128, rgba128},
      {"JPEG 2000 ic08 (png2icns)", png2icns("icns_ic08.icns", {256}), 256,
       icnsutilsPicture(png2icns("icns_ic08.icns", {256}), 256)},
      {"PNG ic07 over it32 of the same size",
       makeFixtureFile("icns_ic07_it32.icns",
                       [&] {
                         return icnsOf({{"it32", std::string(4, '\0') + classicRgb(other128)},
                                        {"t8mk", planes(other128, {3})},
                                        {"ic07", png128}});
                       }),
       128, rgba128},
      {"ARGB ic05 over il32 with its mask",
       makeFixtureFile("icns_ic05_il32.icns",
                       [&] {
                         return icnsOf({{"ic05", "ARGB" + iconRle(planes(rgba32, {3, 0, 1, 2}))},
                                        {"il32", classicRgb(other32)},
                                        {"l8mk", planes(other32, {3})}});
                       }),
       32, rgba32},
      {"il32 without a mask, unpacked", makeFixtureFile("icns_il32_plain.icns", [&] {
         std::string unpacked;
         for (std::size_t at = 0; at < rgba32.size(); at += 4) unpacked += '\0' + rgba32.substr(at, 3);
         return icnsOf({{"TOC ", std::string(8, '\0')}, {"il32", unpacked}});
       }),
       32, [&] {
         std::string opaque = rgba32;
         for (std::size_t at = 3; at < opaque.size(); at += 4) opaque[at] = '\xff';
         return opaque;
       }()},
  };
  HelperProcess helper;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    HelperReply reply = imageReply(helper, c.path);
    ASSERT_TRUE(isPictureOf(reply, c.side, c.side)) << reply.line;
    ASSERT_EQ(reply.payload.size(), c.expected.size());
    const PictureDifference difference = pictureDifference(
        reply.payload.data(), reinterpret_cast<const std::uint8_t*>(c.expected.data()), reply.payload.size());
    EXPECT_LE(difference.colour, 0.5);
    EXPECT_LE(difference.alpha, 0.5);
  }
  EXPECT_EQ(helper.finish(), 0);
  EXPECT_EQ(helper.errors(), "");
}

std::string failureOf(const std::string& bytes) { return stillFailure("bad.icns", bytes); }

// Damaged files are refused with the reader's reason; classic entries cut
// short are still pictures (their missing pixels black), as icon readers
// show them.
TEST(IcnsStill, RefusesDamagedFiles) {
  const std::string png = readFile(source(32));
  EXPECT_EQ(failureOf("icns\0\0"), "Cannot decode bad.icns: the file is cut short");
  EXPECT_EQ(failureOf(icnsOf({{"TOC ", "12345678"}, {"icnV", "1234"}})),
            "Cannot decode bad.icns: the icon file holds no picture this reader knows");
  EXPECT_EQ(failureOf(icnsOf({{"ic07", png.substr(0, 40)}})).rfind("Cannot decode bad.icns: ", 0), 0u);
  // An entry longer than the file ends the entries.
  std::string lying = icnsOf({{"il32", classicRgb(std::string(32 * 32 * 4, 'x'))}});
  lying.replace(12, 4, bigEndian(0x7fffffff, 4));
  EXPECT_EQ(failureOf(lying), "Cannot decode bad.icns: the icon file holds no picture this reader knows");
  EXPECT_EQ(failureOf(icnsOf({{"it32", std::string(10, '\x7f')}})), "decoded");
  EXPECT_EQ(failureOf(icnsOf({{"ic04", "ARGB"}})), "decoded");
}

} // namespace
