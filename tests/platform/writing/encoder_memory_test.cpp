// What encoders may hold by picture size: 1080p keeps the settings chosen for
// speed and quality, larger pictures hold fewer frames ahead, and the largest
// each codec takes is worked one frame at a time.

#include <gtest/gtest.h>

#include "platform/writing/encoder_memory.h"

namespace {

TEST(EncoderMemory, Keeps1080pAsChosenAndShrinksWhatLargerPicturesHold) {
  const EncoderMemoryPlan x264 = encoderMemoryPlan(VideoCodec::h264, 1920, 1080, 2);
  EXPECT_EQ(x264.lookahead, 20);
  EXPECT_EQ(x264.bFrames, 3);
  EXPECT_FALSE(x264.oneFrameAtATime);
  const EncoderMemoryPlan x265 = encoderMemoryPlan(VideoCodec::hevc, 1920, 1080, 2);
  EXPECT_EQ(x265.lookahead, 15);
  EXPECT_EQ(x265.bFrames, 4);
  EXPECT_FALSE(x265.oneFrameAtATime);
  EXPECT_EQ(encoderMemoryPlan(VideoCodec::prores422, 1920, 1080, 8).frameThreads, 8);

  const struct {
    VideoCodec codec;
    std::int64_t width, height;
  } largest[] = {{VideoCodec::h264, 8192, 4352},
                 {VideoCodec::hevc, 8192, 4352},
                 {VideoCodec::prores422, 8192, 8192},
                 {VideoCodec::prores4444, 8192, 8192}};
  for (const auto& c : largest) {
    SCOPED_TRACE(static_cast<int>(c.codec));
    EXPECT_EQ(largestPictureArea(c.codec), c.width * c.height);
    const EncoderMemoryPlan plan = encoderMemoryPlan(c.codec, c.width, c.height, 64);
    EXPECT_TRUE(plan.oneFrameAtATime);
    EXPECT_EQ(plan.frameThreads, 0);
    EXPECT_LE(plan.lookahead, 1);
    // x265 must look further ahead than its B-frames run, or not at all.
    if (c.codec == VideoCodec::hevc) {
      EXPECT_TRUE(plan.lookahead == 0 ? plan.bFrames == 0 : plan.bFrames < plan.lookahead);
    }
  }
  // At 4K x264 and x265 still look ahead, less far.
  for (VideoCodec codec : {VideoCodec::h264, VideoCodec::hevc}) {
    const EncoderMemoryPlan plan = encoderMemoryPlan(codec, 3840, 2160, 2);
    EXPECT_GT(plan.lookahead, plan.bFrames);
    EXPECT_LT(plan.lookahead, encoderMemoryPlan(codec, 1920, 1080, 2).lookahead);
  }
}

} // namespace
