#include "platform/reading/frame_source.h"

#include <algorithm>
#include <cmath>
#include <deque>
#include <limits>
#include <optional>
#include <set>
#include <string_view>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/mathematics.h>
}

#include "platform/av_ptr.h"
#include "platform/error.h"
#include "platform/files/input.h"
#include "platform/pictures/hdr.h"
#include "platform/pictures/picture_frame.h"
#include "platform/process/muted_stderr.h"
#include "platform/reading/asset.h"
#include "platform/reading/frame_buffers.h"
#include "platform/reading/frame_cache.h"

namespace {

constexpr std::int64_t kNoTime = std::numeric_limits<std::int64_t>::min();
constexpr std::int64_t kEndOfTime = std::numeric_limits<std::int64_t>::max();
// Without an index of key frames, a jump ahead by more than this many seconds
// is taken as far enough to be worth a seek.
constexpr double kForwardSeekSeconds = 5;
// A seek that lands past its target is retried this much earlier, doubling.
constexpr double kFirstBackoffSeconds = 1;
// Frames decoded ahead of the one shown last: the next one, and the one after
// it, which tells where the next one ends.
constexpr std::size_t kFramesAhead = 2;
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

[[noreturn]] void refuseTrack(const std::string& path, const std::string& reason) {
  throw PlatformError("Cannot read a frame of " + path + ": " + reason);
}

Orientation orientationOf(const AffineTransform& t) {
  Orientation o;
  o.swapAxes = std::abs(t.b) > std::abs(t.a);
  o.flipX = o.swapAxes ? t.b < 0 : t.a < 0;
  o.flipY = o.swapAxes ? t.c < 0 : t.d < 0;
  return o;
}

std::int64_t saturatingAdd(std::int64_t a, std::int64_t b) {
  std::int64_t sum;
  if (__builtin_add_overflow(a, b, &sum)) return b > 0 ? kEndOfTime : kNoTime + 1;
  return sum;
}

// FFmpeg's own VP9 decoder drops the alpha plane that WebM carries beside
// the picture (the track's alpha_mode flag, alpha in block additions); the
// libvpx-based one reads it, so transparent overlays stay transparent.
const AVCodec* decoderFor(const AVStream* stream) {
  const AVCodecParameters* parameters = stream->codecpar;
  if (parameters->codec_id == AV_CODEC_ID_VP9) {
    const AVDictionaryEntry* alpha = av_dict_get(stream->metadata, "alpha_mode", nullptr, 0);
    if (alpha && std::string_view(alpha->value) == "1")
      if (const AVCodec* withAlpha = avcodec_find_decoder_by_name("libvpx-vp9")) return withAlpha;
  }
  return avcodec_find_decoder(parameters->codec_id);
}

// FFmpeg 5.1's WebP decoder can fail after it has already produced its
// picture (a broken chunk behind the image data, alpha that does not decode).
// Under frame threads that failure reaches libavcodec as a picture without
// pixels, and libavcodec aborts the process on it; decoded on the calling
// thread, the packet just fails. A WebP stream is one picture, so frame
// threads gain nothing there.
int threadTypesFor(AVCodecID codec) {
  return codec == AV_CODEC_ID_WEBP ? FF_THREAD_SLICE : FF_THREAD_FRAME | FF_THREAD_SLICE;
}

} // namespace

struct FrameSource::Track {
  std::string path;
  std::optional<std::span<const std::uint8_t>> memory; // the movie itself when it is in memory
  Counters& counters;
  std::unique_ptr<InputFile> input;
  AVStream* stream = nullptr;
  av::CodecContextPtr decoder;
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

