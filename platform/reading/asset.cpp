#include "platform/reading/asset.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <optional>
#include <string_view>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/display.h>
#include <libavutil/imgutils.h>
}

#include "platform/error.h"
#include "platform/files/input.h"
#include "platform/limits.h"
#include "platform/reading/parameter_sets.h"
#include "platform/reading/picture_headers.h"

namespace {

// An FFmpeg tag holds its first character in the lowest byte; codes are
// written with the first character in the highest.
std::uint32_t tagToCode(std::uint32_t tag) {
  return (tag & 0xFFu) << 24 | (tag >> 8 & 0xFFu) << 16 | (tag >> 16 & 0xFFu) << 8 | (tag >> 24 & 0xFFu);
}

constexpr std::uint32_t code(const char (&text)[5]) {
  return std::uint32_t(std::uint8_t(text[0])) << 24 | std::uint32_t(std::uint8_t(text[1])) << 16 |
         std::uint32_t(std::uint8_t(text[2])) << 8 | std::uint32_t(std::uint8_t(text[3]));
}

std::uint32_t proResCode(int profile) {
  switch (profile) {
  case FF_PROFILE_PRORES_PROXY: return code("apco");
  case FF_PROFILE_PRORES_LT: return code("apcs");
  case FF_PROFILE_PRORES_HQ: return code("apch");
  case FF_PROFILE_PRORES_4444: return code("ap4h");
  case FF_PROFILE_PRORES_XQ: return code("ap4x");
  default: return code("apcn");
  }
}

// The usual code of a codec, for containers that store none of their own.
std::uint32_t usualCode(AVCodecID id, int profile) {
  switch (id) {
  case AV_CODEC_ID_H264: return code("avc1");
  case AV_CODEC_ID_HEVC: return code("hvc1");
  case AV_CODEC_ID_PRORES: return proResCode(profile);
  case AV_CODEC_ID_VP8: return code("vp08");
  case AV_CODEC_ID_VP9: return code("vp09");
  case AV_CODEC_ID_AV1: return code("av01");
  case AV_CODEC_ID_MPEG4: return code("mp4v");
  case AV_CODEC_ID_MJPEG: return code("jpeg");
  case AV_CODEC_ID_MPEG2VIDEO: return code("m2v1");
  case AV_CODEC_ID_MPEG1VIDEO: return code("m1v ");
  case AV_CODEC_ID_DNXHD: return code("AVdn");
  case AV_CODEC_ID_PNG: return code("png ");
  default: break;
  }
  // QuickTime's then AVI's table: the first code listed for the codec.
  const AVCodecTag* const movTags[] = {avformat_get_mov_video_tags(), nullptr};
  if (unsigned tag = av_codec_get_tag(movTags, id)) return tagToCode(tag);
  const AVCodecTag* const riffTags[] = {avformat_get_riff_video_tags(), nullptr};
  if (unsigned tag = av_codec_get_tag(riffTags, id)) return tagToCode(tag);
  return 0xFFFFFFFFu; // no code anywhere: reads as "unknown"
}

bool isUsableTag(std::uint32_t tag) {
  // Some demuxers store a numeric id rather than four characters (e.g. MPEG-TS
  // stream types); only printable four-character tags are codes.
  for (int shift = 0; shift < 32; shift += 8) {
    auto c = static_cast<unsigned char>(tag >> shift);
    if (c < 0x20 || c > 0x7E) return false;
  }
  return true;
}

AffineTransform transformOf(const AVStream* stream) {
  const AVPacketSideData* side = nullptr;
  for (int i = 0; i < stream->nb_side_data; ++i)
    if (stream->side_data[i].type == AV_PKT_DATA_DISPLAYMATRIX && stream->side_data[i].size >= 9 * 4)
      side = &stream->side_data[i];
  if (!side) return {};
  // The display matrix is QuickTime's: a b u / c d v / tx ty w, with a, b, c,
  // d, tx and ty in 16.16 fixed point.
  const auto* m = reinterpret_cast<const int32_t*>(side->data);
  auto fixed = [](int32_t v) { return v / 65536.0; };
  return {fixed(m[0]), fixed(m[1]), fixed(m[3]), fixed(m[4]), fixed(m[6]), fixed(m[7])};
}

SizeD naturalSizeOf(const AVStream* stream) {
  const AVCodecParameters* par = stream->codecpar;
  AVRational sar = stream->sample_aspect_ratio.num > 0 ? stream->sample_aspect_ratio : par->sample_aspect_ratio;
  double width = par->width;
  if (sar.num > 0 && sar.den > 0 && sar.num != sar.den) width = width * sar.num / sar.den;
  return {width, static_cast<double>(par->height)};
}

float nominalRateOf(const AVStream* stream) {
  for (AVRational rate : {stream->avg_frame_rate, stream->r_frame_rate})
    if (rate.num > 0 && rate.den > 0) return static_cast<float>(av_q2d(rate));
  return 0;
}

MediaTime timeFromTicks(int64_t ticks, AVRational base) {
  MediaTime time;
  if (ticks == AV_NOPTS_VALUE || base.num <= 0 || base.den <= 0) return time;
  if (base.num == 1) { // the stream's own clock, kept exact
    time.value = ticks;
    time.timescale = base.den;
    time.state = MediaTime::State::valid;
    return time;
  }
  return mediaTimeFromSeconds(static_cast<double>(ticks) * base.num / base.den);
}

bool isDrawableSize(double width, double height) {
  return width >= 1 && height >= 1 && width * height <= static_cast<double>(kMaxPicturePixels) &&
         av_image_check_size(static_cast<unsigned>(width), static_cast<unsigned>(height), 0, nullptr) >= 0;
}

// The stored picture is scaled to the shown size first and turned after (its
// sides exchanged when the display matrix turns it a quarter), so each stored
// side is stretched to the shown side it becomes.
bool isSupportedPictureSize(const AVCodecParameters* stored, SizeD natural, const AffineTransform& transform) {
  const SizeD shown = applyTransform(natural, transform);
  const double shownWidth = std::trunc(std::abs(shown.width)), shownHeight = std::trunc(std::abs(shown.height));
  if (!isDrawableSize(stored->width, stored->height) || !isDrawableSize(shownWidth, shownHeight)) return false;
  const bool turned = std::abs(transform.b) > std::abs(transform.a);
  const double scaledWidth = turned ? shownHeight : shownWidth, scaledHeight = turned ? shownWidth : shownHeight;
  return scaledWidth <= kMaxPictureStretch * stored->width && scaledHeight <= kMaxPictureStretch * stored->height;
}

bool isVideoTrack(const AVStream* stream) {
  return stream->codecpar->codec_type == AVMEDIA_TYPE_VIDEO && !(stream->disposition & AV_DISPOSITION_ATTACHED_PIC);
}

VideoTrack videoTrackOf(const AVStream* stream, int index) {
  VideoTrack track;
  track.streamIndex = index;
  track.naturalSize = naturalSizeOf(stream);
  track.preferredTransform = transformOf(stream);
  track.nominalFrameRate = nominalRateOf(stream);
  const AVCodecParameters* par = stream->codecpar;
  if (par->codec_id != AV_CODEC_ID_NONE)
    track.formatSubtypes.push_back(codecSubtype(par->codec_id, par->codec_tag, par->profile));
  track.timeRangeDuration = timeFromTicks(stream->duration, stream->time_base);
  track.hasSupportedPictureSize = isSupportedPictureSize(par, track.naturalSize, track.preferredTransform);
  return track;
}

// Packets of other tracks read, at most, before the first picture of the
// video track whose frame header states its size.
constexpr std::size_t kPacketsBeforeTheFirstPicture = 32;

bool isQuickTime(const AVFormatContext* format) {
  return std::string_view(format->iformat->name).find("mov") != std::string_view::npos;
}

bool isMatroska(const AVFormatContext* format) {
  return std::string_view(format->iformat->name).find("matroska") != std::string_view::npos;
}

AVStream* firstVideoStream(const AVFormatContext* format) {
  for (unsigned i = 0; i < format->nb_streams; ++i)
    if (isVideoTrack(format->streams[i])) return format->streams[i];
  return nullptr;
}

// Whether the headers state the duration a probe reports: the track's own in
// QuickTime and MPEG-4; the whole segment's in Matroska, whose tracks state
// none (decoding leaves them without one too).
bool statesDuration(const AVFormatContext* format, const AVStream* video) {
  if (isQuickTime(format)) return video->duration > 0 && video->duration != AV_NOPTS_VALUE;
  return video->duration == AV_NOPTS_VALUE && format->duration > 0 && format->duration != AV_NOPTS_VALUE;
}

// The parameter sets' size and pixel shape, when they are those the
// container states; decoding would find them there. In Matroska, which
// times no frame's reordering, an H.264 set must also say how far its
// pictures are reordered, which a decoder otherwise learns by decoding a
// run of them.
bool statesParameterSets(const AVFormatContext* format, AVCodecParameters* par) {
  std::optional<PictureShape> shape;
  const auto size = static_cast<std::size_t>(std::max(par->extradata_size, 0));
  if (par->codec_id == AV_CODEC_ID_H264) shape = shapeFromAvcConfig(par->extradata, size);
  if (par->codec_id == AV_CODEC_ID_HEVC) shape = shapeFromHevcConfig(par->extradata, size);
  if (!shape || shape->width != par->width || shape->height != par->height) return false;
  if (par->codec_id == AV_CODEC_ID_H264 && isMatroska(format) && shape->reorderFrames < 0) return false;
  par->sample_aspect_ratio = AVRational{shape->sarNum, shape->sarDen};
  return true;
}

} // namespace

