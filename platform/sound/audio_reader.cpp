#include "platform/sound/audio_reader.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <optional>
#include <string_view>
#include <vector>

#include "platform/av_ptr.h"
#include "platform/error.h"
#include "platform/files/input.h"
#include "platform/sound/audio_decoding.h"

extern "C" {
#include <libavutil/channel_layout.h>
#include <libavutil/samplefmt.h>
}

static_assert(std::endian::native == std::endian::little, "samples are handed out in host order, which must be little-endian");

namespace {

// Frames per chunk: large enough that writing a chunk costs little next to
// decoding it, small enough that memory stays flat whatever the source.
constexpr int kChunkFrames = 16384;
constexpr int kMaxOutputChannels = 8;
// A frame that starts later than the sound before it ends, by more than this
// plus one tick of the stream's clock (times stored in ticks are up to a
// tick off), starts after a gap, which is filled with silence.
constexpr double kGapSeconds = 0.001;
// Silence goes through the resampler in frames of at most this many samples.
constexpr int kSilenceFrameSamples = 4096;

struct ChannelLayout {
  AVChannelLayout value{};
  ChannelLayout() = default;
  ChannelLayout(const ChannelLayout&) = delete;
  ChannelLayout& operator=(const ChannelLayout&) = delete;
  ~ChannelLayout() { av_channel_layout_uninit(&value); }
};

// The layout the resampler is told about: the frame's own when it names its
// channels in the usual order, else the usual layout for its channel count
// (unnamed or custom-ordered channels would be refused).
void usableLayout(const AVChannelLayout& frameLayout, AVChannelLayout& out) {
  if (frameLayout.order == AV_CHANNEL_ORDER_NATIVE && av_channel_layout_check(&frameLayout)) {
    av_channel_layout_copy(&out, &frameLayout);
    return;
  }
  av_channel_layout_default(&out, std::max(frameLayout.nb_channels, 1));
}

} // namespace

struct AudioSampleReader::State {
  std::string path;
  std::unique_ptr<InputFile> input;
  AVStream* stream = nullptr;
  Status readStatus = Status::idle;
  std::string errorText;

  // Output format.
  AVSampleFormat outputFormat = AV_SAMPLE_FMT_NONE;
  int outputRate = 0;
  int outputChannels = 0;
  int bytesPerFrame = 0;

  std::unique_ptr<AudioDecoding> decoding;
  AVFrame* frame = nullptr;  // the decoded frame in hand, the decoding's own
  bool framePending = false; // frame holds decoded samples not yet converted
  bool trackEnded = false;
  bool declaresSound = false;
  std::int64_t fileStart = 0; // the file's start, AV_TIME_BASE units
  // Where the sound decoded so far ends on the stream's clock, in seconds,
  // and how many samples of silence (at the pending frame's rate) go before
  // the pending frame to fill a gap in the stream's times.
  std::optional<double> soundEnd;
  std::int64_t silenceBefore = 0;
  av::FramePtr silence;

  // Resampler, set up from the first frame and again whenever the decoded
  // format changes in the middle of the track.
  av::SwrPtr resampler;
  AVSampleFormat resamplerFormat = AV_SAMPLE_FMT_NONE;
  int resamplerRate = 0;
  ChannelLayout resamplerLayout;

  std::vector<std::uint8_t> chunk;
  int chunkCapacity = 0; // frames
  bool timelineKnown = false;
  std::int64_t nextTicks = 0; // time of the next frame handed out
  std::optional<std::int64_t> endTicks; // where the track's stated time range ends

  [[noreturn]] void failWith(const std::string& what, int code) { throwAverror(what + " " + path, code); }

  void requireSomeSound() const;
  bool trackDeclaresSound() const;
  void placeFrame();
  bool resamplerFits(const AVFrame* samples) const;
  void setUpResampler(const AVFrame* samples);
  bool makeRoom(int filled, int needed);
  bool convert(const AVFrame* samples, int& filled);
  bool convertPendingFrame(int& filled);
  bool convertSilence(int& filled);
  bool flushResampler(int& filled);
  void fillChunk(int& filled);
  void startTimeline();
  void findTrackEnd();
  int trimToTrackEnd(int filled);
};

// At the end of the track: one that gave not one sample although it had
// packets (every packet refused, or a format the decoder opens but turns into
// no samples) or declares sound (a variant the demuxer opens and reads no
// packet of) has failed as a whole; otherwise an empty file of sound would
// pass as a good conversion. A track that declares nothing and has no
// packets really is empty.
void AudioSampleReader::State::requireSomeSound() const {
  if (decoding->samplesDecoded() == 0 && (decoding->hadPackets() || declaresSound))
    throw PlatformError("Cannot decode audio of " + path + ": no sound could be decoded");
}

