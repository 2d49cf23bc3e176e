#include "platform/writing/encoder_memory.h"

#include <algorithm>

namespace {

constexpr std::int64_t kMegabyte = std::int64_t{1} << 20;

// x264 holds each frame it looks ahead at whole: its planes and the
// half-size copy the look-ahead analyses, about 3 bytes a pixel. Its frame
// threads each add a picture being coded and one reconstructed with
// half-pixel planes, so larger pictures share one frame among the threads in
// slices (at 4K that holds 250 MB less, at no more processor time). The
// budget keeps 1080p at the look-ahead chosen for it (20 frames, 125 MB) and
// a 4K encode under 700 MB (5 frames: with 8, a 60-frame encode of a phone's
// upright 4K movie peaked at 743 MB); at the largest size H.264 allows,
// 8192 × 4352, one frame ahead and one B-frame hold 1.4 GB in all.
constexpr int kX264Lookahead = 20;
constexpr int kX264BFrames = 3; // the veryfast preset's
constexpr std::int64_t kX264AheadBytes = 130 * kMegabyte;
constexpr std::int64_t kX264AheadBytesPerPixel = 3;

// x265 holds about 55 bytes a pixel whatever it is told (its per-block
// analysis data), and each frame ahead about 5 more; turning the look-ahead
// and B-frames on at all costs another 20 a pixel. The budget keeps 1080p at
// the veryfast preset's look-ahead (15 frames, 4 B-frames) and 4K at 5 frames
// ahead; from 6K on the look-ahead is off, which is what lets the largest
// picture HEVC's levels allow, 8192 × 4352, fit too: from rendered frames
// the whole helper peaks there at about 2 GB.
constexpr int kX265Lookahead = 15;
constexpr int kX265BFrames = 4;
constexpr std::int64_t kX265AheadBytes = 200 * kMegabyte;
constexpr std::int64_t kX265AheadBytesPerPixel = 5;

// The largest frame any level of H.264 (6.2: 139264 macroblocks) or HEVC
// (6.2: 35651584 luma samples) allows; both come to 8192 × 4352.
constexpr std::int64_t kLargestLevelArea = std::int64_t{139264} * 256;

// prores_ks frame threads each hold a frame and a packet buffer of up to
// about its size. They are used while that fits in the budget for at least
// two (4K, also in 4:4:4 with alpha); above, the threads share one frame in
// slices.
constexpr std::int64_t kProResThreadBytes = 384 * kMegabyte;

// How many whole frames of bytesPerPixel fit in budget.
std::int64_t framesWithin(std::int64_t budget, std::int64_t bytesPerPixel, std::int64_t area) {
  return budget / (bytesPerPixel * std::max<std::int64_t>(area, 1));
}

EncoderMemoryPlan x264Plan(std::int64_t area) {
  const std::int64_t ahead = framesWithin(kX264AheadBytes, kX264AheadBytesPerPixel, area);
  EncoderMemoryPlan plan;
  plan.lookahead = static_cast<int>(std::min<std::int64_t>(ahead, kX264Lookahead));
  plan.bFrames = static_cast<int>(std::min<std::int64_t>(ahead, kX264BFrames));
  plan.oneFrameAtATime = ahead < kX264Lookahead;
  return plan;
}

EncoderMemoryPlan x265Plan(std::int64_t area) {
  const std::int64_t ahead = framesWithin(kX265AheadBytes, kX265AheadBytesPerPixel, area);
  EncoderMemoryPlan plan;
  // x265 looks further ahead than its longest run of B-frames.
  if (ahead >= 2) {
    plan.lookahead = static_cast<int>(std::min<std::int64_t>(ahead, kX265Lookahead));
    plan.bFrames = std::min(plan.lookahead - 1, kX265BFrames);
  }
  plan.oneFrameAtATime = ahead < kX265Lookahead;
  return plan;
}

EncoderMemoryPlan proResPlan(std::int64_t area, std::int64_t bytesPerPixel, int cpuCount) {
  const std::int64_t threads = framesWithin(kProResThreadBytes, 2 * bytesPerPixel, area);
  EncoderMemoryPlan plan;
  plan.frameThreads = static_cast<int>(std::min<std::int64_t>(threads, std::max(cpuCount, 1)));
  plan.oneFrameAtATime = plan.frameThreads < 2;
  if (plan.oneFrameAtATime) plan.frameThreads = 0;
  return plan;
}

} // namespace

std::int64_t largestPictureArea(VideoCodec codec) {
  switch (codec) {
  case VideoCodec::h264:
  case VideoCodec::hevc: return kLargestLevelArea;
  case VideoCodec::prores422:
  case VideoCodec::prores4444: return kMaxVideoSide * kMaxVideoSide;
  }
  return 0;
}

EncoderMemoryPlan encoderMemoryPlan(VideoCodec codec, std::int64_t width, std::int64_t height, int cpuCount) {
  const std::int64_t area = width * height;
  switch (codec) {
  case VideoCodec::h264: return x264Plan(area);
  case VideoCodec::hevc: return x265Plan(area);
  case VideoCodec::prores422: return proResPlan(area, 4, cpuCount);   // 4:2:2 10-bit
  case VideoCodec::prores4444: return proResPlan(area, 8, cpuCount);  // 4:4:4 10-bit and alpha
  }
  return {};
}
