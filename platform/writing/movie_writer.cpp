#include "platform/writing/movie_writer.h"

#include <algorithm>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <functional>
#include <limits>
#include <mutex>
#include <thread>
#include <vector>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/mathematics.h>
#include <libavutil/pixdesc.h>
#include <libswscale/swscale.h>
}

#include "platform/av_ptr.h"
#include "platform/process/background.h"
#include "platform/writing/encoders.h"
#include "platform/error.h"
#include "platform/files/muxer_output.h"
#include "platform/files/output_file.h"
#include "platform/pictures/picture_frame.h"
#include "platform/pictures/scaler.h"

namespace {

// Frames waiting for the writer thread; with the one it converts and the one
// the caller draws, the pool needs two more buffers than this.
constexpr std::size_t kVideoQueueDepth = 2;
constexpr int kPoolBuffers = static_cast<int>(kVideoQueueDepth) + 2;
constexpr std::size_t kAudioQueueDepth = 4;
// How far appended audio may run ahead of the last appended frame.
constexpr double kMaxAudioLeadSeconds = 1;
// Samples per encoder call for codecs that take any number (PCM).
constexpr int kPcmFrameSamples = 4096;
// Bicubic chroma filtering; accurate rounding only into formats deeper than
// 8 bits: into 8-bit 4:2:0 it measured no better (SSIM against the source
// frames) and cost a tenth of the whole encode.
constexpr int kScaleFlags = SWS_BICUBIC;
constexpr int kDeepScaleFlags = SWS_BICUBIC | SWS_ACCURATE_RND;

// One request to the writer thread.
struct Job {
  enum class Kind { video, audio, videoEnd, audioEnd, sessionEnd, finish };
  Kind kind = Kind::video;
  std::int64_t time = 0; // video time base (video, sessionEnd), or samples (audio)
  int input = 0;         // audio input
  PooledPixels pixels;
  std::shared_ptr<const Picture::Data> picture;
  std::vector<std::uint8_t> samples;
  std::function<void()> done;
};

// Frames for an encoder that may hold on to the ones it was sent (frame
// threads keep a reference until their turn comes): the first one free again
// is reused, so a run of frames allocates only as many as the encoder holds.
class FrameRing {
public:
  explicit FrameRing(std::function<av::FramePtr()> make) : make_(std::move(make)) {}

  AVFrame* writable() {
    for (av::FramePtr& frame : frames_)
      if (av_frame_is_writable(frame.get())) return frame.get();
    frames_.push_back(make_());
    return frames_.back().get();
  }

private:
  std::function<av::FramePtr()> make_;
  std::vector<av::FramePtr> frames_;
};

// Interleaved 16-bit samples that start at a sample position.
struct HeldSamples {
  std::int64_t start = 0;
  std::vector<std::uint8_t> bytes;
};

struct AudioTrack {
  AudioSettings settings;
  av::CodecContextPtr encoder;
  AVStream* stream = nullptr;
  std::optional<FrameRing> frames;
  AVFrame* frame = nullptr; // being filled, or none
  int frameSamples = 0;
  std::deque<HeldSamples> held;
  std::int64_t encodedUpTo = 0; // position after the last sample handed to the encoder
  bool started = false;
};

} // namespace

// Everything the writer does to the file: used by the caller's thread until
// writing starts, and by the writer thread alone afterwards.
struct Engine {
  std::string path;
  MovieContainer container;

  bool hasVideo = false;
  VideoSettings videoSettings;
  VideoTrackLook look;
  av::CodecContextPtr videoEncoder;
  av::CodecContextPtr triedEncoder; // opened by canApply, kept for addVideoInput
  VideoSettings triedSettings;
  std::vector<AudioTrack> audio;

  std::unique_ptr<MuxerOutput> output;
  av::OutputFormatPtr format;
  AVStream* videoStream = nullptr;
  CachedScaler scaler;
  std::optional<FrameRing> videoFrames;
  AVFrame* videoFrame = nullptr; // the one being filled
  av::PacketPtr packet;