  void open();
  bool skipsUnseenFrame(const AVPacket* sent) const;
  Decoded decodeNext();
  void noteOutput(const Decoded& out, bool timed);
  void noteEnd();
  std::int64_t targetFor(double seconds) const;
  std::int64_t ticksOfFrames(std::int64_t count) const;
  std::int64_t keptSpan() const;
  bool isNear(std::int64_t target) const;
  bool isWorthSeekingAhead(std::int64_t target) const;
  std::int64_t stepBackSeekTime(std::int64_t target) const;
  void restart(std::int64_t seekTo);
  void seekBefore(std::int64_t target);
  void advanceTo(std::int64_t target);
  void takeQueuedUpTo(std::int64_t target);
  void decodeAhead();
  Picture show(const std::shared_ptr<const AVFrame>& frame, std::int64_t pts);
  std::optional<HdrColour> hdrOf(const AVFrame* frame);
  bool isPastEndOf(const AVFrame* frame, std::int64_t pts, std::int64_t target) const;
  bool isPastLastFrame(std::int64_t target) const;
};

namespace {

std::int64_t ptsOf(const AVFrame* frame, std::int64_t previous) {
  if (frame->best_effort_timestamp != AV_NOPTS_VALUE) return frame->best_effort_timestamp;
  if (frame->pts != AV_NOPTS_VALUE) return frame->pts;
  return previous == kNoTime ? 0 : previous + 1;
}

// One frame's duration at the stream's stated rate (30 fps when it states
// none), in its time base.
std::int64_t nominalFrameTicks(const AVStream* stream) {
  AVRational rate = stream->avg_frame_rate;
  if (rate.num <= 0 || rate.den <= 0) rate = stream->r_frame_rate;
  if (rate.num <= 0 || rate.den <= 0) rate = {30, 1};
  return std::max<std::int64_t>(1, av_rescale_q(1, av_inv_q(rate), stream->time_base));
}

} // namespace

void FrameSource::Track::open() {
  MovieAsset asset = memory ? MovieAsset(path, *memory) : MovieAsset(path);
  if (!asset.input()) {
    // Throws the reason the file cannot be opened.
    if (memory) InputFile again(path, *memory);
    else InputFile again(path);
    refuseTrack(path, "the file cannot be read");
  }
  std::vector<VideoTrack> videoTracks = asset.videoTracks();
  if (videoTracks.empty()) refuseTrack(path, "no video track");
  const VideoTrack& video = videoTracks.front();

  input = asset.releaseInput();
  AVFormatContext* format = input->format();
  stream = format->streams[video.streamIndex];
  for (unsigned i = 0; i < format->nb_streams; ++i)
    if (static_cast<int>(i) != video.streamIndex) format->streams[i]->discard = AVDISCARD_ALL;

  SizeD shown = applyTransform(video.naturalSize, video.preferredTransform);
  double shownWidth = std::trunc(std::abs(shown.width)), shownHeight = std::trunc(std::abs(shown.height));
  const AVCodecParameters* parameters = stream->codecpar;
  if (!video.hasSupportedPictureSize) refuseTrack(path, "the picture size is not supported");
  width = static_cast<int>(shownWidth);
  height = static_cast<int>(shownHeight);
  orientation = orientationOf(video.preferredTransform);
  // Untagged YCbCr: high-definition sizes are BT.709 by convention, smaller ones BT.601.
  fallbackMatrix = parameters->height >= 720 || parameters->width >= 1280 ? AVCOL_SPC_BT709 : AVCOL_SPC_BT470BG;
  frameTicks = nominalFrameTicks(stream);

  const AVCodec* codec = decoderFor(stream);
  if (!codec) refuseTrack(path, std::string("no decoder for ") + avcodec_get_name(parameters->codec_id));
  decoder.reset(avcodec_alloc_context3(codec));
  if (!decoder) throwAverror("Cannot decode " + path, AVERROR(ENOMEM));
  int status = avcodec_parameters_to_context(decoder.get(), parameters);
  if (status < 0) throwAverror("Cannot decode " + path, status);
  decoder->pkt_timebase = stream->time_base;
  decoder->thread_count = 0; // as many as the machine has
  decoder->max_pixels = kMaxPicturePixels;
  decoder->thread_type = threadTypesFor(parameters->codec_id);
  useFrameBuffers(decoder.get());
  status = avcodec_open2(decoder.get(), codec, nullptr);
  if (status < 0) throwAverror("Cannot decode " + path, status);
  packet = av::makePacket();

  // The first frame fixes the origin of the track's times.
  Decoded first = decodeNext();
  if (!first.frame) refuseTrack(path, "no frame can be decoded");
  origin = first.pts;
  current = std::move(first.frame);
  currentPts = first.pts;
}