// Whether the headers state every fact of the first video track that a probe
// reports: size, pixel shape, rate, duration and codec, and all a decoder
// needs to start. The size (and for H.264 and HEVC the pixel shape) a
// decoder would find in the stream is read from the codec's own headers and
// must be the size the container states. VP9 and ProRes state it in every
// frame: the first one is read (and kept, for whoever reads the file on).
bool MovieAsset::statesTrackFacts() {
  AVFormatContext* format = input_->format();
  if (!isQuickTime(format) && !isMatroska(format)) return false;
  AVStream* video = firstVideoStream(format);
  if (!video) return false;
  AVCodecParameters* par = video->codecpar;
  if (par->width <= 0 || par->height <= 0 || nominalRateOf(video) <= 0 || !statesDuration(format, video)) return false;
  const auto extradataSize = static_cast<std::size_t>(std::max(par->extradata_size, 0));
  std::optional<CodedSize> coded;
  switch (par->codec_id) {
  case AV_CODEC_ID_H264:
  case AV_CODEC_ID_HEVC: return statesParameterSets(format, par);
  case AV_CODEC_ID_AV1: coded = av1SequenceSize(par->extradata, extradataSize); break;
  case AV_CODEC_ID_VP9:
  case AV_CODEC_ID_PRORES: {
    const AVPacket* first = peekStreamPacket(video->index, kPacketsBeforeTheFirstPicture);
    if (!first) return false;
    const auto packetSize = static_cast<std::size_t>(first->size);
    coded = par->codec_id == AV_CODEC_ID_VP9 ? vp9KeyFrameSize(first->data, packetSize)
                                             : proResFrameSize(first->data, packetSize);
    break;
  }
  default: return false;
  }
  return coded && coded->width == par->width && coded->height == par->height;
}