  // Times of the frames given to the encoder and not yet behind the muxer,
  // increasing: a packet lasts until the next frame's time, or the session end.
  std::deque<std::int64_t> frameTimes;
  std::deque<av::PacketPtr> heldPackets;
  std::vector<av::PacketPtr> sparePackets;
  std::int64_t lastFrameTime = 0;
  bool anyFrame = false;
  std::optional<std::int64_t> videoEnd;   // where the last frame ends, when the caller said so
  std::optional<std::int64_t> sessionEnd; // where the movie ends: sound is cut there
  bool finishing = false;
  bool tracksEndOnTheirOwn = false; // no session end will come

  Engine(std::string p, MovieContainer c) : path(std::move(p)), container(c) {}

  [[noreturn]] void refuse(const std::string& what, int code) const;
  void start();
  void process(Job& job);
  void finish();

private:
  void addStreams();
  void encodeVideo(Job& job);
  void convertInto(Job& job);
  void sendVideo(const AVFrame* frame);
  std::optional<std::int64_t> durationOf(std::int64_t pts) const;
  void writeResolvedVideoPackets();
  void writePacket(AVPacket* packet, AVStream* stream, AVRational from);
  void holdAudio(Job& job);
  std::int64_t audioHorizon(const AudioTrack& track) const;
  void encodeAudioUpTo(AudioTrack& track, std::int64_t limit);
  void feedAudio(AudioTrack& track, const std::uint8_t* samples, std::int64_t count);
  void sendAudioFrame(AudioTrack& track);
  void sendAudio(AudioTrack& track, const AVFrame* frame);
};

struct MovieWriter::Shared {
  // Fixed once writing starts, so readable by the caller without the engine.
  std::string path;
  Rational videoTimeBase{1, 60000};
  ColorTags videoColor;
  std::vector<AudioSettings> audioSettings;

  mutable std::mutex mutex;
  std::condition_variable wake;
  std::deque<Job> jobs;
  Status status = Status::idle;
  std::string errorText;
  bool outputExisted = false;

  // What the caller has appended, for readiness.
  std::size_t queuedVideo = 0;
  std::vector<std::size_t> queuedAudio;
  std::vector<double> audioAppendedEnd; // seconds
  std::vector<bool> audioFinished;
  std::vector<std::int64_t> audioNextTime;
  std::optional<std::int64_t> lastVideoTime;
  bool videoFinished = false;
  bool finishRequested = false;

  bool stop = false;
  bool threadDone = false;
  std::optional<BackgroundWork> detached; // held while finishing goes on without an owner
  std::thread thread;

  std::shared_ptr<PixelPool> pool;
  std::vector<std::vector<std::uint8_t>> spareSampleBuffers;
  std::unique_ptr<Engine> engine;

  // Under the lock: the first failure wins.
  void failLocked(const std::string& text) {
    if (status == Status::failed) return;
    status = Status::failed;
    errorText = text;
  }
  void fail(const std::string& text) {
    std::lock_guard lock(mutex);
    failLocked(text);
  }
  bool push(Job job) {
    {
      std::lock_guard lock(mutex);
      if (status != Status::writing) return false;
      jobs.push_back(std::move(job));
    }
    wake.notify_one();
    return true;
  }
};

namespace {

bool isWriting(const MovieWriter::Shared& s) { return s.status == MovieWriter::Status::writing; }

void releaseJob(MovieWriter::Shared& s, Job& job) {
  std::lock_guard lock(s.mutex);
  if (job.kind == Job::Kind::video) --s.queuedVideo;
  if (job.kind == Job::Kind::audio) {
    --s.queuedAudio[static_cast<size_t>(job.input)];
    job.samples.clear();
    s.spareSampleBuffers.push_back(std::move(job.samples));
  }
}

void runWriter(std::shared_ptr<MovieWriter::Shared> s) {
  for (;;) {
    Job job;
    bool healthy;
    {
      std::unique_lock lock(s->mutex);
      s->wake.wait(lock, [&] { return s->stop || !s->jobs.empty(); });
      if (s->stop) break;
      job = std::move(s->jobs.front());
      s->jobs.pop_front();
      healthy = isWriting(*s);
    }
    try {
      if (healthy && job.kind == Job::Kind::finish) s->engine->finish();
      else if (healthy) s->engine->process(job);
    } catch (const PlatformError& error) {
      s->fail(error.what());
    } catch (const std::bad_alloc&) {
      s->fail("Cannot write " + s->path + ": out of memory");
    } catch (const std::exception& error) {
      // Nothing may leave the writer's thread: that would end the process.
      s->fail("Cannot write " + s->path + ": " + error.what());
    }
    if (job.kind == Job::Kind::finish) {
      // The file is closed before anyone hears that it is done.
      s->engine.reset();
      {
        std::lock_guard lock(s->mutex);
        if (isWriting(*s)) s->status = MovieWriter::Status::completed;
      }
      if (job.done) job.done();
      break;
    }
    releaseJob(*s, job);
  }
  std::lock_guard lock(s->mutex);
  s->jobs.clear(); // pool buffers go back while the pool still stands
  s->engine.reset(); // what was written stays; the file is closed
  s->threadDone = true;
  s->detached.reset();
}

} // namespace