// Whether the track says it holds sound: a duration of its own above zero,
// or, where it states none, a file of sound alone whose duration is above
// zero. (In a movie, the file's duration may be the pictures'.)
bool AudioSampleReader::State::trackDeclaresSound() const {
  if (stream->duration != AV_NOPTS_VALUE) return stream->duration > 0;
  const AVFormatContext* format = input->format();
  for (unsigned i = 0; i < format->nb_streams; ++i) {
    const AVStream* other = format->streams[i];
    if (other->codecpar->codec_type == AVMEDIA_TYPE_VIDEO && !(other->disposition & AV_DISPOSITION_ATTACHED_PIC))
      return false;
  }
  return format->duration != AV_NOPTS_VALUE && format->duration > 0;
}

// Samples go where their times put them: when the frame just decoded starts
// after the end of the sound before it (a gap in the stream's times), the gap
// is filled with silence, so that what follows stays in step with the
// pictures. Small differences, within a tick of the clock, are rounding.
void AudioSampleReader::State::placeFrame() {
  const double length = frame->sample_rate > 0 ? static_cast<double>(frame->nb_samples) / frame->sample_rate : 0;
  const std::int64_t pts = frame->best_effort_timestamp;
  if (pts == AV_NOPTS_VALUE) {
    if (soundEnd) *soundEnd += length;
    return;
  }
  const double start = static_cast<double>(pts) * av_q2d(stream->time_base);
  if (!soundEnd) {
    soundEnd = start + length;
    return;
  }
  const double gap = start - *soundEnd;
  if (gap > kGapSeconds + av_q2d(stream->time_base) && frame->sample_rate > 0) {
    silenceBefore = std::llround(gap * frame->sample_rate);
    *soundEnd += static_cast<double>(silenceBefore) / frame->sample_rate;
  }
  *soundEnd += length;
}

bool AudioSampleReader::State::resamplerFits(const AVFrame* samples) const {
  return resampler && samples->format == resamplerFormat && samples->sample_rate == resamplerRate &&
         samples->ch_layout.nb_channels == resamplerLayout.value.nb_channels &&
         (samples->ch_layout.order != AV_CHANNEL_ORDER_NATIVE ||
          av_channel_layout_compare(&samples->ch_layout, &resamplerLayout.value) == 0);
}

void AudioSampleReader::State::setUpResampler(const AVFrame* samples) {
  if (samples->sample_rate <= 0 || samples->ch_layout.nb_channels <= 0)
    throw PlatformError("Cannot decode audio of " + path + ": the decoder gives no sample rate or channels");
  av_channel_layout_uninit(&resamplerLayout.value);
  usableLayout(samples->ch_layout, resamplerLayout.value);
  resamplerFormat = static_cast<AVSampleFormat>(samples->format);
  resamplerRate = samples->sample_rate;

  ChannelLayout outputLayout;
  av_channel_layout_default(&outputLayout.value, outputChannels);
  SwrContext* context = nullptr;
  int status = swr_alloc_set_opts2(&context, &outputLayout.value, outputFormat, outputRate, &resamplerLayout.value,
                                   resamplerFormat, resamplerRate, 0, nullptr);
  av::SwrPtr made(context);
  if (status < 0) failWith("Cannot convert audio of", status);
  if (resamplerLayout.value.nb_channels == 1) {
    // FFmpeg's own mono upmix lowers each side by 3 dB; a mono recording is
    // meant to sound as loud from both speakers as it was recorded.
    double fullLevel[kMaxOutputChannels];
    std::fill_n(fullLevel, kMaxOutputChannels, 1.0);
    status = swr_set_matrix(made.get(), fullLevel, 1);
    if (status < 0) failWith("Cannot convert audio of", status);
  }
  status = swr_init(made.get());
  if (status < 0) failWith("Cannot convert audio of", status);
  resampler = std::move(made);
}

// Whether `needed` more frames fit behind `filled`; an empty chunk grows to
// take them (a source whose decoded frames are longer than a chunk).
bool AudioSampleReader::State::makeRoom(int filled, int needed) {
  if (filled + needed <= chunkCapacity) return true;
  if (filled > 0) return false;
  chunkCapacity = needed;
  chunk.resize(static_cast<size_t>(chunkCapacity) * static_cast<size_t>(bytesPerFrame));
  return true;
}

// Converts the frame samples into the chunk behind filled. false when
// they do not fit and the chunk must go out first.
bool AudioSampleReader::State::convert(const AVFrame* samples, int& filled) {
  if (!resamplerFits(samples)) {
    if (resampler && !flushResampler(filled)) return false;
    setUpResampler(samples);
  }
  int bound = swr_get_out_samples(resampler.get(), samples->nb_samples);
  if (bound < 0) failWith("Cannot convert audio of", bound);
  if (!makeRoom(filled, bound)) return false;
  uint8_t* out = chunk.data() + static_cast<size_t>(filled) * static_cast<size_t>(bytesPerFrame);
  int got = swr_convert(resampler.get(), &out, chunkCapacity - filled,
                        const_cast<const uint8_t**>(samples->extended_data), samples->nb_samples);
  if (got < 0) failWith("Cannot convert audio of", got);
  filled += got;
  return true;
}

