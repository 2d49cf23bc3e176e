// A tiny movie whose container claims it lasts 10^7 seconds (a Matroska
// Duration of 10^10 ms over 5 frames). "probe" reports the claim, but the work
// it would size stops where the file's real media ends: the constant-frame
// re-encode and a source encode of as many frames as the probe implies write
// the frames there are, with the last one held to the end of a longer sound,
// and say how many they wrote. Without that bound each would write frames for
// some 15 hours, about 100 GB.

#include <gtest/gtest.h>

#include <chrono>

#include "hardening/hostile_files.h"
#include "support/fixtures.h"
#include "support/helper_process.h"

namespace {

using nlohmann::json;

constexpr double kClaimedTicks = 1e10; // milliseconds

json streamsOf(const std::string& path) {
  return json::parse(runCommand("ffprobe -v error -count_frames -print_format json -show_streams " +
                                shellQuote(path)))["streams"];
}

double number(const json& value) { return value.is_string() ? std::stod(value.get<std::string>()) : value.get<double>(); }

struct Movie {
  std::string name, ffmpegArguments;
  int frames;          // output frames at 25 fps: the pictures', or to the end of a longer sound
  double soundSeconds; // 0: no sound
};

const Movie kMovies[] = {
    {"claim_pictures.mkv", "-f lavfi -i testsrc2=s=32x32:r=25:d=0.2 -c:v libx264 -pix_fmt yuv420p", 5, 0},
    {"claim_sound.mkv",
     "-f lavfi -i testsrc2=s=32x32:r=25:d=0.2 -f lavfi -i sine=d=1:sample_rate=48000 -c:v libx264 -pix_fmt yuv420p "
     "-c:a flac",
     25, 1},
};

TEST(ClaimedDuration, SizesNoWorkBeyondTheRealMedia) {
  HelperProcess helper;
  helper.setReplyTimeout(std::chrono::seconds(60)); // hours, unbounded
  TempDir dir;
  for (const Movie& movie : kMovies) {
    SCOPED_TRACE(movie.name);
    const std::string real = makeFixture(movie.name, movie.ffmpegArguments);
    const std::string claiming =
        makeFixtureFile("long_" + movie.name, [&] { return matroskaWithDuration(readFile(real), kClaimedTicks); });

    HelperReply probed = helper.request(requestLine({{"op", "probe"}, {"path", claiming}}));
    ASSERT_EQ(probed.header["ok"], true) << probed.line;
    EXPECT_EQ(probed.header["duration"], kClaimedTicks / 1000) << "probe reports what the container says";

    // The legitimate file and the claiming one give the same movie.
    for (const auto& [kind, source] : {std::pair{"real", real}, std::pair{"claiming", claiming}}) {
      SCOPED_TRACE(kind);
      const std::string resolved = dir / (std::string(kind) + "_" + movie.name + ".mov");
      HelperReply reply = helper.request(
          requestLine({{"op", "resolve-source"}, {"path", source}, {"output", resolved}, {"constantFrames", true}}));
      ASSERT_EQ(reply.header["frames"], movie.frames) << reply.line;
      const json streams = streamsOf(resolved);
      ASSERT_EQ(streams.size(), movie.soundSeconds > 0 ? 2u : 1u);
      EXPECT_EQ(streams[0]["nb_read_frames"], std::to_string(movie.frames));
      if (movie.soundSeconds > 0) {
        EXPECT_NEAR(number(streams[1]["duration"]), movie.soundSeconds, 1e-6);
      }
    }

    // A source encode of the frames the claimed duration implies.
    const std::string encoded = dir / ("encoded_" + movie.name + ".mov");
    json encode = {{"op", "encode"}, {"source", claiming}, {"output", encoded}, {"codec", "prores422"},
                   {"width", 32},    {"height", 32},       {"fps", 25},         {"sourceFrames", 250000000}};
    if (movie.soundSeconds > 0) encode["audio"] = claiming;
    HelperReply reply = helper.request(requestLine(encode));
    ASSERT_EQ(reply.header["frames"], movie.frames) << reply.line;
    EXPECT_EQ(streamsOf(encoded)[0]["nb_read_frames"], std::to_string(movie.frames));
  }
  EXPECT_EQ(helper.finish(), 0);
  EXPECT_EQ(helper.errors(), "");
}

} // namespace