// ---------------------------------------------------------------- Engine

void Engine::refuse(const std::string& what, int code) const {
  if (output) throwMuxerError(*output, what, code);
  throwAverror(what + " " + path, code);
}

void Engine::addStreams() {
  if (hasVideo) {
    videoStream = avformat_new_stream(format.get(), nullptr);
    if (!videoStream) refuse("Cannot write", AVERROR(ENOMEM));
    int status = avcodec_parameters_from_context(videoStream->codecpar, videoEncoder.get());
    if (status < 0) refuse("Cannot write", status);
    if (unsigned tag = containerTag(videoSettings.codec)) videoStream->codecpar->codec_tag = tag;
    videoStream->time_base = videoEncoder->time_base;
    videoStream->sample_aspect_ratio = videoEncoder->sample_aspect_ratio;
    if (videoEncoder->framerate.num > 0) videoStream->avg_frame_rate = videoEncoder->framerate;
    if (look.displayMatrix) {
      auto* matrix = static_cast<std::uint8_t*>(av_malloc(sizeof(std::int32_t) * 9));
      if (!matrix) refuse("Cannot write", AVERROR(ENOMEM));
      std::memcpy(matrix, look.displayMatrix->data(), sizeof(std::int32_t) * 9);
      status = av_stream_add_side_data(videoStream, AV_PKT_DATA_DISPLAYMATRIX, matrix, sizeof(std::int32_t) * 9);
      if (status < 0) {
        av_free(matrix);
        refuse("Cannot write", status);
      }
    }
  }
  for (AudioTrack& track : audio) {
    track.stream = avformat_new_stream(format.get(), nullptr);
    if (!track.stream) refuse("Cannot write", AVERROR(ENOMEM));
    int status = avcodec_parameters_from_context(track.stream->codecpar, track.encoder.get());
    if (status < 0) refuse("Cannot write", status);
    track.stream->time_base = track.encoder->time_base;
  }
}

void Engine::start() {
  output = std::make_unique<MuxerOutput>(path); // throws OutputExistsError
  format = makeMuxer(*output, container == MovieContainer::quickTime ? "mov" : "mp4");
  addStreams();
  writeMuxerHeader(format.get(), *output);

  packet = av::makePacket();
  if (hasVideo) {
    const AVCodecContext* encoder = videoEncoder.get();
    videoFrames.emplace([this, encoder] {
      av::FramePtr frame = av::makeFrame();
      frame->format = encoder->pix_fmt;
      frame->width = encoder->width;
      frame->height = encoder->height;
      // prores_ks writes the frame's own colour description into each frame.
      frame->color_primaries = encoder->color_primaries;
      frame->color_trc = encoder->color_trc;
      frame->colorspace = encoder->colorspace;
      frame->color_range = encoder->color_range;
      int made = av_frame_get_buffer(frame.get(), 0); // FFmpeg's padded planes
      if (made < 0) refuse("Cannot encode video for", made);
      return frame;
    });
  }
  for (AudioTrack& track : audio) {
    track.frameSamples = track.encoder->frame_size > 0 ? track.encoder->frame_size : kPcmFrameSamples;
    const AVCodecContext* encoder = track.encoder.get();
    const int samples = track.frameSamples;
    track.frames.emplace([this, encoder, samples] {
      av::FramePtr frame = av::makeFrame();
      frame->format = encoder->sample_fmt;
      frame->nb_samples = samples;
      frame->sample_rate = encoder->sample_rate;
      int made = av_channel_layout_copy(&frame->ch_layout, &encoder->ch_layout);
      if (made >= 0) made = av_frame_get_buffer(frame.get(), 0);
      if (made < 0) refuse("Cannot encode audio for", made);
      return frame;
    });
  }
}