MediaTime mediaTimeFromSeconds(double seconds, std::int32_t timescale) {
  MediaTime time;
  time.timescale = timescale;
  if (std::isnan(seconds)) return time;
  double ticks = std::round(seconds * timescale);
  if (ticks >= 9223372036854775807.0 || ticks <= -9223372036854775807.0) {
    time.state = ticks > 0 ? MediaTime::State::positiveInfinity : MediaTime::State::negativeInfinity;
    return time;
  }
  time.value = static_cast<std::int64_t>(ticks);
  time.state = MediaTime::State::valid;
  return time;
}

double secondsOf(const MediaTime& time) {
  switch (time.state) {
  case MediaTime::State::positiveInfinity: return std::numeric_limits<double>::infinity();
  case MediaTime::State::negativeInfinity: return -std::numeric_limits<double>::infinity();
  case MediaTime::State::invalid: return std::numeric_limits<double>::quiet_NaN();
  case MediaTime::State::valid: break;
  }
  if (time.timescale <= 0) return std::numeric_limits<double>::quiet_NaN();
  return static_cast<double>(time.value) / time.timescale;
}

SizeD applyTransform(SizeD size, const AffineTransform& t) {
  return {t.a * size.width + t.c * size.height, t.b * size.width + t.d * size.height};
}

