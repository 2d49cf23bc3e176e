#include "platform/reading/frame_source.h"

#include <algorithm>
#include <cmath>
#include <limits>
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
#include "platform/reading/asset.h"

namespace {

constexpr std::int64_t kNoTime = std::numeric_limits<std::int64_t>::min();
constexpr std::int64_t kEndOfTime = std::numeric_limits<std::int64_t>::max();
// Without an index of key frames, a jump ahead by more than this many seconds
// is taken as far enough to be worth a seek.
constexpr double kForwardSeekSeconds = 5;
// A seek that lands past its target is retried this much earlier, doubling.
constexpr double kFirstBackoffSeconds = 1;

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

  int width = 0, height = 0; // as displayed
  Orientation orientation;
  int fallbackMatrix = AVCOL_SPC_BT470BG;
  std::int64_t origin = 0; // presentation time of the first frame, stream time base

  // The frame shown last, and the one decoded after it, not shown yet.
  std::shared_ptr<const AVFrame> current;
  std::int64_t currentPts = kNoTime;
  av::FramePtr next;
  std::int64_t nextPts = kNoTime;
  // The HDR description of the frame shown last. Encoders send the light
  // level messages with key frames only, and FFmpeg attaches them to those
  // frames alone: the frames between keep what the last one said, so that
  // their tone mapping does not change from frame to frame.
  std::optional<HdrColour> hdr;

  Track(std::string p, Counters& c) : path(std::move(p)), counters(c) {}

  void open();
  bool skipsUnseenFrame(const AVPacket* sent) const;
  av::FramePtr decodeNext(std::int64_t& pts);
  std::int64_t targetFor(double seconds) const;
  bool isWorthSeekingAhead(std::int64_t target) const;
  void restart(std::int64_t seekTo);
  void seekBefore(std::int64_t target);
  void advanceTo(std::int64_t target);
  Picture pictureOfCurrent();
  std::optional<HdrColour> hdrOfCurrent();
  bool isPastLastFrame(std::int64_t target) const;
};

namespace {

std::int64_t ptsOf(const AVFrame* frame, std::int64_t previous) {
  if (frame->best_effort_timestamp != AV_NOPTS_VALUE) return frame->best_effort_timestamp;
  if (frame->pts != AV_NOPTS_VALUE) return frame->pts;
  return previous == kNoTime ? 0 : previous + 1;
}

} // namespace