void Engine::process(Job& job) {
  switch (job.kind) {
  case Job::Kind::video: encodeVideo(job); break;
  case Job::Kind::audio: holdAudio(job); break;
  case Job::Kind::sessionEnd:
    sessionEnd = job.time;
    writeResolvedVideoPackets();
    for (AudioTrack& track : audio) encodeAudioUpTo(track, audioHorizon(track));
    break;
  case Job::Kind::videoEnd:
    if (job.time != std::numeric_limits<std::int64_t>::min() && (job.time > lastFrameTime || !anyFrame))
      videoEnd = job.time;
    writeResolvedVideoPackets();
    break;
  case Job::Kind::audioEnd:
  case Job::Kind::finish: break;
  }
}

void Engine::convertInto(Job& job) {
  videoFrame = videoFrames->writable();
  CachedScaler::Key key;
  key.dstWidth = videoFrame->width;
  key.dstHeight = videoFrame->height;
  key.dstFormat = static_cast<AVPixelFormat>(videoFrame->format);
  key.dstMatrix = videoSettings.color.matrix;
  key.dstFullRange = videoSettings.color.fullRange;
  const AVPixFmtDescriptor* target = av_pix_fmt_desc_get(key.dstFormat);
  key.flags = target && target->comp[0].depth > 8 ? kDeepScaleFlags : kScaleFlags;
  const std::string what = "Cannot convert a frame for " + path;
  if (job.picture) {
    const AVFrame* source = job.picture->frame.get();
    key.srcWidth = source->width;
    key.srcHeight = source->height;
    key.srcFormat = static_cast<AVPixelFormat>(source->format);
    key.srcMatrix = job.picture->matrix;
    key.srcFullRange = job.picture->fullRange;
    // YCbCr taken as it is keeps its matrix: swscale would otherwise take a
    // detour through 8-bit R'G'B' to change it.
    const AVPixFmtDescriptor* from = av_pix_fmt_desc_get(key.srcFormat);
    if (from && !(from->flags & (AV_PIX_FMT_FLAG_RGB | AV_PIX_FMT_FLAG_PAL)) && from->nb_components >= 3)
      key.dstMatrix = key.srcMatrix;
    scaler.scale(key, source->data, source->linesize, videoFrame->data, videoFrame->linesize, what);
    return;
  }
  const PixelLayout& layout = job.pixels.layout();
  key.srcWidth = layout.width;
  key.srcHeight = layout.height;
  key.srcFormat = AV_PIX_FMT_BGRA;
  const std::uint8_t* planes[4] = {job.pixels.data(), nullptr, nullptr, nullptr};
  const int strides[4] = {static_cast<int>(layout.bytesPerRow), 0, 0, 0};
  scaler.scale(key, planes, strides, videoFrame->data, videoFrame->linesize, what);
}

void Engine::encodeVideo(Job& job) {
  convertInto(job);
  job.pixels = {}; // back to the pool before the encoder's turn
  job.picture.reset();
  videoFrame->pts = job.time;
  frameTimes.push_back(job.time);
  lastFrameTime = job.time;
  anyFrame = true;
  sendVideo(videoFrame);
}

// Sends frame (null: the end) and takes every packet that is ready.
void Engine::sendVideo(const AVFrame* frame) {
  int status = avcodec_send_frame(videoEncoder.get(), frame);
  if (status < 0 && status != AVERROR_EOF) refuse("Cannot encode video for", status);
  for (;;) {
    av::PacketPtr out;
    if (sparePackets.empty()) {
      out = av::makePacket();
    } else {
      out = std::move(sparePackets.back());
      sparePackets.pop_back();
    }
    status = avcodec_receive_packet(videoEncoder.get(), out.get());
    if (status == AVERROR(EAGAIN) || status == AVERROR_EOF) {
      sparePackets.push_back(std::move(out));
      break;
    }
    if (status < 0) refuse("Cannot encode video for", status);
    heldPackets.push_back(std::move(out));
  }
  writeResolvedVideoPackets();
}

