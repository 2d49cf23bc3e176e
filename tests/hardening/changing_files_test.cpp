// Files that change between two requests: the helper keeps movies open by
// path for "frame" (and for source-mode encodes), so the file it holds may no
// longer be the one at that path. Each later request answers for what the
// path names now.

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <semaphore>

#include "platform/reading/asset.h"
#include "platform/writing/exporter.h"
#include "support/fixtures.h"
#include "support/helper_process.h"

namespace {

namespace fs = std::filesystem;
using nlohmann::json;

// 64 × 48, one second, a key frame every 5 frames and the index at the front,
// so that its first half still holds frames to show.
std::string pattern() {
  return makeFixture("change_pattern.mp4", "-f lavfi -i testsrc2=s=64x48:r=25:d=1 -c:v libx264 -g 5 "
                                           "-pix_fmt yuv420p -movflags +faststart");
}

// 32 × 16: tells its frames from the pattern's by their size.
std::string otherMovie() {
  return makeFixture("change_other.mp4", "-f lavfi -i color=red:s=32x16:r=25:d=1 -c:v libx264 -pix_fmt yuv420p");
}

struct Change {
  std::string name;
  void (*apply)(const std::string& path);
  // What "frame" at 0.2 s answers afterwards: a picture of this size, or
  // this error.
  int width = 0, height = 0;
  std::string error; // "%s" stands for the path
};

const Change kChanges[] = {
    // Another movie renamed over it, as an editor's re-render does: the new
    // movie's frames.
    {"replaced by another movie",
     [](const std::string& path) {
       fs::copy_file(otherMovie(), path + ".new");
       fs::rename(path + ".new", path);
     },
     32, 16, ""},
    // Rewritten in place, shorter: opened afresh, the frames still in it.
    {"cut to half in place", [](const std::string& path) { fs::resize_file(path, fs::file_size(path) / 2); }, 64, 48,
     ""},
    // Grown, as a download still being written: opened afresh, the same frames.
    {"grown in place", [](const std::string& path) { std::ofstream(path, std::ios::app) << std::string(4096, '\0'); },
     64, 48, ""},
    // Removed: the open copy is not used any more; the file is missing.
    {"removed", [](const std::string& path) { fs::remove(path); }, 0, 0, "Cannot open %s: No such file or directory"},
    // A folder in its place.
    {"replaced by a folder",
     [](const std::string& path) {
       fs::remove(path);
       fs::create_directory(path);
     },
     0, 0, "Cannot open %s: Is a directory"},
    // Something that is not media: its own error.
    {"replaced by a text file", [](const std::string& path) { std::ofstream(path, std::ios::trunc) << "not a movie\n"; },
     0, 0, "Cannot open %s: Invalid data found when processing input"},
};

std::string withPath(std::string error, const std::string& path) {
  std::size_t at = error.find("%s");
  if (at != std::string::npos) error.replace(at, 2, path);
  return error;
}

TEST(ChangingFiles, EachRequestAnswersForTheFileThePathNamesNow) {
  TempDir dir;
  HelperProcess helper;
  helper.setReplyTimeout(std::chrono::seconds(60));
  int outputs = 0;
  for (const Change& change : kChanges) {
    SCOPED_TRACE(change.name);
    const std::string path = dir / (std::to_string(outputs) + ".mp4");
    fs::copy_file(pattern(), path);
    ASSERT_EQ(helper.request(requestLine({{"op", "frame"}, {"path", path}, {"time", 0.5}})).line,
              R"({"bytes":12288,"h":48,"ok":true,"w":64})");

    change.apply(path);
    HelperReply frame = helper.request(requestLine({{"op", "frame"}, {"path", path}, {"time", 0.2}}));
    if (change.error.empty()) {
      EXPECT_EQ(frame.header["ok"], true) << frame.line;
      EXPECT_EQ(frame.header["w"], change.width) << frame.line;
      EXPECT_EQ(frame.header["h"], change.height) << frame.line;
    } else {
      EXPECT_EQ(frame.header["error"], withPath(change.error, path)) << frame.line;
    }
    // The other requests that read the path, each with one reply of its own.
    const json others[] = {
        {{"op", "frame"}, {"path", path}, {"time", 0}},
        {{"op", "probe"}, {"path", path}},
        {{"op", "encode"}, {"source", path}, {"sourceFrames", 2}, {"width", 32}, {"height", 16}, {"codec", "h264"},
         {"output", dir / ("out" + std::to_string(++outputs) + ".mp4")}},
        {{"op", "resolve-source"}, {"path", path}, {"output", dir / ("out" + std::to_string(++outputs) + ".mov")},
         {"constantFrames", true}},
    };
    for (const json& request : others) {
      HelperReply reply = helper.request(requestLine(request));
      EXPECT_EQ(reply.header["ok"], change.error.empty()) << request.dump() << " -> " << reply.line;
    }
  }
  EXPECT_EQ(helper.finish(), 0);
  EXPECT_EQ(helper.errors(), "");
  EXPECT_EQ(helper.rest(), "");
}

// An export reads its source again on its own thread, after the request has
// looked at it: a file without video that took the movie's place by then fails
// the export instead of being read as if it had a video track.
TEST(ChangingFiles, AnExportWhoseSourceLostItsVideoFails) {
  TempDir dir;
  const std::string path = dir / "source.mov";
  fs::copy_file(pattern(), path);
  MovieAsset asset(path);
  std::unique_ptr<MovieExporter> exporter = MovieExporter::make(asset);
  ASSERT_NE(exporter, nullptr);

  const std::string sound = makeFixture("change_sound.wav", "-f lavfi -i sine=duration=1");
  fs::copy_file(sound, path + ".new");
  fs::rename(path + ".new", path);
  auto done = std::make_shared<std::binary_semaphore>(0);
  exporter->exportAsynchronously(dir / "out.mov", [done] { done->release(); });
  ASSERT_TRUE(done->try_acquire_for(std::chrono::seconds(60)));
  EXPECT_EQ(exporter->status(), MovieExporter::Status::failed);
  EXPECT_EQ(exporter->errorText(), "Cannot export " + path + ": no video track");
  EXPECT_FALSE(pathExists(dir / "out.mov"));
}

} // namespace
