#pragma once
// How much of its own an encoder may hold, by picture size. x264 and x265
// keep whole pictures for their look-ahead and their B-frames, and every
// frame thread (of x264, x265 or prores_ks) adds pictures of its own. The
// settings chosen at 1080p hold a few hundred megabytes; at 4K they would
// hold over a gigabyte, at 8K several. Pictures larger than 1080p-class
// sizes get fewer frames ahead (what fits in a budget per codec) and threads
// that share one frame in slices; pictures beyond the largest the codec's
// levels allow are refused. Only platform/ sources include this.

#include <cstdint>

#include "platform/writing/encoder_settings.h"

struct EncoderMemoryPlan {
  // x264, x265: the rate-control look-ahead and the longest run of
  // B-frames, in frames.
  int lookahead = 0;
  int bFrames = 0;
  // Threads work on slices of one frame (x264, prores_ks) or on rows of one
  // frame (x265), instead of on frames of their own.
  bool oneFrameAtATime = false;
  // prores_ks with frame threads: how many; 0 with oneFrameAtATime.
  int frameThreads = 0;
};

// The largest picture, in pixels, that codec takes: for H.264 and HEVC the
// largest any level of the standard allows.
std::int64_t largestPictureArea(VideoCodec codec);

// What an encoder of codec may hold for width × height pictures on a machine
// of cpuCount processors.
EncoderMemoryPlan encoderMemoryPlan(VideoCodec codec, std::int64_t width, std::int64_t height, int cpuCount);