std::optional<std::int64_t> Engine::durationOf(std::int64_t pts) const {
  auto next = std::upper_bound(frameTimes.begin(), frameTimes.end(), pts);
  if (next != frameTimes.end()) return *next - pts;
  if (std::optional<std::int64_t> end = videoEnd ? videoEnd : sessionEnd) return std::max<std::int64_t>(*end - pts, 1);
  return std::nullopt;
}

// Packets go to the muxer in the encoder's order once it is known how long
// each lasts: until the next frame's time, the last one until the session end.
void Engine::writeResolvedVideoPackets() {
  while (!heldPackets.empty()) {
    AVPacket* next = heldPackets.front().get();
    std::optional<std::int64_t> duration = durationOf(next->pts);
    if (!duration) return;
    next->duration = *duration;
    std::int64_t dts = next->dts;
    writePacket(next, videoStream, videoEncoder->time_base);
    sparePackets.push_back(std::move(heldPackets.front()));
    heldPackets.pop_front();
    // Later packets show frames at or after this decoding time.
    while (frameTimes.size() > 1 && frameTimes.front() < dts) frameTimes.pop_front();
  }
}

void Engine::writePacket(AVPacket* out, AVStream* stream, AVRational from) {
  out->stream_index = stream->index;
  av_packet_rescale_ts(out, from, stream->time_base);
  // Streams are written as they come, not held back for interleaving: the
  // inputs' queues keep audio within a second of the video.
  int status = av_write_frame(format.get(), out);
  av_packet_unref(out);
  if (status < 0) refuse("Cannot write", status);
}

void Engine::holdAudio(Job& job) {
  AudioTrack& track = audio.at(static_cast<size_t>(job.input));
  track.held.push_back(HeldSamples{job.time, std::move(job.samples)});
  job.samples = {};
  encodeAudioUpTo(track, audioHorizon(track));
}

// How far audio may be encoded now: to the session end once it is known;
// before that, to the last frame's time, which the end cannot precede.
// Finishing without a session end lets every track end where its sound ends.
std::int64_t Engine::audioHorizon(const AudioTrack& track) const {
  const int rate = track.settings.sampleRate;
  if (sessionEnd) return av_rescale_q(*sessionEnd, videoEncoder->time_base, AVRational{1, rate});
  if (!hasVideo || finishing || tracksEndOnTheirOwn) return std::numeric_limits<std::int64_t>::max();
  if (!anyFrame) return 0;
  return av_rescale_q_rnd(lastFrameTime, videoEncoder->time_base, AVRational{1, rate}, AV_ROUND_DOWN);
}

// Encodes held samples, and silence where none were given, up to limit (a
// sample position) or to the end of what is held, whichever comes first.
void Engine::encodeAudioUpTo(AudioTrack& track, std::int64_t limit) {
  const std::int64_t frameBytes = 2 * track.settings.channels;
  if (!track.started && !track.held.empty()) {
    // The track begins where its first sample lies; the muxer's edit list
    // keeps it in place, with no silence of ours before it.
    track.encodedUpTo = std::max<std::int64_t>(0, track.held.front().start);
    track.started = true;
  }
  while (!track.held.empty() && track.encodedUpTo < limit) {
    HeldSamples& next = track.held.front();
    const std::int64_t heldEnd = next.start + static_cast<std::int64_t>(next.bytes.size()) / frameBytes;
    if (heldEnd <= track.encodedUpTo) { // all of it overlaps what is already in
      track.held.pop_front();
      continue;
    }
    if (next.start > track.encodedUpTo) {
      feedAudio(track, nullptr, std::min(next.start, limit) - track.encodedUpTo);
      continue;
    }
    const std::int64_t from = track.encodedUpTo - next.start;
    const std::int64_t count = std::min(heldEnd, limit) - track.encodedUpTo;
    feedAudio(track, next.bytes.data() + from * frameBytes, count);
  }
}

