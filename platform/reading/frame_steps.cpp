#include "platform/reading/frame_track.h"

#include <algorithm>

extern "C" {
#include <libavutil/mathematics.h>
}

#include "platform/reading/asset.h"

namespace {

// Without an index of key frames, a jump ahead by more than this many seconds
// is taken as far enough to be worth a seek.
constexpr double kForwardSeekSeconds = 5;
// Packets looked at, at most, for a key frame ahead that no index names:
// about 4 s of 60 fps movie with its sound.
constexpr std::size_t kPacketsLookedAhead = 512;
// A key frame no further ahead than this many frames is read on to, not
// sought.
constexpr std::int64_t kFramesReadOn = 2;
// A request within this many frames of the frame shown last is a step or a
// scrub, whose neighbours are asked for next: the frames before it are
// decoded in full, as far as the frame cache can keep them, rather than
// skipped.
constexpr std::int64_t kNearFrames = 16;
// With key frames close together, a step back that must decode decodes this
// many frames before its target too, for the steps back after it: each step
// then costs 1 + 1/8 decodes instead of 2, and the one that decodes for the
// others takes 9.
constexpr std::int64_t kStepBackRunFrames = 8;

} // namespace

// The latest presentation time, in the stream's time base, that counts as at
// or before seconds once they are rounded to ticks of 1/60000 s. A stored time
// is only as exact as the stream's tick, so a frame stored within half a tick
// after the time counts as at it: in a Matroska file (1 ms ticks) at 29.97 fps
// frame i is stored up to 0.5 ms after i / fps, and asking for i / fps must
// still give frame i, not frame i - 1.
std::int64_t FrameSource::Track::targetFor(double seconds) const {
  MediaTime time = mediaTimeFromSeconds(seconds);
  if (time.state == MediaTime::State::positiveInfinity) return kEndOfTime;
  if (time.state != MediaTime::State::valid || time.value <= 0) return origin;
  const AVRational base = stream->time_base;
  std::int64_t offset =
      av_rescale_rnd(time.value, base.den, std::int64_t{kPreferredTimescale} * base.num, AV_ROUND_NEAR_INF);
  return saturatingAdd(origin, offset);
}

std::int64_t FrameSource::Track::ticksOfFrames(std::int64_t count) const {
  std::int64_t ticks;
  return __builtin_mul_overflow(count, frameTicks, &ticks) ? kEndOfTime : ticks;
}

// How far back from a target the frame cache can keep frames of this size.
std::int64_t FrameSource::Track::keptSpan() const {
  const std::size_t bytes = current ? heldBytes(current.get()) : 0;
  if (bytes == 0) return 0;
  return ticksOfFrames(static_cast<std::int64_t>(kFrameCacheBytes / bytes));
}

bool FrameSource::Track::isNear(std::int64_t target) const {
  if (shownPts == kNoTime || target == kEndOfTime) return false;
  const std::int64_t distance = target > shownPts ? target - shownPts : shownPts - target;
  return distance <= ticksOfFrames(kNearFrames);
}

// Ahead of the current frame, a seek pays when a key frame lies between what
// the decoder has read and the target, and further than the next frames it
// reads anyway: decoding from that key frame is never longer, and reading on
// to a key frame just ahead (in intra-only movies every frame is one) keeps
// what was decoded ahead. Index times are decoding times in some containers
// and presentation times in others; both are compared with the read
// position. An index that
// ends before the target (Matroska's cues may name only the first key frame
// of each cluster, and grow as the file is read) says nothing of the key
// frames beyond it: the packets up to the target are looked at instead.
bool FrameSource::Track::isWorthSeekingAhead(std::int64_t target) {
  if (const int entries = avformat_index_get_entries_count(stream); entries > 0) {
    const AVIndexEntry* last = avformat_index_get_entry(stream, entries - 1);
    const std::int64_t readOn = saturatingAdd(readPosition, ticksOfFrames(kFramesReadOn));
    if (last && last->timestamp >= target) {
      int index = av_index_search_timestamp(stream, target, AVSEEK_FLAG_BACKWARD);
      const AVIndexEntry* key = index >= 0 ? avformat_index_get_entry(stream, index) : nullptr;
      return key && key->timestamp > readOn;
    }
    if (last && last->timestamp > readOn) return true;
    if (std::optional<bool> seen = keyFrameBetween(readOn, target)) return *seen;
  }
  std::int64_t far = av_rescale_q(static_cast<std::int64_t>(kForwardSeekSeconds * 1000), {1, 1000}, stream->time_base);
  return target > saturatingAdd(currentPts, far);
}

// Whether the packets still to be read hold a key frame of the track after
// from and at or before target, looked at without decoding them (they stay
// to be decoded); none when too many come first.
std::optional<bool> FrameSource::Track::keyFrameBetween(std::int64_t from, std::int64_t target) {
  for (std::size_t i = 0; i < kPacketsLookedAhead; ++i) {
    const AVPacket* next = asset->peekPacket(i);
    if (!next) return false; // the end of the file
    if (next->stream_index != stream->index) continue;
    const std::int64_t time = next->pts != AV_NOPTS_VALUE ? next->pts : next->dts;
    if (time == AV_NOPTS_VALUE) continue;
    if (time > target) return false;
    if ((next->flags & AV_PKT_FLAG_KEY) && time > from) return true;
  }
  return std::nullopt;
}

// Where a step back in an edited source seeks to. With key frames close
// together (intra-only codecs such as ProRes, where every frame is one), a
// few frames before its target: one seek and one run of decoding then serve
// the next steps back too, instead of a seek and two decodes for each step
// (the frame, and the one after it that tells where it ends). With key
// frames far apart, decoding starts at the key frame before the target in
// any case, and decoding from one further back would only cost more.
std::int64_t FrameSource::Track::stepBackSeekTime(std::int64_t target) const {
  if (avformat_index_get_entries_count(stream) == 0) return target;
  const std::int64_t batch = std::min(keptSpan(), ticksOfFrames(kStepBackRunFrames));
  const std::int64_t from = std::max(origin, saturatingAdd(target, -batch));
  int index = av_index_search_timestamp(stream, from, AVSEEK_FLAG_BACKWARD);
  const AVIndexEntry* key = index >= 0 ? avformat_index_get_entry(stream, index) : nullptr;
  return key && key->timestamp >= saturatingAdd(from, -batch) ? from : target;
}
