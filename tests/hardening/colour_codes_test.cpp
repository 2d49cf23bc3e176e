// Colour code points that no standard names (132 for primaries, transfer and
// matrix), carried by an AV1 stream, by a HEIF colour property and by a
// Matroska track. Decoders and demuxers hand such codes on as they are; the
// helper reads each as unspecified, so the pictures come out exactly as those
// of the same file saying "unspecified", and the sanitizer build, which
// aborts on loading an enum with a value outside its type, answers too.

#include <gtest/gtest.h>

#include "hardening/hostile_files.h"
#include "support/fixtures.h"
#include "support/heif_fixtures.h"
#include "support/helper_process.h"

namespace {

using nlohmann::json;

constexpr int kUnnamed = 132, kUnspecified = 2;

std::string avif() {
  makeFixture("codes_source.png", "-f lavfi -i testsrc2=s=32x24:d=0.04 -frames:v 1");
  return makeHeifFixture("codes_source.avif", "codes_source.png", "-q 50");
}

std::string matroska() {
  return makeFixture("codes_source.mkv", "-f lavfi -i testsrc2=s=32x24:r=25:d=0.2 -c:v mpeg4 -color_primaries bt709 "
                                         "-color_trc bt709 -colorspace bt709");
}

struct Variant {
  std::string name;
  std::string (*make)(int code); // the file with every code it patches set to code
  std::vector<std::string> ops;
};

const Variant kVariants[] = {
    {"AV1 sequence header of an AVIF",
     [](int code) {
       return makeFixtureFile("codes_av1_" + std::to_string(code) + ".avif",
                              [&] { return avifWithColourCodes(readFile(avif()), code, code, code); });
     },
     {"image", "frame"}},
    {"colour property of an AVIF",
     [](int code) {
       return makeFixtureFile("codes_nclx_" + std::to_string(code) + ".avif",
                              [&] { return withNclxCodes(readFile(avif()), code, code); });
     },
     {"image"}},
    {"Matroska track",
     [](int code) {
       return makeFixtureFile("codes_track_" + std::to_string(code) + ".mkv",
                              [&] { return matroskaWithColourCodes(readFile(matroska()), code, code, code); });
     },
     {"frame"}},
};

TEST(ColourCodes, ThatNoStandardNamesReadAsUnspecified) {
  HelperProcess helper;
  for (const Variant& variant : kVariants) {
    SCOPED_TRACE(variant.name);
    const std::string unnamed = variant.make(kUnnamed), unspecified = variant.make(kUnspecified);
    for (const std::string& op : variant.ops) {
      SCOPED_TRACE(op);
      HelperReply expected = helper.request(requestLine({{"op", op}, {"path", unspecified}}));
      ASSERT_EQ(expected.header["ok"], true) << expected.line;
      HelperReply reply = helper.request(requestLine({{"op", op}, {"path", unnamed}}));
      ASSERT_EQ(reply.line, expected.line);
      EXPECT_TRUE(reply.payload == expected.payload);
    }
  }
  // The export keeps a source's colour description; unnamed codes go as unspecified.
  TempDir dir;
  const std::string exported = dir / "export.mov";
  HelperReply reply =
      helper.request(requestLine({{"op", "resolve-source"}, {"path", kVariants[2].make(kUnnamed)}, {"output", exported}}));
  ASSERT_EQ(reply.header["ok"], true) << reply.line;
  const json streams = json::parse(runCommand("ffprobe -v error -print_format json -show_streams -select_streams v " +
                                              shellQuote(exported)))["streams"];
  ASSERT_EQ(streams.size(), 1u);
  EXPECT_EQ(streams[0].value("color_primaries", "unknown"), "unknown");
  EXPECT_EQ(streams[0].value("color_transfer", "unknown"), "unknown");
  EXPECT_EQ(helper.finish(), 0);
  EXPECT_EQ(helper.errors(), "");
}

} // namespace