// Whether the packet's picture, should no later frame refer to it, need not be
// decoded at all: a frame that lies before a frame already read, which itself
// is at or before the time decoded toward, can never be the one shown then.
// The decoder then skips the picture only when it is no reference (B-frames
// that nothing predicts from); references, and so the target itself, are
// always decoded, so the frames shown stay exactly the same. Frames from
// keepFrom on are decoded all the same, for the shelf.
bool FrameSource::Track::skipsUnseenFrame(const AVPacket* sent) const {
  return seeking != kNoTime && sent->pts != AV_NOPTS_VALUE && latestPts != kNoTime && sent->pts < latestPts &&
         latestPts <= seeking && sent->pts < keepFrom;
}

// The decoder's next frame in presentation order, with its time, or none at
// the end of the track. Packets the decoder refuses are skipped, and a read
// error ends the track where it happens, so a damaged file still shows what
// can be decoded of it.
FrameSource::Track::Decoded FrameSource::Track::decodeNext() {
  if (decoderEnded) return {};
  // FFmpeg's JPEG XL decoder is libjxl, which prints what it finds wrong in
  // a picture to standard error, past FFmpeg's logging.
  std::optional<MutedStderr> muted;
  if (decoder->codec_id == AV_CODEC_ID_JPEGXL) muted.emplace();
  av::FramePtr frame = av::makeFrame();
  for (;;) {
    int status = avcodec_receive_frame(decoder.get(), frame.get());
    if (status == 0) {
      ++counters.framesDecoded;
      const std::int64_t pts = ptsOf(frame.get(), previousPts);
      previousPts = pts;
      const bool timed = frame->best_effort_timestamp != AV_NOPTS_VALUE && frame->best_effort_timestamp == frame->pts;
      Decoded out{shareFrame(std::move(frame)), pts};
      noteOutput(out, timed);
      return out;
    }
    if (status == AVERROR_EOF || (status == AVERROR(EAGAIN) && demuxEnded)) {
      decoderEnded = true;
      noteEnd();
      return {};
    }
    if (status != AVERROR(EAGAIN)) continue; // that frame failed; the decoder goes on
    status = av_read_frame(input->format(), packet.get());
    if (status < 0) {
      demuxEnded = true;
      avcodec_send_packet(decoder.get(), nullptr);
      continue;
    }
    if (packet->stream_index == stream->index) {
      decoder->skip_frame = skipsUnseenFrame(packet.get()) ? AVDISCARD_NONREF : AVDISCARD_DEFAULT;
      for (std::int64_t time : {packet->pts, packet->dts}) {
        if (time == AV_NOPTS_VALUE) continue;
        readPosition = std::max(readPosition, time);
        earliestPacketTime = std::min(earliestPacketTime, time);
      }
      if (packet->pts != AV_NOPTS_VALUE) {
        latestPts = std::max(latestPts, packet->pts);
        unseen.insert(packet->pts);
      } else {
        packetsTimed = false;
      }
      avcodec_send_packet(decoder.get(), packet.get());
    }
    av_packet_unref(packet.get());
  }
}

// Links the frame that came out before this one to it, for the shelf. Frames
// come out in presentation order, so a packet time still unseen below this
// frame's belongs to a frame that was dropped (skipped, undecodable, or a
// leading frame of the key frame sought to): the two are then not known to
// follow each other, and nothing is linked.
void FrameSource::Track::noteOutput(const Decoded& out, bool timed) {
  bool gap = false;
  if (timed) {
    if (auto own = unseen.find(out.pts); own != unseen.end())
      unseen.erase(own);
    else
      timed = false;
  }
  while (!unseen.empty() && *unseen.begin() < out.pts) {
    unseen.erase(unseen.begin());
    gap = true;
  }
  if (lastOut.frame) {
    if (out.pts <= lastOut.pts) {
      // Out of order: whatever the shelf took to follow the frame before
      // this one's time did not.
      shelf.forget(out.pts);
    } else if (timed && lastOutTimed && packetsTimed && !gap) {
      frameTicks = out.pts - lastOut.pts;
      if (lastOut.pts >= keepFrom) shelf.put(lastOut.pts, out.pts, lastOut.frame);
    }
  }
  lastOut = out;
  lastOutTimed = timed;
}