// Copies count samples (null: silence) into the encoder's frame, sending each
// frame as it fills.
void Engine::feedAudio(AudioTrack& track, const std::uint8_t* samples, std::int64_t count) {
  const int channels = track.settings.channels;
  while (count > 0) {
    if (!track.frame) {
      track.frame = track.frames->writable();
      track.frame->nb_samples = 0; // filled so far
    }
    AVFrame* frame = track.frame;
    const int room = track.frameSamples - frame->nb_samples;
    const int n = static_cast<int>(std::min<std::int64_t>(room, count));
    if (frame->format == AV_SAMPLE_FMT_FLTP) {
      for (int c = 0; c < channels; ++c) {
        float* out = reinterpret_cast<float*>(frame->extended_data[c]) + frame->nb_samples;
        for (int i = 0; i < n; ++i) {
          std::int16_t value = 0;
          if (samples) std::memcpy(&value, samples + (std::size_t(i) * channels + c) * 2, 2);
          out[i] = static_cast<float>(value) / 32768.0f;
        }
      }
    } else {
      std::uint8_t* out = frame->data[0] + std::size_t(frame->nb_samples) * channels * 2;
      if (samples) std::memcpy(out, samples, std::size_t(n) * channels * 2);
      else std::memset(out, 0, std::size_t(n) * channels * 2);
    }
    frame->nb_samples += n;
    track.encodedUpTo += n;
    if (samples) samples += std::size_t(n) * channels * 2;
    count -= n;
    if (frame->nb_samples == track.frameSamples) sendAudioFrame(track);
  }
}

// Sends the frame as filled so far (a short one only at the end).
void Engine::sendAudioFrame(AudioTrack& track) {
  AVFrame* frame = std::exchange(track.frame, nullptr);
  if (!frame || frame->nb_samples == 0) return;
  frame->pts = track.encodedUpTo - frame->nb_samples;
  sendAudio(track, frame);
}

void Engine::sendAudio(AudioTrack& track, const AVFrame* frame) {
  int status = avcodec_send_frame(track.encoder.get(), frame);
  if (status < 0 && status != AVERROR_EOF) refuse("Cannot encode audio for", status);
  for (;;) {
    status = avcodec_receive_packet(track.encoder.get(), packet.get());
    if (status == AVERROR(EAGAIN) || status == AVERROR_EOF) break;
    if (status < 0) refuse("Cannot encode audio for", status);
    writePacket(packet.get(), track.stream, track.encoder->time_base);
  }
}

void Engine::finish() {
  finishing = true;
  if (hasVideo) {
    // Told nothing of the end, the last frame lasts as long as the one before it.
    if (!videoEnd && !sessionEnd && frameTimes.size() >= 2)
      videoEnd = lastFrameTime + (frameTimes.back() - frameTimes[frameTimes.size() - 2]);
    if (!videoEnd && !sessionEnd) videoEnd = lastFrameTime + 1;
    sendVideo(nullptr);
    writeResolvedVideoPackets();
  }
  for (AudioTrack& track : audio) {
    encodeAudioUpTo(track, audioHorizon(track));
    sendAudioFrame(track);
    sendAudio(track, nullptr);
  }
  int status = av_write_trailer(format.get());
  if (status < 0) refuse("Cannot write", status);
  output->flush();
  if (!output->writeError().empty()) throw PlatformError(output->writeError());
}

// ---------------------------------------------------------------- MovieWriter

MovieWriter::MovieWriter(std::string path, MovieContainer container) : shared_(std::make_shared<Shared>()) {
  shared_->path = path;
  shared_->engine = std::make_unique<Engine>(std::move(path), container);
}

MovieWriter::~MovieWriter() {
  Shared& s = *shared_;
  std::unique_lock lock(s.mutex);
  if (!s.thread.joinable()) return;
  if (s.finishRequested && !s.threadDone) {
    // Finishing goes on by itself; it holds what it needs.
    s.detached.emplace();
    lock.unlock();
    s.thread.detach();
    return;
  }
  s.stop = !s.finishRequested;
  lock.unlock();
  s.wake.notify_one();
  s.thread.join();
}

const std::string& MovieWriter::path() const { return shared_->path; }

bool MovieWriter::canApply(const VideoSettings& settings) {
  Engine& e = *shared_->engine;
  if (e.triedEncoder && e.triedSettings == settings) return true;
  std::string why;
  e.triedEncoder = openVideoEncoder(settings, why);
  e.triedSettings = settings;
  return e.triedEncoder != nullptr;
}

