#include "platform/reading/frame_track.h"

#include <algorithm>
#include <cmath>
#include <optional>
#include <string_view>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/mathematics.h>
}

#include "platform/error.h"
#include "platform/muted_stderr.h"
#include "platform/reading/asset.h"
#include "platform/reading/frame_buffers.h"

namespace {

// A seek that lands past its target is retried this much earlier, doubling.
constexpr double kFirstBackoffSeconds = 1;

Orientation orientationOf(const AffineTransform& t) {
  Orientation o;
  o.swapAxes = std::abs(t.b) > std::abs(t.a);
  o.flipX = o.swapAxes ? t.b < 0 : t.a < 0;
  o.flipY = o.swapAxes ? t.c < 0 : t.d < 0;
  return o;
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

// Packets looked at, at most, for the track's next one (its first, where its
// first frame lies, the key frame a seek reached) without decoding them:
// the track's own and those of the tracks beside it.
constexpr std::size_t kPacketsBeforeTheTrack = 96;
// The most pictures a decoder holds back to put them in presentation order
// (H.264's and HEVC's largest picture buffers): a packet further behind its
// key frame than this is never shown before it.
constexpr int kMostPicturesHeldBack = 16;

constexpr unsigned kH264IdrSlice = 5;
constexpr unsigned kHevcFirstIrap = 16, kHevcLastIrap = 23;

// Whether a packet of length-prefixed NAL units holds one that starts a
// stream afresh: an H.264 IDR picture, or an HEVC random-access picture (the
// packets after it show whether leading pictures come before it). Other
// codecs' key frames always do.
bool startsAfresh(const AVCodecParameters* parameters, const AVPacket* packet) {
  const bool h264 = parameters->codec_id == AV_CODEC_ID_H264, hevc = parameters->codec_id == AV_CODEC_ID_HEVC;
  if (!h264 && !hevc) return true;
  // The NAL units' length size is in the decoder configuration; streams
  // stored with start codes instead are not read here.
  const std::uint8_t* config = parameters->extradata;
  const int configSize = parameters->extradata_size;
  if (!config || configSize < (h264 ? 7 : 23) || config[0] != 1) return false;
  const int lengthSize = (config[h264 ? 4 : 21] & 3) + 1;
  for (int at = 0; at + lengthSize < packet->size;) {
    std::uint32_t length = 0;
    for (int i = 0; i < lengthSize; ++i) length = length << 8 | packet->data[at + i];
    at += lengthSize;
    if (length == 0 || length > static_cast<std::uint32_t>(packet->size - at)) return false;
    const unsigned type = h264 ? packet->data[at] & 0x1F : packet->data[at] >> 1 & 0x3F;
    if (h264 && type == kH264IdrSlice) return true;
    if (hevc && type >= kHevcFirstIrap && type <= kHevcLastIrap) return true;
    at += static_cast<int>(length);
  }
  return false;
}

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

[[noreturn]] void refuseTrack(const std::string& path, const std::string& reason) {
  throw PlatformError("Cannot read a frame of " + path + ": " + reason);
}

void FrameSource::Track::open(std::unique_ptr<MovieAsset> adopted, double firstSeconds) {
  // A movie opened by a probe of the same path is taken over, when its file
  // is still the one the path names; else the file is opened here.
  if (adopted && adopted->isCurrent()) asset = std::move(adopted);
  else if (memory) asset = std::make_unique<MovieAsset>(path, *memory, TrackFacts::statedWhereComplete);
  else asset = std::make_unique<MovieAsset>(path, TrackFacts::statedWhereComplete);
  if (!asset->input()) {
    // Throws the reason the file cannot be opened.
    if (memory) InputFile again(path, *memory);
    else InputFile again(path);
    refuseTrack(path, "the file cannot be read");
  }
  const std::vector<VideoTrack>& videoTracks = asset->videoTracks();
  if (videoTracks.empty()) refuseTrack(path, "no video track");
  const VideoTrack& video = videoTracks.front();

  format = asset->input()->format();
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
  if (!decoderFor(stream)) refuseTrack(path, std::string("no decoder for ") + avcodec_get_name(parameters->codec_id));
  packet = av::makePacket();
  readIndex();

  // A first request past the start needs only where the first frame lies,
  // which the packets at the start tell without decoding it, where they
  // settle it; the request then seeks and decodes from its own key frame.
  // Only containers that time every packet and index their key frames are
  // read so (those whose headers state the track's facts).
  if (firstSeconds > 0 && !asset->decodedForFacts()) {
    if (std::optional<std::int64_t> first = originFromPackets()) {
      origin = *first;
      return;
    }
  }
  // The first frame fixes the origin of the track's times.
  openDecoder(decoderThreadsFor(parameters, DecodingRun::onePicture));
  Decoded first = decodeNext();
  if (!first.frame) refuseTrack(path, "no frame can be decoded");
  origin = first.pts;
  current = std::move(first.frame);
  currentPts = first.pts;
}

// Matroska and WebM files read their index of key frames (the cues) only
// when first sought in, and without one a source seeks only for jumps of
// over 5 s, decoding everything before a nearer target from wherever it
// stands. Sought to the track's first packet before anything is decoded,
// the file reads its index, and reading starts over from that packet.
void FrameSource::Track::readIndex() {
  if (avformat_index_get_entries_count(stream) > 0) return;
  if (std::string_view(format->iformat->name).find("matroska") == std::string_view::npos) return;
  if (!format->pb || !(format->pb->seekable & AVIO_SEEKABLE_NORMAL)) return;
  const AVPacket* first = asset->peekStreamPacket(stream->index, kPacketsBeforeTheTrack);
  if (!first || first->pts == AV_NOPTS_VALUE) return;
  if (av_seek_frame(format, stream->index, first->pts, AVSEEK_FLAG_BACKWARD) >= 0) asset->forgetPeekedPackets();
}

void FrameSource::Track::openDecoder(const DecoderThreads& threads) {
  const AVCodec* codec = decoderFor(stream);
  // The decoder before is closed first: its threads and pictures in flight
  // are let go before the new one's are made. Frames it decoded stay valid.
  decoder.reset();
  decoder.reset(avcodec_alloc_context3(codec));
  if (!decoder) throwAverror("Cannot decode " + path, AVERROR(ENOMEM));
  int status = avcodec_parameters_to_context(decoder.get(), stream->codecpar);
  if (status < 0) throwAverror("Cannot decode " + path, status);
  decoder->pkt_timebase = stream->time_base;
  decoder->max_pixels = kMaxPicturePixels;
  applyDecoderThreads(decoder.get(), threads);
  useFrameBuffers(decoder.get());
  status = avcodec_open2(decoder.get(), codec, nullptr);
  if (status < 0) throwAverror("Cannot decode " + path, status);
  decoderThreads = threads;
}

// Lets the decoder go, with its threads, its reference pictures and its
// place in the file; frames already decoded stay where they are kept.
void FrameSource::Track::releaseDecoder() {
  if (!decoder) return;
  decoder.reset();
  decoderReleased = true;
  current.reset();
  currentPts = kNoTime;
  queued.clear();
}

// After a seek, or before the first decoding from the start of the file:
// the decoder whose threads suit the decoding from the key frame reached to
// target, the one in use when it suits, flushed.
void FrameSource::Track::useDecoderFor(std::int64_t target) {
  // The key frame the seek reached is the next packet of the track.
  std::int64_t key = kNoTime;
  if (const AVPacket* next = asset->peekStreamPacket(stream->index, kPacketsBeforeTheTrack))
    key = next->pts != AV_NOPTS_VALUE ? next->pts : next->dts;
  const bool onePicture = key != kNoTime && target != kEndOfTime && target - key < 2 * frameTicks;
  const DecoderThreads threads =
      decoderThreadsFor(stream->codecpar, onePicture ? DecodingRun::onePicture : DecodingRun::manyPictures);
  if (!decoder || threads != decoderThreads) openDecoder(threads);
  else avcodec_flush_buffers(decoder.get());
}

// Where the track's first frame lies, from the packets at the start of the
// file, when they settle it: the track's first packet is a key frame that
// starts the stream afresh and is not to be dropped (an edit list's lead-in
// is), and no packet of the track after it, up to the next key frame or as
// far as a decoder holds pictures back, is shown before it. Decoders show
// frames in presentation order, so that key frame is the first shown. None
// otherwise: the first frame is then decoded to learn it. The packets read
// stay ahead, to be decoded.
std::optional<std::int64_t> FrameSource::Track::originFromPackets() {
  std::optional<std::int64_t> first;
  int after = 0;
  for (std::size_t i = 0; i < kPacketsBeforeTheTrack; ++i) {
    const AVPacket* next = asset->peekPacket(i);
    if (!next) return first; // the end of the file
    if (next->stream_index != stream->index) continue;
    if (next->pts == AV_NOPTS_VALUE || (next->flags & AV_PKT_FLAG_DISCARD)) return std::nullopt;
    earliestPacketTime = std::min({earliestPacketTime, next->pts, next->dts == AV_NOPTS_VALUE ? next->pts : next->dts});
    if (!first) {
      if (!(next->flags & AV_PKT_FLAG_KEY) || !startsAfresh(stream->codecpar, next)) return std::nullopt;
      first = next->pts;
      // The decoder starts there: a key frame that early is behind it already.
      readPosition = std::max(next->pts, next->dts);
      continue;
    }
    if (next->flags & AV_PKT_FLAG_KEY || ++after > kMostPicturesHeldBack) return first;
    if (next->pts <= *first) return std::nullopt;
  }
  return std::nullopt;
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
    status = asset->readPacket(packet.get());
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

void FrameSource::Track::restart(std::int64_t seekTo, std::int64_t target) {
  ++counters.seeks;
  int status = av_seek_frame(format, stream->index, seekTo, AVSEEK_FLAG_BACKWARD);
  if (status < 0) status = avformat_seek_file(format, stream->index, kNoTime, seekTo, seekTo, 0);
  if (status < 0) throwAverror("Cannot seek in " + path, status);
  asset->forgetPeekedPackets();
  useDecoderFor(target);
  decoderReleased = false;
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
    restart(fromStart ? std::min(origin, earliestPacketTime) : seekTo, seeking != kNoTime ? seeking : target);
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

// Decodes forward while the next frame is still at or before target. Frames
// come out in presentation order, so a frame at target itself is the one
// shown then, and nothing after it need be decoded to know it; an edited
// source decodes the next one all the same, which puts the target on the
// shelf for the steps that come back to it.
void FrameSource::Track::advanceTo(std::int64_t target) {
  if (!current) {
    // Decoding from the start of the file: its first frame comes first.
    Decoded first = decodeNext();
    if (!first.frame) refuseTrack(path, "no frame can be decoded");
    current = std::move(first.frame);
    currentPts = first.pts;
  }
  for (;;) {
    if (queued.empty()) {
      if (currentPts == target && !edited) return;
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

void FrameSource::Track::decodeAhead(const std::atomic<bool>& stop) {
  while (decoder && queued.size() < kFramesAhead && !decoderEnded && !stop.load(std::memory_order_relaxed)) {
    Decoded next = decodeNext();
    if (!next.frame) return;
    queued.push_back(std::move(next));
  }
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
