// Inputs that once made the helper fail, found by the fuzz targets
// (tests/fuzz) or made by hand, kept in tests/fuzz/regressions (they seed the
// fuzz targets too) and replayed through the built helper: each request gets
// exactly one well-formed reply, and the helper then exits with status 0
// having written nothing to standard error.
//
// media-*: a media file, given every request the media target makes of it.

#include <algorithm>
#include <filesystem>
#include <gtest/gtest.h>

#include "support/fixtures.h"
#include "support/helper_process.h"
#include "support/reply_checks.h"

namespace {

namespace fs = std::filesystem;

std::vector<fs::path> regressions(const std::string& prefix) {
  std::vector<fs::path> found;
  for (const fs::directory_entry& entry : fs::directory_iterator(QNM_FUZZ_REGRESSIONS))
    if (entry.path().filename().string().starts_with(prefix)) found.push_back(entry.path());
  std::sort(found.begin(), found.end());
  return found;
}

// The requests the media target makes of a file: probe, frames forward, past
// the end and back, the still, its sound as WAVE, a small source encode.
std::vector<nlohmann::json> mediaRequests(const TempDir& dir) {
  const std::string media = dir / "media";
  std::vector<nlohmann::json> requests = {{{"op", "probe"}, {"path", media}}};
  for (double seconds : {0.0, 0.04, 1e6, 0.5}) requests.push_back({{"op", "frame"}, {"path", media}, {"time", seconds}});
  requests.push_back({{"op", "image"}, {"path", media}});
  requests.push_back({{"op", "audio"}, {"path", media}, {"output", dir / "sound.wav"}});
  requests.push_back({{"op", "encode"},
                      {"source", media},
                      {"sourceFrames", 3},
                      {"width", 32},
                      {"height", 32},
                      {"fps", 25},
                      {"codec", "prores422"},
                      {"output", dir / "movie.mov"}});
  return requests;
}

// Sends each line, reads one reply for each, and checks how the helper ends.
void replay(const std::vector<std::string>& lines, const TempDir& dir) {
  HelperProcess helper(dir.path());
  for (const std::string& line : lines) {
    SCOPED_TRACE(line);
    helper.sendLine(line);
    HelperReply reply;
    ASSERT_NO_THROW(reply = helper.read());
    expectWellFormed(reply);
  }
  EXPECT_EQ(helper.finish(), 0);
  EXPECT_EQ(helper.rest(), "") << "more replies than requests";
  EXPECT_EQ(helper.errors(), "");
}

TEST(FuzzRegressions, MediaFilesGetOneReplyPerRequest) {
  const std::vector<fs::path> files = regressions("media-");
  ASSERT_FALSE(files.empty()) << "no media- files in " << QNM_FUZZ_REGRESSIONS;
  for (const fs::path& file : files) {
    SCOPED_TRACE(file.filename().string());
    TempDir dir;
    fs::copy_file(file, dir / "media");
    std::vector<std::string> lines;
    for (const nlohmann::json& request : mediaRequests(dir)) lines.push_back(requestLine(request));
    replay(lines, dir);
  }
}

} // namespace