std::uint32_t codecSubtype(int codecId, std::uint32_t containerTag, int profile) {
  if (containerTag != 0 && isUsableTag(containerTag)) return tagToCode(containerTag);
  return usualCode(static_cast<AVCodecID>(codecId), profile);
}

MovieAsset::MovieAsset(const std::string& path, TrackFacts facts) : path_(path) {
  open();
  learnFacts(facts);
}

MovieAsset::MovieAsset(const std::string& name, std::span<const std::uint8_t> bytes, TrackFacts facts)
    : path_(name), bytes_(bytes) {
  open();
  learnFacts(facts);
}

void MovieAsset::open() {
  forgetPeekedPackets();
  if (!bytes_) {
    input_ = tryOpenInput(path_, InputFile::Parameters::later);
    return;
  }
  try {
    input_ = std::make_unique<InputFile>(path_, *bytes_, InputFile::Parameters::later);
  } catch (const PlatformError&) {
    input_.reset(); // shows no tracks, as a file that cannot be opened
  }
}

void MovieAsset::learnFacts(TrackFacts facts) {
  if (!input_) return;
  if (facts != TrackFacts::statedWhereComplete || !statesTrackFacts()) {
    // The search for parameters reads from the start of the file: what was
    // read of it for the headers' facts is read again, on a fresh opening.
    if (!ahead_.empty() || endOfFile_) open();
    if (!input_) return;
    input_->findStreamParameters();
    decodedForFacts_ = true;
  }
  const AVFormatContext* format = input_->format();
  for (unsigned i = 0; i < format->nb_streams; ++i) {
    const AVStream* stream = format->streams[i];
    if (isVideoTrack(stream)) videoTracks_.push_back(videoTrackOf(stream, static_cast<int>(i)));
    if (stream->codecpar->codec_type == AVMEDIA_TYPE_AUDIO) audioTracks_.push_back({static_cast<int>(i)});
  }
  duration_ = timeFromTicks(format->duration, AVRational{1, AV_TIME_BASE});
}
MovieAsset::~MovieAsset() = default;
MovieAsset::MovieAsset(MovieAsset&&) noexcept = default;
MovieAsset& MovieAsset::operator=(MovieAsset&&) noexcept = default;

std::unique_ptr<InputFile> MovieAsset::releaseInput() {
  forgetPeekedPackets();
  return std::move(input_);
}

bool MovieAsset::isCurrent() const { return input_ && input_->isCurrent(); }

int MovieAsset::readPacket(AVPacket* packet) {
  if (!ahead_.empty()) {
    av_packet_move_ref(packet, ahead_.front().get());
    ahead_.pop_front();
    return 0;
  }
  if (endOfFile_) return AVERROR_EOF;
  return av_read_frame(input_->format(), packet);
}

const AVPacket* MovieAsset::peekPacket(std::size_t index) {
  while (ahead_.size() <= index) {
    if (endOfFile_ || !input_) return nullptr;
    av::PacketPtr packet = av::makePacket();
    if (av_read_frame(input_->format(), packet.get()) < 0) {
      // The end stays the end until a seek: readPacket reports it then.
      endOfFile_ = true;
      return nullptr;
    }
    ahead_.push_back(std::move(packet));
  }
  return ahead_[index].get();
}

const AVPacket* MovieAsset::peekStreamPacket(int streamIndex, std::size_t within) {
  for (std::size_t i = 0; i < within; ++i) {
    const AVPacket* packet = peekPacket(i);
    if (!packet) return nullptr;
    if (packet->stream_index == streamIndex) return packet;
  }
  return nullptr;
}

void MovieAsset::forgetPeekedPackets() {
  ahead_.clear();
  endOfFile_ = false;
}