bool AudioSampleReader::State::convertPendingFrame(int& filled) {
  if (!convert(frame, filled)) return false;
  framePending = false;
  return true;
}

// Converts the next part of the silence before the pending frame, in its
// format, so that the resampler runs on through the gap.
bool AudioSampleReader::State::convertSilence(int& filled) {
  const int count = static_cast<int>(std::min<std::int64_t>(silenceBefore, kSilenceFrameSamples));
  if (!silence) silence = av::makeFrame();
  if (silence->format != frame->format || silence->sample_rate != frame->sample_rate || silence->nb_samples != count ||
      av_channel_layout_compare(&silence->ch_layout, &frame->ch_layout) != 0) {
    av_frame_unref(silence.get());
    silence->format = frame->format;
    silence->sample_rate = frame->sample_rate;
    silence->nb_samples = count;
    int status = av_channel_layout_copy(&silence->ch_layout, &frame->ch_layout);
    if (status >= 0) status = av_frame_get_buffer(silence.get(), 0);
    if (status < 0) failWith("Cannot convert audio of", status);
    status = av_samples_set_silence(silence->extended_data, 0, count, silence->ch_layout.nb_channels,
                                    static_cast<AVSampleFormat>(silence->format));
    if (status < 0) failWith("Cannot convert audio of", status);
  }
  if (!convert(silence.get(), filled)) return false;
  silenceBefore -= count;
  return true;
}

// Moves what the resampler still holds (its delay line, padded out) into the
// chunk and retires it. false when the chunk must go out first.
bool AudioSampleReader::State::flushResampler(int& filled) {
  int bound = swr_get_out_samples(resampler.get(), 0);
  if (bound < 0) failWith("Cannot convert audio of", bound);
  if (!makeRoom(filled, bound)) return false;
  uint8_t* out = chunk.data() + static_cast<size_t>(filled) * static_cast<size_t>(bytesPerFrame);
  int got = swr_convert(resampler.get(), &out, chunkCapacity - filled, nullptr, 0);
  if (got < 0) failWith("Cannot convert audio of", got);
  filled += got;
  resampler.reset();
  return true;
}

void AudioSampleReader::State::startTimeline() {
  timelineKnown = true;
  std::int64_t pts = frame->best_effort_timestamp;
  if (pts == AV_NOPTS_VALUE) return;
  const AVRational outputBase{1, outputRate};
  nextTicks = av_rescale_q(pts, stream->time_base, outputBase);
  nextTicks -= av_rescale_q(fileStart, av_get_time_base_q(), outputBase);
}

// In QuickTime and MPEG-4 files the track's duration (its edit list) says
// exactly where the sound ends; the last coded frame usually runs past it
// with encoder padding, which players cut off and so do we. Other containers
// state no such exact end (or one estimated from the bit rate), so their
// decoded samples are taken whole.
void AudioSampleReader::State::findTrackEnd() {
  std::string_view demuxer = input->format()->iformat->name;
  if (demuxer.find("mp4") == std::string_view::npos && demuxer.find("mov") == std::string_view::npos) return;
  if (stream->duration <= 0 || stream->duration == AV_NOPTS_VALUE) return;
  const AVRational outputBase{1, outputRate};
  std::int64_t trackStart = stream->start_time == AV_NOPTS_VALUE ? 0 : stream->start_time;
  endTicks = av_rescale_q(trackStart + stream->duration, stream->time_base, outputBase) -
             av_rescale_q(fileStart, av_get_time_base_q(), outputBase);
}

// The frames of a chunk of `filled` frames that lie before the track's end;
// reaching the end ends the track.
int AudioSampleReader::State::trimToTrackEnd(int filled) {
  if (!endTicks || nextTicks + filled <= *endTicks) return filled;
  trackEnded = true;
  framePending = false;
  resampler.reset();
  return static_cast<int>(std::clamp<std::int64_t>(*endTicks - nextTicks, 0, filled));
}

// Converts decoded frames into the chunk until it is full or the track has
// ended; filled counts the frames it holds (0 at the end: nothing more), also
// when a failure interrupts it.
void AudioSampleReader::State::fillChunk(int& filled) {
  while (filled < kChunkFrames) {
    if (!framePending && !trackEnded) {
      frame = decoding->next();
      framePending = frame != nullptr;
      trackEnded = !framePending;
      if (trackEnded) requireSomeSound();
      if (framePending && !timelineKnown) startTimeline();
      if (framePending) placeFrame();
    }
    if (framePending && silenceBefore > 0) {
      if (!convertSilence(filled)) break;
      continue;
    }
    if (framePending) {
      if (!convertPendingFrame(filled)) break;
      continue;
    }
    if (resampler && !flushResampler(filled)) break;
    break; // the track has ended and the resampler is empty
  }
}

