// Paths that hold a NUL character, through the built helper. JSON lets a
// request carry U+0000 in a text, and the system calls that open and create
// files would read such a path only up to the NUL: each case below names real
// files before the NUL, so a helper that let the path through would open or
// create those instead of refusing.

#include <gtest/gtest.h>

#include "support/fixtures.h"
#include "support/helper_process.h"

namespace {

using nlohmann::json;
using namespace std::string_literals;

const std::string kNul = R"x({"bytes":0,"error":"message(\"Path contains a NUL character\")","ok":false})x";

std::string failure(const std::string& message) {
  return R"x({"bytes":0,"error":"message(\")x" + message + R"x(\")","ok":false})x";
}

TEST(NulPaths, AreRefusedBeforeAnythingIsOpenedOrCreated) {
  const std::string movie = makeFixture("nul_movie.mp4", "-f lavfi -i testsrc2=s=32x24:r=25:d=0.2 -f lavfi -i "
                                                         "sine=d=0.2 -c:v libx264 -pix_fmt yuv420p -c:a aac");
  const std::string still = makeFixture("nul_still.png", "-f lavfi -i testsrc2=s=32x24:d=0.04 -frames:v 1");
  const std::string opus = makeFixture("nul_voice.opus", "-f lavfi -i sine=d=0.2 -c:a libopus");
  TempDir dir;
  const std::string out = dir / "out";
  auto cut = [](const std::string& before, const std::string& after) { return before + "\0"s + after; };
  const json encode = {{"op", "encode"}, {"width", 32}, {"height", 24}, {"codec", "h264"}, {"output", out + ".mp4"}};
  auto encodeWith = [&](const json& changes) {
    json request = encode;
    request.update(changes);
    return request;
  };
  struct Case {
    std::string name;
    json request;
    std::string reply;
  };
  const Case cases[] = {
      {"probe", {{"op", "probe"}, {"path", cut(movie, "junk")}}, kNul},
      {"frame", {{"op", "frame"}, {"path", cut(movie, "junk")}, {"time", 0.1}}, kNul},
      {"image", {{"op", "image"}, {"path", cut(still, ".x")}}, kNul},
      {"audio source, native route", {{"op", "audio"}, {"path", cut(opus, ".mp4")}, {"output", out + ".wav"}}, kNul},
      {"audio source, converter route", {{"op", "audio"}, {"path", cut(movie, ".ogg")}, {"output", out + ".wav"}},
       kNul},
      {"audio output", {{"op", "audio"}, {"path", movie}, {"output", cut(out + ".wav", "/../../etc/x")}}, kNul},
      {"resolve source", {{"op", "resolve-source"}, {"path", cut(movie, "x")}, {"output", out + ".mov"}}, kNul},
      {"resolve output, exported",
       {{"op", "resolve-source"}, {"path", movie}, {"output", cut(out + ".mov", ".mp4")}}, kNul},
      {"resolve output, constant frames",
       {{"op", "resolve-source"}, {"path", movie}, {"output", cut(out + ".mov", "")}, {"constantFrames", true}}, kNul},
      {"encode output", encodeWith({{"frames", {still}}, {"output", cut(out + ".mp4", ".mov")}}), kNul},
      {"encode frame", encodeWith({{"frames", {still, cut(still, ".jpg")}}}), kNul},
      {"encode source", encodeWith({{"source", cut(movie, "x")}, {"sourceFrames", 2}}), kNul},
      {"encode sound", encodeWith({{"frames", {still}}, {"audio", cut(movie, "x")}}), kNul},
      // Checks that the request's own order puts first still come first.
      {"a missing output before the source's NUL", {{"op", "audio"}, {"path", cut(movie, "x")}}, failure("Missing output")},
      {"a missing codec before the output's NUL", {{"op", "encode"}, {"output", cut(out + ".mp4", "")}},
       failure("Missing codec")},
      {"empty geometry before the output's NUL", encodeWith({{"frames", json::array()}, {"output", cut(out, "")}}),
       failure("Invalid video geometry or empty frame list")},
  };
  HelperProcess helper;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(helper.request(requestLine(c.request)).line, c.reply);
    for (const char* extension : {"", ".mp4", ".mov", ".wav"}) EXPECT_FALSE(pathExists(out + extension)) << extension;
  }
  // A frame list that source mode ignores is not looked at.
  HelperReply ignored =
      helper.request(requestLine(encodeWith({{"source", movie}, {"sourceFrames", 2}, {"frames", {cut(still, "")}}})));
  EXPECT_EQ(ignored.header["ok"], true) << ignored.line;
  EXPECT_EQ(helper.finish(), 0);
  EXPECT_EQ(helper.errors(), "");
}

} // namespace