void FrameSource::Track::open() {
  MovieAsset asset(path);
  if (!asset.input()) {
    InputFile again(path); // throws the reason the file cannot be opened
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
  status = avcodec_open2(decoder.get(), codec, nullptr);
  if (status < 0) throwAverror("Cannot decode " + path, status);
  packet = av::makePacket();

  // The first frame fixes the origin of the track's times.
  std::int64_t pts = 0;
  av::FramePtr first = decodeNext(pts);
  if (!first) refuseTrack(path, "no frame can be decoded");
  origin = pts;
  current = shareFrame(std::move(first));
  currentPts = pts;
}

// Whether the packet's picture, should no later frame refer to it, need not be
// decoded at all: a frame that lies before a frame already read, which itself
// is at or before the time decoded toward, can never be the one shown then.
// The decoder then skips the picture only when it is no reference (B-frames
// that nothing predicts from); references, and so the target itself, are
// always decoded, so the frames shown stay exactly the same.
bool FrameSource::Track::skipsUnseenFrame(const AVPacket* sent) const {
  return seeking != kNoTime && sent->pts != AV_NOPTS_VALUE && latestPts != kNoTime && sent->pts < latestPts &&
         latestPts <= seeking;
}

// The decoder's next frame in presentation order, with its time, or null at
// the end of the track. Packets the decoder refuses are skipped, and a read
// error ends the track where it happens, so a damaged file still shows what
// can be decoded of it.
av::FramePtr FrameSource::Track::decodeNext(std::int64_t& pts) {
  if (decoderEnded) return nullptr;
  av::FramePtr frame = av::makeFrame();
  for (;;) {
    int status = avcodec_receive_frame(decoder.get(), frame.get());
    if (status == 0) {
      ++counters.framesDecoded;
      pts = ptsOf(frame.get(), previousPts);
      previousPts = pts;
      return frame;
    }
    if (status == AVERROR_EOF || (status == AVERROR(EAGAIN) && demuxEnded)) {
      decoderEnded = true;
      return nullptr;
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
      if (packet->pts != AV_NOPTS_VALUE) latestPts = std::max(latestPts, packet->pts);
      avcodec_send_packet(decoder.get(), packet.get());
    }
    av_packet_unref(packet.get());
  }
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

void FrameSource::Track::restart(std::int64_t seekTo) {
  ++counters.seeks;
  int status = av_seek_frame(input->format(), stream->index, seekTo, AVSEEK_FLAG_BACKWARD);
  if (status < 0) status = avformat_seek_file(input->format(), stream->index, kNoTime, seekTo, seekTo, 0);
  if (status < 0) throwAverror("Cannot seek in " + path, status);
  avcodec_flush_buffers(decoder.get());
  demuxEnded = decoderEnded = false;
  previousPts = readPosition = latestPts = kNoTime;
  current.reset();
  next.reset();
  currentPts = nextPts = kNoTime;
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
    std::int64_t pts = 0;
    av::FramePtr first = decodeNext(pts);
    if (first && (pts <= target || fromStart)) {
      current = shareFrame(std::move(first));
      currentPts = pts;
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
    if (!next) {
      next = decodeNext(nextPts);
      if (!next) return; // the current frame is the last one
    }
    if (nextPts > target) return;
    current = shareFrame(std::move(next));
    currentPts = nextPts;
  }
}

std::optional<HdrColour> FrameSource::Track::hdrOfCurrent() {
  std::optional<HdrColour> now = hdrColourOf(current.get(), stream);
  if (now && hdr && now->transfer == hdr->transfer && now->primaries == hdr->primaries &&
      now->masteringPeak == 0 && now->contentPeak == 0) {
    now->masteringPeak = hdr->masteringPeak;
    now->contentPeak = hdr->contentPeak;
  }
  hdr = now;
  return now;
}

// Whether target lies at or past the end of the last frame, once decoding
// has reached it. The last frame lasts as long as its packet says, else one
// frame at the track's average rate.
bool FrameSource::Track::isPastLastFrame(std::int64_t target) const {
  if (!decoderEnded || next || !current) return false;
  std::int64_t duration = current->pkt_duration;
  const AVRational rate = stream->avg_frame_rate;
  if (duration <= 0 && rate.num > 0 && rate.den > 0) duration = av_rescale_q(1, av_inv_q(rate), stream->time_base);
  return target >= saturatingAdd(currentPts, std::max<std::int64_t>(duration, 0));
}

Picture FrameSource::Track::pictureOfCurrent() {
  auto data = std::make_shared<Picture::Data>();
  data->frame = current;
  data->width = width;
  data->height = height;
  data->orientation = orientation;
  data->space = ColorSpace::named(ColorSpace::Kind::surfaceNative);
  data->alpha = hasAlphaChannel(current.get()) ? AlphaMode::straight : AlphaMode::opaque;
  data->matrix = matrixOf(current.get(), fallbackMatrix);
  data->fullRange = isFullRange(current.get());
  data->hdr = hdrOfCurrent();
  return Picture(std::move(data));
}

FrameSource::FrameSource(std::string path) : path_(std::move(path)) {}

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

// Asks the thread for the frame after the current one; the caller holds the
// mutex, which the thread waits for.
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
    if (track_ && !track_->next && !track_->decoderEnded) {
      try {
        track_->next = track_->decodeNext(track_->nextPts);
      } catch (const std::exception&) {
        // Nothing is held ahead; the caller decodes the frame itself when
        // it asks for it, and meets the failure then.
      }
    }
    aheadWanted_ = false;
    aheadDone_.notify_all();
  }
}

FrameSource::Track& FrameSource::openedTrack() {
  if (!track_) {
    ++counters_.opens;
    auto opened = std::make_unique<Track>(path_, counters_);
    opened->open();
    track_ = std::move(opened);
  }
  return *track_;
}

std::optional<FrameSource::TimedPicture> FrameSource::nextFrame() {
  std::lock_guard lock(mutex_);
  Track& track = openedTrack();
  if (handedFirst_) {
    std::int64_t pts = 0;
    av::FramePtr next = track.decodeNext(pts);
    if (!next) return std::nullopt;
    track.current = shareFrame(std::move(next));
    track.currentPts = pts;
  }
  handedFirst_ = true;
  const AVRational base = track.stream->time_base;
  const std::int64_t duration = std::max<std::int64_t>(0, track.current->pkt_duration);
  return TimedPicture{track.pictureOfCurrent(), track.currentPts, base.num, base.den, duration};
}

Picture FrameSource::frameAt(double seconds) {
  std::lock_guard lock(mutex_); // waits for a frame being decoded ahead
  // A source kept between requests answers only for the file its path names
  // now: one replaced, rewritten, truncated or removed since is dropped and
  // the path opened afresh, so its frames, or its error, are the new ones.
  if (track_ && !track_->input->isCurrent()) track_.reset();
  Track& track = openedTrack();
  std::int64_t target = track.targetFor(seconds);
  bool behind = !track.current || track.currentPts > target;
  bool ahead = !behind && (track.next ? track.nextPts <= target : !track.decoderEnded);
  struct Seeking {
    std::int64_t& time;
    ~Seeking() { time = kNoTime; }
  } seeking{track.seeking = target};
  const std::int64_t seeksBefore = counters_.seeks;
  if (behind || (ahead && track.isWorthSeekingAhead(target))) track.seekBefore(target);
  track.advanceTo(target);
  pastEnd_ = track.isPastLastFrame(target);
  Picture picture = track.pictureOfCurrent();
  // Read in order: the next frame is likely asked for next.
  if (counters_.seeks == seeksBefore && !track.next && !track.decoderEnded) decodeAheadLater();
  return picture;
}