// The last frame is shown up to the end of time, when no frame after it was
// dropped.
void FrameSource::Track::noteEnd() {
  if (lastOut.frame && lastOut.pts >= keepFrom && lastOutTimed && packetsTimed && unseen.empty())
    shelf.put(lastOut.pts, kEndOfTime, lastOut.frame);
}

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
// the decoder has read and the target: decoding from that key frame is never
// longer. Index times are decoding times in some containers and presentation
// times in others; both are compared with the read position.
bool FrameSource::Track::isWorthSeekingAhead(std::int64_t target) const {
  if (avformat_index_get_entries_count(stream) > 0) {
    int index = av_index_search_timestamp(stream, target, AVSEEK_FLAG_BACKWARD);
    const AVIndexEntry* key = index >= 0 ? avformat_index_get_entry(stream, index) : nullptr;
    return key && key->timestamp > readPosition;
  }
  std::int64_t far = av_rescale_q(static_cast<std::int64_t>(kForwardSeekSeconds * 1000), {1, 1000}, stream->time_base);
  return target > saturatingAdd(currentPts, far);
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

void FrameSource::Track::restart(std::int64_t seekTo) {
  ++counters.seeks;
  int status = av_seek_frame(input->format(), stream->index, seekTo, AVSEEK_FLAG_BACKWARD);
  if (status < 0) status = avformat_seek_file(input->format(), stream->index, kNoTime, seekTo, seekTo, 0);
  if (status < 0) throwAverror("Cannot seek in " + path, status);
  avcodec_flush_buffers(decoder.get());
  demuxEnded = decoderEnded = false;
  previousPts = readPosition = latestPts = kNoTime;
  current.reset();
  currentPts = kNoTime;
  queued.clear();
  unseen.clear();
  lastOut = {};
  lastOutTimed = false;
  packetsTimed = true;
}

// Seeks so that the first frame decoded is at or before target. A demuxer may
// land after a key frame that is not one, or on an open-GOP key frame whose
// leading frames cannot be shown; then the seek is retried further back, down
// to the start of the track.
void FrameSource::Track::seekBefore(std::int64_t target) {
  std::int64_t backoff =
      std::max<std::int64_t>(1, av_rescale_q(static_cast<std::int64_t>(kFirstBackoffSeconds * 1000), {1, 1000},
                                             stream->time_base));
  std::int64_t seekTo = target;
  for (;;) {
    bool fromStart = seekTo <= origin;
    // Back to the start, the seek aims at the first packet's time, which may
    // be a decoding time before the first frame's: demuxers that seek by
    // decoding times (MPEG-TS) would land past the first key frame otherwise.
    restart(fromStart ? std::min(origin, earliestPacketTime) : seekTo);
    Decoded first = decodeNext();
    if (first.frame && (first.pts <= target || fromStart)) {
      current = std::move(first.frame);
      currentPts = first.pts;
      return;
    }
    if (fromStart) refuseTrack(path, "no frame can be decoded");
    seekTo = std::max(origin, saturatingAdd(std::min(seekTo, target), -backoff));
    backoff = saturatingAdd(backoff, backoff);
  }
}

// Decodes forward while the next frame is still at or before target.
void FrameSource::Track::advanceTo(std::int64_t target) {
  for (;;) {
    if (queued.empty()) {
      Decoded next = decodeNext();
      if (!next.frame) return; // the current frame is the last one
      queued.push_back(std::move(next));
    }
    if (queued.front().pts > target) return;
    takeQueuedUpTo(target);
  }
}

// Moves the decoder's place on through the frames decoded ahead that lie at
// or before target, decoding nothing.
void FrameSource::Track::takeQueuedUpTo(std::int64_t target) {
  while (!queued.empty() && queued.front().pts <= target) {
    current = std::move(queued.front().frame);
    currentPts = queued.front().pts;
    queued.pop_front();
  }
}

void FrameSource::Track::decodeAhead() {
  while (queued.size() < kFramesAhead && !decoderEnded) {
    Decoded next = decodeNext();
    if (!next.frame) return;
    queued.push_back(std::move(next));
  }
}

std::optional<HdrColour> FrameSource::Track::hdrOf(const AVFrame* frame) {
  std::optional<HdrColour> now = hdrColourOf(frame, stream);
  if (now && hdr && now->transfer == hdr->transfer && now->primaries == hdr->primaries &&
      now->masteringPeak == 0 && now->contentPeak == 0) {
    now->masteringPeak = hdr->masteringPeak;
    now->contentPeak = hdr->contentPeak;
  }
  hdr = now;
  return now;
}

// Whether target lies at or past the end of frame, shown from pts. A frame
// lasts as long as its packet says, else one frame at the track's average
// rate.
bool FrameSource::Track::isPastEndOf(const AVFrame* frame, std::int64_t pts, std::int64_t target) const {
  std::int64_t duration = frame->pkt_duration;
  const AVRational rate = stream->avg_frame_rate;
  if (duration <= 0 && rate.num > 0 && rate.den > 0) duration = av_rescale_q(1, av_inv_q(rate), stream->time_base);
  return target >= saturatingAdd(pts, std::max<std::int64_t>(duration, 0));
}

// Whether target lies at or past the end of the last frame, once decoding
// has reached it.
bool FrameSource::Track::isPastLastFrame(std::int64_t target) const {
  if (!decoderEnded || !queued.empty() || !current) return false;
  return isPastEndOf(current.get(), currentPts, target);
}

Picture FrameSource::Track::show(const std::shared_ptr<const AVFrame>& frame, std::int64_t pts) {
  auto data = std::make_shared<Picture::Data>();
  data->frame = frame;
  data->width = width;
  data->height = height;
  data->orientation = orientation;
  data->space = ColorSpace::named(ColorSpace::Kind::surfaceNative);
  data->alpha = hasAlphaChannel(frame.get()) ? AlphaMode::straight : AlphaMode::opaque;
  data->matrix = matrixOf(frame.get(), fallbackMatrix);
  data->fullRange = isFullRange(frame.get());
  data->hdr = hdrOf(frame.get());
  shownPts = pts;
  return Picture(std::move(data));
}

FrameSource::FrameSource(std::string path) : path_(std::move(path)) {}

FrameSource::FrameSource(std::string name, std::span<const std::uint8_t> bytes)
    : path_(std::move(name)), bytes_(bytes) {}

FrameSource::~FrameSource() {
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  wake_.notify_one();
  if (aheadThread_.joinable()) aheadThread_.join();
}

FrameSource::Counters FrameSource::counters() const {
  std::unique_lock lock(mutex_);
  // A frame asked for ahead and not yet decoded is counted first, so that
  // the figures do not depend on when the thread got to it.
  aheadDone_.wait(lock, [&] { return !aheadWanted_; });
  return counters_;
}

// Asks the thread for the frames after the current one; the caller holds
// the mutex, which the thread waits for.
void FrameSource::decodeAheadLater() {
  aheadWanted_ = true;
  if (!aheadThread_.joinable()) aheadThread_ = std::thread([this] { decodeAhead(); });
  wake_.notify_one();
}

void FrameSource::decodeAhead() {
  std::unique_lock lock(mutex_);
  for (;;) {
    wake_.wait(lock, [&] { return stopping_ || aheadWanted_; });
    if (stopping_) return;
    if (track_) {
      try {
        track_->decodeAhead();
      } catch (const std::exception&) {
        // Nothing more is held ahead; the caller decodes the frame itself
        // when it asks for it, and meets the failure then.
      }
    }
    aheadWanted_ = false;
    aheadDone_.notify_all();
  }
}

FrameSource::Track& FrameSource::openedTrack() {
  if (!track_) {
    ++counters_.opens;
    auto opened = std::make_unique<Track>(path_, bytes_, counters_);
    opened->open();
    track_ = std::move(opened);
  }
  return *track_;
}

std::optional<FrameSource::TimedPicture> FrameSource::nextFrame() {
  std::lock_guard lock(mutex_);
  Track& track = openedTrack();
  if (handedFirst_) {
    Track::Decoded next = track.decodeNext();
    if (!next.frame) return std::nullopt;
    track.current = std::move(next.frame);
    track.currentPts = next.pts;
  }
  handedFirst_ = true;
  const AVRational base = track.stream->time_base;
  const std::int64_t duration = std::max<std::int64_t>(0, track.current->pkt_duration);
  return TimedPicture{track.show(track.current, track.currentPts), track.currentPts, base.num, base.den, duration};
}

Picture FrameSource::frameAt(double seconds) {
  std::lock_guard lock(mutex_); // waits for frames being decoded ahead
  // A source kept between requests answers only for the file its path names
  // now: one replaced, rewritten, truncated or removed since is dropped and
  // the path opened afresh, so its frames, or its error, are the new ones.
  if (track_ && !track_->input->isCurrent()) track_.reset();
  Track& track = openedTrack();
  const std::int64_t target = track.targetFor(seconds);

  if (std::optional<FrameShelf::Found> kept = track.shelf.find(target)) {
    ++counters_.framesKept;
    // Played on into frames already decoded ahead: the decoder's place
    // follows, and the thread decodes on, unless what comes next is kept
    // already.
    if (track.currentPts <= kept->pts && !track.queued.empty() && track.queued.front().pts <= target) {
      track.takeQueuedUpTo(target);
      if (kept->untilPts != kEndOfTime && !track.shelf.find(kept->untilPts)) decodeAheadLater();
    }
    pastEnd_ = kept->untilPts == kEndOfTime && track.isPastEndOf(kept->frame.get(), kept->pts, target);
    return track.show(kept->frame, kept->pts);
  }

  const bool behind = !track.current || track.currentPts > target;
  const bool ahead =
      !behind && (!track.queued.empty() ? track.queued.front().pts <= target : !track.decoderEnded);
  const bool seeks = behind || (ahead && track.isWorthSeekingAhead(target));
  const bool near = track.isNear(target);
  if (near && target < track.shownPts) track.edited = true;
  struct Request {
    Track& track;
    ~Request() {
      track.seeking = kNoTime;
      // Frames decoded ahead of an edited source are kept as they come.
      track.keepFrom = track.edited ? kNoTime : kEndOfTime;
    }
  } request{track};
  track.seeking = target;
  // Stepping or scrubbing in an edited source, the frames just before the
  // target are asked for next: as many as the cache has room for are
  // decoded in full and kept. Frames further back, and those a jump decodes
  // on its way, are decoded only as far as the target needs them, and not
  // kept: holding them costs fresh memory for what is seldom asked again.
  track.keepFrom = track.edited && near ? saturatingAdd(target, -track.keptSpan()) : kEndOfTime;
  const std::int64_t seeksBefore = counters_.seeks;
  if (seeks) track.seekBefore(behind && near && track.edited ? track.stepBackSeekTime(target) : target);
  track.advanceTo(target);
  pastEnd_ = track.isPastLastFrame(target);
  Picture picture = track.show(track.current, track.currentPts);
  // Read in order: the next frame is likely asked for next.
  if (counters_.seeks == seeksBefore && track.queued.size() < kFramesAhead && !track.decoderEnded)
    decodeAheadLater();
  return picture;
}

// Neither takes the mutex: the thread may be decoding ahead meanwhile, while
// the caller draws the frame just shown.
void FrameSource::keepForShown(std::shared_ptr<const void> made, std::size_t bytes) {
  if (!track_ || track_->shownPts == kNoTime) return;
  track_->shelf.keepDrawing(track_->shownPts, std::move(made), bytes);
  track_->drawnHdr = track_->hdr;
}

std::shared_ptr<const void> FrameSource::keptForShown() {
  if (!track_) return nullptr;
  // A frame shown in another light (HDR levels carried over from another
  // frame) is drawn anew, as is every frame when nothing was shown yet.
  const bool sameLight = track_->drawnHdr == track_->hdr;
  return track_->shelf.drawingOf(sameLight ? track_->shownPts : kNoTime);
}
