#pragma once
// The inside of a frame source (platform/reading/frame_source.h): the track it
// has opened, with its decoder, the frames decoded ahead and its shelf of the
// frame cache. Its work is spread by idea: opening, decoding and seeking
// (frame_track.cpp), where a request decodes from and what it keeps for steps
// back (frame_steps.cpp), and a decoded frame made into a picture
// (frame_picture.cpp). Only those and frame_source.cpp include this.

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <limits>
#include <memory>
#include <optional>
#include <set>
#include <span>
#include <string>

extern "C" {
#include <libavformat/avformat.h>
}

#include "platform/av_ptr.h"
#include "platform/colour/colour_space.h"
#include "platform/files/input.h"
#include "platform/pictures/picture_frame.h"
#include "platform/reading/asset.h"
#include "platform/reading/decoder_threads.h"
#include "platform/reading/frame_cache.h"
#include "platform/reading/frame_source.h"

constexpr std::int64_t kNoTime = std::numeric_limits<std::int64_t>::min();
constexpr std::int64_t kEndOfTime = std::numeric_limits<std::int64_t>::max();
// Frames decoded ahead of the one shown last: the next one, and the one after
// it, which tells where the next one ends.
constexpr std::size_t kFramesAhead = 2;

// a + b, held within the times a track can have.
inline std::int64_t saturatingAdd(std::int64_t a, std::int64_t b) {
  std::int64_t sum;
  if (__builtin_add_overflow(a, b, &sum)) return b > 0 ? kEndOfTime : kNoTime + 1;
  return sum;
}

// Throws PlatformError "Cannot read a frame of <path>: <reason>".
[[noreturn]] void refuseTrack(const std::string& path, const std::string& reason);

struct FrameSource::Track {
  std::string path;
  std::optional<std::span<const std::uint8_t>> memory; // the movie itself when it is in memory
  Counters& counters;
  // The movie opened, with what was learnt of its tracks; its packets are
  // read through it.
  std::unique_ptr<MovieAsset> asset;
  AVFormatContext* format = nullptr;
  AVStream* stream = nullptr;
  av::CodecContextPtr decoder;
  DecoderThreads decoderThreads;
  // The decoder was let go while the source stood idle: the next decoding
  // starts from a seek, with a new one.
  bool decoderReleased = false;
  av::PacketPtr packet;
  bool demuxEnded = false;
  bool decoderEnded = false;
  std::int64_t previousPts = kNoTime;
  // The latest time (presentation or decoding) of a packet handed to the
  // decoder: a key frame at or before it is already behind the decoder.
  std::int64_t readPosition = kNoTime;
  // The earliest time (presentation or decoding) of any packet read so far.
  std::int64_t earliestPacketTime = kEndOfTime;
  // The latest presentation time of a packet handed to the decoder since the
  // last seek, and the time being decoded toward (none when no frame is
  // being looked for): see skipsUnseenFrame.
  std::int64_t latestPts = kNoTime;
  std::int64_t seeking = kNoTime;
  // Frames from this time on are decoded in full and go on the shelf.
  std::int64_t keepFrom = kEndOfTime;
  // Whether the frames the caller is shown (and those decoded ahead of
  // them) are kept on the shelf, for the steps back that may follow; not
  // for a caller that takes each frame once (an encode).
  bool keepsShown = true;

  int width = 0, height = 0; // as displayed
  Orientation orientation;
  int fallbackMatrix = AVCOL_SPC_BT470BG;
  std::int64_t origin = 0; // presentation time of the first frame, stream time base
  // How long a frame lasts, in the stream's time base: from the stream's
  // rate at first, then from the last two frames decoded one after the other.
  std::int64_t frameTicks = 1;

  struct Decoded {
    std::shared_ptr<const AVFrame> frame; // null: the end of the track
    std::int64_t pts = kNoTime;
  };
  // The frame the decoder stands at (the last one taken from it for a
  // request), and those decoded after it, not taken yet, in order.
  std::shared_ptr<const AVFrame> current;
  std::int64_t currentPts = kNoTime;
  std::deque<Decoded> queued;

  // Since the last seek: the presentation times of packets sent whose frames
  // have not come out yet, the frame that came out last, whether its time
  // was a packet's, and whether every packet sent had a time. A frame whose
  // next one comes out with no packet time left between the two is followed
  // by exactly that frame: then, and only then, both times are known for the
  // shelf.
  std::multiset<std::int64_t> unseen;
  Decoded lastOut;
  bool lastOutTimed = false;
  bool packetsTimed = true;
  // Whether the source is being edited: asked for a frame a little before
  // the one it showed last, as a step back or a scrub asks.
  bool edited = false;
  FrameShelf shelf;

  // The frame shown last, and its HDR description; the caller's alone (see
  // FrameSource::mutex_). Encoders send the light level messages with key
  // frames only, and FFmpeg attaches them to those frames alone: the frames
  // between keep what the last one said, so that their tone mapping does
  // not change from frame to frame.
  std::int64_t shownPts = kNoTime;
  std::optional<HdrColour> hdr;
  // The HDR description the kept drawing was made with.
  std::optional<HdrColour> drawnHdr;

  Track(std::string p, std::optional<std::span<const std::uint8_t>> m, Counters& c)
      : path(std::move(p)), memory(m), counters(c) {}

  void open(std::unique_ptr<MovieAsset> adopted, double firstSeconds);
  void readIndex();
  void openDecoder(const DecoderThreads& threads);
  void releaseDecoder();
  void useDecoderFor(std::int64_t target);
  std::optional<std::int64_t> originFromPackets();
  bool skipsUnseenFrame(const AVPacket* sent) const;
  Decoded decodeNext();
  void noteOutput(const Decoded& out, bool timed);
  void noteEnd();
  std::int64_t targetFor(double seconds) const;
  std::int64_t ticksOfFrames(std::int64_t count) const;
  std::int64_t keptSpan() const;
  bool isNear(std::int64_t target) const;
  bool isWorthSeekingAhead(std::int64_t target);
  std::optional<bool> keyFrameBetween(std::int64_t from, std::int64_t target);
  std::int64_t stepBackSeekTime(std::int64_t target) const;
  void restart(std::int64_t seekTo, std::int64_t target);
  void seekBefore(std::int64_t target);
  void advanceTo(std::int64_t target);
  void takeQueuedUpTo(std::int64_t target);
  void decodeAhead(const std::atomic<bool>& stop);
  Picture show(const std::shared_ptr<const AVFrame>& frame, std::int64_t pts);
  std::optional<HdrColour> hdrOf(const AVFrame* frame);
  bool isPastEndOf(const AVFrame* frame, std::int64_t pts, std::int64_t target) const;
  bool isPastLastFrame(std::int64_t target) const;
};
