// "frame" and "image" through the built helper, and the cache of frame
// sources behind "frame".

#include <gtest/gtest.h>

#include <algorithm>
#include <stdexcept>

#include "channel/failure.h"
#include "inspect/frame.h"
#include "inspect/native_image.h"
#include "platform/error.h"
#include "platform/reading/frame_cache.h"
#include "support/helper_process.h"
#include "support/media_oracle.h"

namespace {

// Runs frame and image requests against a helper process, then calls nativeImage and frame in this
// process to watch the cache that keeps one entry per movie path. Pixels are compared with
// ffmpeg's own decode of the same files. The cache is shared by the tests of this process, so each
// GeneratorCache test first calls settleCache to reach a known single entry and counts paths from
// there. The clip made here is coded losslessly and brightens by four luma levels per frame, so a
// reply that is one frame off shows in the bytes.
std::string greyClip() {
  return makeFixture("grey_h264.mp4", "-f lavfi -i color=black:s=64x48:r=25:d=2 -vf "
                                      "\"geq=lum='16+4*N':cb=128:cr=128\" -c:v libx264 -qp 0 -bf 3 -g 12 "
                                      "-pix_fmt yuv420p");
}

TEST(FrameRequest, ReturnsTheExactFrameAsRgba) {
  std::string clip = greyClip();
  RgbaFrames oracle = ffmpegFrames(clip, 64, 48);
  ASSERT_EQ(oracle.frames.size(), 50u);
  struct Case {
    nlohmann::json time;
    std::size_t frame;
  };
  // A time picks the last frame that starts at or before it: 0.119 s × 25 is 2.975, so frame 2,
  // and 1.5 s gives 37.5, so frame 37. Times outside the clip clamp to frame 0 or 49. JSON true
  // counts as 1 s, hence frame 25, while strings and null count as 0.
  const Case cases[] = {
      {0, 0},     {0.12, 3},   {0.119, 2}, {-2.5, 0}, {99, 49}, {"3", 0},     {true, 25},
      {1.5, 37},  {0.2, 5},    {nullptr, 0}, {1.96, 49}, {1.9599, 48}, {false, 0},
  };
  HelperProcess helper;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.time.dump());
    HelperReply reply = helper.request(requestLine({{"op", "frame"}, {"path", clip}, {"time", c.time}}));
    // Four bytes a pixel: 64 × 48 × 4 is 12288.
    EXPECT_EQ(reply.line, R"({"bytes":12288,"h":48,"ok":true,"w":64})");
    ASSERT_EQ(reply.payload.size(), 12288u);
    EXPECT_EQ(std::string(reply.payload.begin(), reply.payload.end()), oracle.frames[c.frame]);
  }
  EXPECT_EQ(helper.finish(), 0);
  EXPECT_EQ(helper.errors(), "");
}

TEST(FrameRequest, AnswersImagesAndFailures) {
  std::string png = makeFixture("still_grey.png", "-f lavfi -i testsrc2=s=64x48:d=0.2 -frames:v 1 -pix_fmt gray");
  std::string one = makeFixture("one_pixel.png", "-f lavfi -i color=c=0x336699:s=2x2 -frames:v 1 -vf format=rgb24,crop=1:1:0:0");
  std::string clip = greyClip();
  HelperProcess helper;

  // The time of 99 has no effect on an image request.
  HelperReply image = helper.request(requestLine({{"op", "image"}, {"path", png}, {"time", 99}}));
  EXPECT_EQ(image.line, R"({"bytes":12288,"h":48,"ok":true,"w":64})");
  RgbaFrames oracle = ffmpegFrames(png, 64, 48);
  EXPECT_EQ(std::string(image.payload.begin(), image.payload.end()), oracle.frames.at(0));

  HelperReply pixel = helper.request(requestLine({{"op", "image"}, {"path", one}}));
  EXPECT_EQ(pixel.line, R"({"bytes":4,"h":1,"ok":true,"w":1})");
  EXPECT_EQ(std::string(pixel.payload.begin(), pixel.payload.end()), ffmpegFrames(one, 1, 1).frames.at(0));

  // An empty expected text means that the reply line is not compared; the request must still be
  // answered and leave the helper able to finish with 0.
  const std::pair<nlohmann::json, std::string> failures[] = {
      {{{"op", "image"}, {"path", clip}}, R"x({"bytes":0,"error":"message(\"ImageIO cannot decode this still\")","ok":false})x"},
      {{{"op", "image"}, {"path", "/nonexistent/a.png"}},
       R"x({"bytes":0,"error":"message(\"ImageIO cannot decode this still\")","ok":false})x"},
      {{{"op", "frame"}, {"path", "/nonexistent/a.mov"}},
       R"x({"bytes":0,"error":"Cannot open \/nonexistent\/a.mov: No such file or directory","ok":false})x"},
      {{{"op", "frame"}, {"path", png}, {"time", 1}}, ""}, // a still picture is a one-frame movie
  };
  for (const auto& [request, expected] : failures) {
    SCOPED_TRACE(request.dump());
    HelperReply reply = helper.request(requestLine(request));
    if (!expected.empty()) {
      EXPECT_EQ(reply.line, expected);
    }
  }
  EXPECT_EQ(helper.finish(), 0);
  EXPECT_EQ(helper.errors(), "");
}