bool MovieWriter::addVideoInput(const VideoSettings& settings, const VideoTrackLook& look) {
  Shared& s = *shared_;
  if (s.status != Status::idle || s.engine->hasVideo || !canApply(settings)) return false;
  Engine& e = *s.engine;
  s.pool = PixelPool::make(settings.width, settings.height, kPoolBuffers);
  if (!s.pool) return false;
  e.videoEncoder = std::move(e.triedEncoder);
  e.videoSettings = settings;
  s.videoTimeBase = settings.timeBase;
  s.videoColor = settings.color;
  e.look = look;
  e.hasVideo = true;
  return true;
}

std::optional<int> MovieWriter::addAudioInput(const AudioSettings& settings) {
  Shared& s = *shared_;
  if (s.status != Status::idle) return std::nullopt;
  std::string why;
  av::CodecContextPtr encoder = openAudioEncoder(settings, why);
  if (!encoder) return std::nullopt;
  AudioTrack track;
  track.settings = settings;
  track.encoder = std::move(encoder);
  s.engine->audio.push_back(std::move(track));
  s.audioSettings.push_back(settings);
  s.queuedAudio.push_back(0);
  s.audioAppendedEnd.push_back(0);
  s.audioFinished.push_back(false);
  s.audioNextTime.push_back(0);
  return static_cast<int>(s.engine->audio.size() - 1);
}

void MovieWriter::letTracksEndOnTheirOwn() {
  if (shared_->status == Status::idle) shared_->engine->tracksEndOnTheirOwn = true;
}

bool MovieWriter::startWriting() {
  Shared& s = *shared_;
  if (s.status != Status::idle) return false;
  try {
    s.engine->start();
  } catch (const OutputExistsError&) {
    s.outputExisted = true;
    s.failLocked("Cannot create " + s.path + ": File exists");
    return false;
  } catch (const PlatformError& error) {
    s.failLocked(error.what());
    s.engine->format.reset();
    return false;
  }
  s.status = Status::writing;
  s.thread = std::thread(runWriter, shared_);
  return true;
}

bool MovieWriter::outputExisted() const { return shared_->outputExisted; }

bool MovieWriter::isVideoReadyForMore() const {
  const Shared& s = *shared_;
  std::lock_guard lock(s.mutex);
  return isWriting(s) && !s.videoFinished && s.queuedVideo < kVideoQueueDepth;
}

PooledPixels MovieWriter::videoBuffer() { return shared_->pool ? shared_->pool->lend() : PooledPixels{}; }

namespace {

// Queues a frame if the writer takes one at time; a time that does not
// follow the last one fails the writer, as an encoder could not order it.
bool queueFrame(MovieWriter::Shared& s, Job job) {
  {
    std::lock_guard lock(s.mutex);
    if (!isWriting(s) || s.videoFinished) return false;
    if (s.lastVideoTime && job.time <= *s.lastVideoTime) {
      s.failLocked("Cannot encode video for " + s.path + ": frame times must increase");
      return false;
    }
    s.lastVideoTime = job.time;
    ++s.queuedVideo;
    s.jobs.push_back(std::move(job));
  }
  s.wake.notify_one();
  return true;
}

} // namespace

bool MovieWriter::appendVideo(PooledPixels pixels, std::int64_t time) {
  if (!pixels) return false;
  Job job;
  job.kind = Job::Kind::video;
  job.time = time;
  job.pixels = std::move(pixels);
  return queueFrame(*shared_, std::move(job));
}

bool MovieWriter::appendVideo(const Picture& picture, std::int64_t time) {
  Job job;
  job.kind = Job::Kind::video;
  job.time = time;
  // Shares the decoded frame; its pixels are read on the writer thread.
  job.picture = std::shared_ptr<const Picture::Data>(std::make_shared<Picture::Data>(picture.data()));
  return queueFrame(*shared_, std::move(job));
}

bool MovieWriter::takesAsIs(const Picture& picture) const {
  const Picture::Data& data = picture.data();
  if (data.alpha != AlphaMode::opaque || !data.orientation.isIdentity()) return false;
  const auto format = static_cast<AVPixelFormat>(data.frame->format);
  const AVPixFmtDescriptor* desc = av_pix_fmt_desc_get(format);
  if (!desc || (desc->flags & AV_PIX_FMT_FLAG_PAL) || desc->nb_components < 3 || !sws_isSupportedInput(format))
    return false;
  // R'G'B' declared in ITU-R 709, the frames' own space: drawing would copy it unchanged.
  if (desc->flags & AV_PIX_FMT_FLAG_RGB) return data.space.kind == ColorSpace::Kind::itur709;
  // YCbCr of a video frame, whose R'G'B' drawing takes as the frame's space.
  const ColorTags& tags = shared_->videoColor;
  return data.space.kind == ColorSpace::Kind::surfaceNative && data.matrix == tags.matrix &&
         data.fullRange == tags.fullRange;
}