std::string whyUnreadable(const std::string& path) {
  try {
    InputFile probe(path);
  } catch (const PlatformError& error) {
    return error.what();
  }
  return {};
}

AudioSampleReader::AudioSampleReader(MovieAsset& asset, const AudioTrack& track) : state_(std::make_unique<State>()) {
  state_->path = asset.path();
  const std::string what = "Cannot read audio of " + asset.path();
  state_->input = asset.releaseInput();
  if (!state_->input) throw PlatformError(what + ": the file is not open");
  AVFormatContext* format = state_->input->format();
  if (track.streamIndex < 0 || static_cast<unsigned>(track.streamIndex) >= format->nb_streams ||
      format->streams[track.streamIndex]->codecpar->codec_type != AVMEDIA_TYPE_AUDIO)
    throw PlatformError(what + ": no such audio track");
  state_->stream = format->streams[track.streamIndex];
  // The demuxer may skip every other stream's data instead of handing it to us.
  for (unsigned i = 0; i < format->nb_streams; ++i)
    if (format->streams[i] != state_->stream) format->streams[i]->discard = AVDISCARD_ALL;
}

AudioSampleReader::~AudioSampleReader() = default;

bool AudioSampleReader::setOutputSettings(const PcmSettings& settings) {
  const bool integer16 = !settings.isFloat && settings.bitDepth == 16;
  const bool float32 = settings.isFloat && settings.bitDepth == 32;
  if (state_->readStatus != Status::idle || settings.formatId != pcm.formatId || settings.isBigEndian ||
      settings.isNonInterleaved || !(integer16 || float32) || settings.sampleRate <= 0 || settings.channelCount < 1 ||
      settings.channelCount > kMaxOutputChannels)
    return false;
  state_->outputFormat = integer16 ? AV_SAMPLE_FMT_S16 : AV_SAMPLE_FMT_FLT;
  state_->outputRate = settings.sampleRate;
  state_->outputChannels = settings.channelCount;
  state_->bytesPerFrame = settings.channelCount * settings.bitDepth / 8;
  return true;
}

bool AudioSampleReader::startReading() {
  if (state_->readStatus != Status::idle) return false;
  if (state_->outputFormat == AV_SAMPLE_FMT_NONE) {
    state_->readStatus = Status::failed;
    state_->errorText = "Cannot read audio of " + state_->path + ": no output format was chosen";
    return false;
  }
  State& s = *state_;
  try {
    s.decoding = std::make_unique<AudioDecoding>(*s.input, s.stream, s.path);
  } catch (const PlatformError& error) {
    s.readStatus = Status::failed;
    s.errorText = error.what();
    return false;
  }
  // What is learnt of the file is learnt now: from here on its demuxer is
  // the decoding thread's.
  const std::int64_t start = s.input->format()->start_time;
  s.fileStart = start == AV_NOPTS_VALUE ? 0 : start;
  s.findTrackEnd();
  s.declaresSound = s.trackDeclaresSound();
  s.decoding->start();
  state_->chunkCapacity = kChunkFrames;
  state_->chunk.resize(static_cast<size_t>(kChunkFrames) * static_cast<size_t>(state_->bytesPerFrame));
  state_->readStatus = Status::reading;
  return true;
}

std::optional<AudioChunk> AudioSampleReader::nextChunk() {
  State& s = *state_;
  if (s.readStatus != Status::reading) return std::nullopt;
  int filled = 0;
  try {
    s.fillChunk(filled);
  } catch (const PlatformError& error) {
    // What was converted before the failure still goes out; the next call ends.
    s.readStatus = Status::failed;
    s.errorText = error.what();
  } catch (const std::bad_alloc&) {
    s.readStatus = Status::failed;
    s.errorText = "Cannot read audio of " + s.path + ": out of memory";
  }
  filled = s.trimToTrackEnd(filled);
  if (filled == 0) {
    if (s.readStatus == Status::reading) s.readStatus = Status::completed;
    return std::nullopt;
  }
  AudioChunk out{{s.chunk.data(), static_cast<size_t>(filled) * static_cast<size_t>(s.bytesPerFrame)},
                 MediaTime{s.nextTicks, s.outputRate, MediaTime::State::valid}};
  s.nextTicks += filled;
  return out;
}

AudioSampleReader::Status AudioSampleReader::status() const { return state_->readStatus; }

const std::string& AudioSampleReader::errorText() const { return state_->errorText; }