void askFrame(const std::string& path) {
  try {
    nativeImage(path, 0, false);
  } catch (const PlatformError&) {
    // missing files: their entries stay all the same
  }
}

// Fills the cache with fresh missing paths until an emptying is seen, so
// that the cache holds exactly one known entry whatever ran before.
std::string settleCache(const TempDir& dir) {
  // Twelve rounds are enough from any filling: an empty cache matches on the first path, and one
  // that holds a single entry takes eight more paths and empties on the ninth.
  for (int i = 0; i < 12; ++i) {
    std::string path = dir / ("settle" + std::to_string(i) + ".mov");
    askFrame(path);
    if (generatorKeys() == std::vector<std::string>{path}) return path;
  }
  throw std::runtime_error("the cache never emptied");
}

TEST(GeneratorCache, HoldsNinePathsAndEmptiesWholeOnTheTenth) {
  TempDir dir;
  std::string first = settleCache(dir);
  std::vector<std::string> expected = {first};
  // Eight paths join the settled one, which makes nine, the most the cache holds.
  for (int i = 2; i <= 9; ++i) {
    std::string path = dir / ("clip" + std::to_string(i) + ".mov");
    askFrame(path);
    expected.push_back(path);
  }
  // The settled path sorts after the clip names, so the list is sorted to match the order of
  // generatorKeys.
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(generatorKeys(), expected);

  // The tenth path drops all nine entries and then stays as the only one.
  askFrame(dir / "clip10.mov");
  EXPECT_EQ(generatorKeys(), std::vector<std::string>{dir / "clip10.mov"});
  askFrame(dir / "clip11.mov");
  askFrame(dir / "clip11.mov");
  EXPECT_EQ(generatorKeys(), (std::vector<std::string>{dir / "clip10.mov", dir / "clip11.mov"}));
  // A failed path keeps its entry, and each request tries the file again.
  EXPECT_EQ(generatorCounters(dir / "clip11.mov")->opens, 2);
}

// Frames kept for stepping back, and the drawing kept for a repeat, belong
// to their movie's entry: emptying the cache on a tenth path lets them go.
TEST(GeneratorCache, LetsKeptFramesGoWithTheirSources) {
  TempDir dir;
  settleCache(dir);
  const std::string clip = greyClip();
  for (int i : {30, 29, 28, 28}) frame(clip, i / 25.0, false);
  EXPECT_GT(frameCacheBytes(), 0u);
  // The settled path and the clip are two entries, so seven of these fill the cache, the eighth
  // empties it and the ninth joins the eighth. Missing files hold no frames, which is why the byte
  // count must drop to exactly zero.
  for (int i = 0; i < 9; ++i) askFrame(dir / ("other" + std::to_string(i) + ".mov"));
  const std::vector<std::string> keys = generatorKeys();
  EXPECT_EQ(std::count(keys.begin(), keys.end(), clip), 0);
  EXPECT_EQ(frameCacheBytes(), 0u);
}

TEST(GeneratorCache, KeysByPathTextAndReusesTheSource) {
  TempDir dir;
  settleCache(dir);
  std::string clip = greyClip();
  std::string dotted = std::filesystem::path(clip).parent_path().string() + "/./" +
                       std::filesystem::path(clip).filename().string();
  nativeImage(clip, 0.2, false);
  nativeImage(clip, 0.3, false); // no key frame in between: decoded forward
  nativeImage(dotted, 0.2, false);
  EXPECT_THROW(nativeImage(clip, 0.5, true), MediaFailure); // still requests leave the cache alone
  std::vector<std::string> keys = generatorKeys();
  EXPECT_EQ(std::count(keys.begin(), keys.end(), clip), 1);
  EXPECT_EQ(std::count(keys.begin(), keys.end(), dotted), 1);
  // The settled path, the clip and its dotted spelling: two spellings of one file are two entries
  // with a source each.
  EXPECT_EQ(keys.size(), 3u);
  FrameSource::Counters counters = *generatorCounters(clip);
  EXPECT_EQ(counters.opens, 1);
  // Times 0.2 and 0.3 are frames 5 and 7, both in the first group of 12, so the second request
  // needs no seek.
  EXPECT_EQ(counters.seeks, 0);

  std::string missing = dir / "gone.mov";
  try {
    // A NaN time does not hide the open error, and the failed path still gets its entry.
    nativeImage(missing, std::nan(""), false);
    FAIL() << "no error";
  } catch (const PlatformError& error) {
    EXPECT_EQ(std::string(error.what()), "Cannot open " + missing + ": No such file or directory");
  }
  EXPECT_TRUE(generatorCounters(missing).has_value());
}

} // namespace