void MovieWriter::markVideoFinished(std::optional<std::int64_t> endTime) {
  Shared& s = *shared_;
  {
    std::lock_guard lock(s.mutex);
    s.videoFinished = true;
  }
  Job job;
  job.kind = Job::Kind::videoEnd;
  job.time = endTime.value_or(std::numeric_limits<std::int64_t>::min());
  s.push(std::move(job));
}

bool MovieWriter::isAudioReadyForMore(int input) const {
  const Shared& s = *shared_;
  std::lock_guard lock(s.mutex);
  const auto i = static_cast<size_t>(input);
  if (!isWriting(s) || i >= s.queuedAudio.size() || s.audioFinished[i] || s.queuedAudio[i] >= kAudioQueueDepth)
    return false;
  if (s.videoFinished || !s.pool) return true;
  const double videoSeconds =
      s.lastVideoTime ? static_cast<double>(*s.lastVideoTime) * s.videoTimeBase.num / s.videoTimeBase.den : 0.0;
  return s.audioAppendedEnd[i] <= videoSeconds + kMaxAudioLeadSeconds;
}

bool MovieWriter::appendAudio(int input, std::span<const std::uint8_t> samples, std::int64_t sampleTime) {
  Shared& s = *shared_;
  Job job;
  job.kind = Job::Kind::audio;
  job.input = input;
  job.time = sampleTime;
  {
    std::lock_guard lock(s.mutex);
    const auto i = static_cast<size_t>(input);
    if (!isWriting(s) || i >= s.queuedAudio.size() || s.audioFinished[i]) return false;
    const AudioSettings& settings = s.audioSettings[i];
    if (samples.size() % static_cast<size_t>(2 * settings.channels) != 0) return false;
    if (!s.spareSampleBuffers.empty()) {
      job.samples = std::move(s.spareSampleBuffers.back());
      s.spareSampleBuffers.pop_back();
    }
    job.samples.assign(samples.begin(), samples.end());
    const auto count = static_cast<std::int64_t>(samples.size()) / (2 * settings.channels);
    s.audioAppendedEnd[i] = static_cast<double>(sampleTime + count) / settings.sampleRate;
    ++s.queuedAudio[i];
    s.jobs.push_back(std::move(job));
  }
  s.wake.notify_one();
  return true;
}

void MovieWriter::markAudioFinished(int input) {
  Shared& s = *shared_;
  {
    std::lock_guard lock(s.mutex);
    const auto i = static_cast<size_t>(input);
    if (i >= s.audioFinished.size()) return;
    s.audioFinished[i] = true;
  }
  Job job;
  job.kind = Job::Kind::audioEnd;
  job.input = input;
  s.push(std::move(job));
}

void MovieWriter::endSession(std::int64_t time) {
  Job job;
  job.kind = Job::Kind::sessionEnd;
  job.time = time;
  shared_->push(std::move(job));
}

void MovieWriter::finishWriting(std::function<void()> done) {
  Shared& s = *shared_;
  Job job;
  job.kind = Job::Kind::finish;
  job.done = std::move(done);
  bool queued = false;
  {
    std::lock_guard lock(s.mutex);
    if (s.thread.joinable() && !s.finishRequested) {
      s.finishRequested = true;
      s.jobs.push_back(std::move(job));
      queued = true;
    } else if (s.status == Status::idle) {
      s.failLocked("Cannot write " + s.path + ": writing never started");
    }
  }
  if (!queued) {
    // Nothing to finish: the answer is the state the writer is in.
    if (job.done) job.done();
    return;
  }
  s.wake.notify_one();
}

MovieWriter::Status MovieWriter::status() const {
  std::lock_guard lock(shared_->mutex);
  return shared_->status;
}

std::string MovieWriter::errorText() const {
  std::lock_guard lock(shared_->mutex);
  return shared_->errorText;
}
