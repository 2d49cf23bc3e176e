// The exporter directly: an export that outlives its owner finishes by
// itself, and the process ends cleanly at end of input while one still runs.

#include <gtest/gtest.h>

#include <chrono>
#include <semaphore>
#include <thread>

#include "platform/process/background.h"
#include "platform/process/process.h"
#include "platform/reading/asset.h"
#include "platform/writing/exporter.h"
#include "support/fixtures.h"

namespace {

std::string source() {
  return makeFixture("exp_source.mp4", "-f lavfi -i testsrc2=s=640x360:r=25:d=4 -f lavfi -i sine=d=4 "
                                       "-c:v libx264 -pix_fmt yuv420p -c:a aac");
}

TEST(MovieExporter, FinishesByItselfAfterItsOwnerLetsGo) {
  TempDir dir;
  const std::string output = dir / "late.mov";
  auto finished = std::make_shared<std::binary_semaphore>(0);
  {
    std::unique_ptr<MovieExporter> exporter = MovieExporter::make(MovieAsset(source()));
    ASSERT_NE(exporter, nullptr);
    exporter->exportAsynchronously(output, [finished] { finished->release(); });
  } // let go at once: the export runs on
  ASSERT_TRUE(finished->try_acquire_for(std::chrono::seconds(60)));
  for (int i = 0; i < 5000 && backgroundWorkRunning(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  EXPECT_FALSE(backgroundWorkRunning());
  EXPECT_EQ(runCommand("ffprobe -v error -count_frames -select_streams v:0 -show_entries stream=nb_read_frames "
                       "-of csv=p=0 " + shellQuote(output)),
            "100\n");
}

TEST(MovieExporter, HasNoExportForASourceWithoutVideo) {
  const std::string sound = makeFixture("exp_sound.m4a", "-f lavfi -i sine=d=1 -c:a aac");
  EXPECT_EQ(MovieExporter::make(MovieAsset(sound)), nullptr);
  EXPECT_EQ(MovieExporter::make(MovieAsset("/nonexistent/clip.mov")), nullptr);
}

// What the helper does at end of input: it ends with status 0 while an
// export it gave up waiting for still runs, without tearing down what that
// export uses.
TEST(Process, EndsWithStatusZeroWhileAnExportStillRuns) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  TempDir dir;
  const std::string input = source();
  const std::string output = dir / "unfinished.mov";
  EXPECT_EXIT(
      {
        std::unique_ptr<MovieExporter> exporter = MovieExporter::make(MovieAsset(input));
        exporter->exportAsynchronously(output, nullptr);
        exporter.reset();
        endProcess();
      },
      ::testing::ExitedWithCode(0), "");
}

} // namespace
