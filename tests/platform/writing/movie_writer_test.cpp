// The movie writer directly: what it says it can apply, exclusive creation,
// and its thread outliving or not outliving its owner.

#include <gtest/gtest.h>

#include <chrono>
#include <climits>
#include <fstream>
#include <semaphore>
#include <thread>

#include "platform/process/background.h"
#include "platform/writing/movie_writer.h"
#include "support/fixtures.h"

namespace {

VideoSettings settings(VideoCodec codec, std::int64_t width, std::int64_t height, std::int64_t bitRate = 1000000) {
  VideoSettings s;
  s.codec = codec;
  s.width = width;
  s.height = height;
  s.averageBitRate = bitRate;
  s.frameRate = {25, 1};
  return s;
}

TEST(MovieWriter, AnswersWhetherTheEncoderTakesTheSettings) {
  struct Case {
    VideoSettings settings;
    bool applies;
  };
  const Case cases[] = {
      {settings(VideoCodec::h264, 64, 48), true},
      {settings(VideoCodec::hevc, 64, 48), true},
      {settings(VideoCodec::hevc, 32, 24), true}, // smaller than x265's 32-pixel blocks
      {settings(VideoCodec::hevc, 16, 16), true},
      {settings(VideoCodec::prores422, 63, 47), true}, // ProRes holds odd sizes
      {settings(VideoCodec::prores4444, 1, 1), true},
      {settings(VideoCodec::hevc, 7680, 4320), true}, // 8K UHD and DCI 8K
      {settings(VideoCodec::hevc, 8192, 4320), true},
      {settings(VideoCodec::hevc, 8192, 4354), false}, // beyond the largest picture of HEVC's levels
      {settings(VideoCodec::h264, 63, 48), false}, // 4:2:0 cannot
      {settings(VideoCodec::hevc, 64, 47), false},
      {settings(VideoCodec::h264, 64, 48, 999), false}, // below a kilobit per second
      {settings(VideoCodec::hevc, 64, 48, -1000000), false},
      {settings(VideoCodec::h264, 64, 48, std::int64_t{INT_MAX} * 1000 + 1000), false},
      {settings(VideoCodec::prores422, kMaxVideoSide + 1, 48), false},
      {settings(VideoCodec::h264, 0, 48), false},
  };
  TempDir dir;
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(static_cast<int>(c.settings.codec)) + " " + std::to_string(c.settings.width) + "x" +
                 std::to_string(c.settings.height) + " at " + std::to_string(c.settings.averageBitRate));
    MovieWriter writer(dir / "never.mov", MovieContainer::quickTime);
    EXPECT_EQ(writer.canApply(c.settings), c.applies);
    EXPECT_EQ(writer.addVideoInput(c.settings), c.applies);
  }
  EXPECT_FALSE(pathExists(dir / "never.mov")); // asking touches nothing on disk
}

TEST(MovieWriter, NeverReplacesWhatAppearsBeforeWritingStarts) {
  TempDir dir;
  const std::string path = dir / "raced.mov";
  MovieWriter writer(path, MovieContainer::quickTime);
  ASSERT_TRUE(writer.addVideoInput(settings(VideoCodec::prores422, 64, 48)));
  // The temporary stream closes at the end of this statement, so the text is on disk before
  // startWriting runs. The path was still free when the writer was constructed, which makes
  // startWriting the step that has to notice the file.
  std::ofstream(path) << "the host's own file";
  EXPECT_FALSE(writer.startWriting());
  EXPECT_TRUE(writer.outputExisted());
  EXPECT_EQ(writer.status(), MovieWriter::Status::failed);
  EXPECT_EQ(readFile(path), "the host's own file");
}

// Appends count grey frames at 25 fps.
void appendFrames(MovieWriter& writer, int count) {
  for (int i = 0; i < count; ++i) {
    while (!writer.isVideoReadyForMore()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    PooledPixels pixels = writer.videoBuffer();
    ASSERT_TRUE(pixels);
    // With at most 60 frames the value peaks at 118, so it fits a byte and differs from frame to
    // frame.
    std::fill_n(pixels.data(), pixels.layout().bytes, std::uint8_t(i * 2));
    // At 25 fps a step of 2400 ticks means 60000 ticks per second. Frame 59 starts at 141600 and
    // ends at 144000, the 60 * 2400 later passed to endSession.
    ASSERT_TRUE(writer.appendVideo(std::move(pixels), std::int64_t{i} * 2400));
  }
}

TEST(MovieWriter, FinishesByItselfAfterItsOwnerLetsGo) {
  TempDir dir;
  const std::string path = dir / "late.mp4";
  // The callback shares ownership of the semaphore. If the wait below times out and the test
  // returns, a callback that comes late still releases a live object.
  auto finished = std::make_shared<std::binary_semaphore>(0);
  {
    MovieWriter writer(path, MovieContainer::mpeg4);
    ASSERT_TRUE(writer.addVideoInput(settings(VideoCodec::hevc, 320, 240)));
    ASSERT_TRUE(writer.startWriting());
    appendFrames(writer, 60);
    writer.markVideoFinished();
    writer.endSession(60 * 2400);
    writer.finishWriting([finished] { finished->release(); });
  } // let go while the encoder may still be flushing
  ASSERT_TRUE(finished->try_acquire_for(std::chrono::seconds(60)));
  // The callback may run shortly before the background work has wound up, so its end is polled
  // for, 5000 sleeps of a millisecond at most, instead of being expected at once.
  for (int i = 0; i < 5000 && backgroundWorkRunning(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  EXPECT_FALSE(backgroundWorkRunning());
  // Counting decoded frames proves that the frames still queued when the writer went away reached
  // the file and that the file is readable.
  std::string frames = runCommand("ffprobe -v error -count_frames -select_streams v:0 -show_entries "
                                  "stream=nb_read_frames -of csv=p=0 " + shellQuote(path));
  EXPECT_EQ(frames, "60\n");
}

TEST(MovieWriter, StopsWhenDroppedBeforeFinishingAndLeavesTheFile) {
  TempDir dir;
  const std::string path = dir / "dropped.mov";
  {
    MovieWriter writer(path, MovieContainer::quickTime);
    ASSERT_TRUE(writer.addVideoInput(settings(VideoCodec::prores422, 320, 240)));
    ASSERT_TRUE(writer.startWriting());
    appendFrames(writer, 10);
  }
  // Unlike the test above, this one does not poll: without finishWriting, the background work must
  // have ended by the time the writer's destructor returns.
  EXPECT_FALSE(backgroundWorkRunning());
  EXPECT_TRUE(pathExists(path));
}

TEST(MovieWriter, RefusesFrameTimesThatDoNotIncrease) {
  TempDir dir;
  MovieWriter writer(dir / "times.mov", MovieContainer::quickTime);
  ASSERT_TRUE(writer.addVideoInput(settings(VideoCodec::prores422, 64, 48)));
  ASSERT_TRUE(writer.startWriting());
  ASSERT_TRUE(writer.appendVideo(writer.videoBuffer(), 2400));
  // A time equal to the last one is refused as well as an earlier one, and the refusal puts the
  // whole writer into the failed state.
  EXPECT_FALSE(writer.appendVideo(writer.videoBuffer(), 2400));
  EXPECT_EQ(writer.status(), MovieWriter::Status::failed);
  EXPECT_EQ(writer.errorText(), "Cannot encode video for " + dir / "times.mov" + ": frame times must increase");
}

} // namespace
