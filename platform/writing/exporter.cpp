#include "platform/writing/exporter.h"

#include <chrono>
#include <algorithm>
#include <cstring>
#include <mutex>
#include <optional>
#include <semaphore>
#include <thread>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/mathematics.h>
#include <libavutil/pixdesc.h>
}

#include "platform/reading/asset.h"
#include "platform/reading/audio_reader.h"
#include "platform/av_ptr.h"
#include "platform/process/background.h"
#include "platform/error.h"
#include "platform/reading/frame_source.h"
#include "platform/files/input.h"
#include "platform/writing/movie_writer.h"
#include "platform/files/muxer_output.h"

namespace {

constexpr auto kPollInterval = std::chrono::milliseconds(1);
constexpr int kMaxAudioChannels = 8;

bool isVideoTrack(const AVStream* stream) {
  return stream->codecpar->codec_type == AVMEDIA_TYPE_VIDEO && !(stream->disposition & AV_DISPOSITION_ATTACHED_PIC);
}

bool isProRes422(const AVCodecParameters* p) {
  if (p->codec_id != AV_CODEC_ID_PRORES) return false;
  switch (p->profile) {
  case FF_PROFILE_PRORES_PROXY:
  case FF_PROFILE_PRORES_LT:
  case FF_PROFILE_PRORES_STANDARD:
  case FF_PROFILE_PRORES_HQ: return true;
  default: return false;
  }
}

bool isPcm(const AVCodecParameters* p) {
  switch (p->codec_id) {
  case AV_CODEC_ID_PCM_S16LE:
  case AV_CODEC_ID_PCM_S16BE:
  case AV_CODEC_ID_PCM_S24LE:
  case AV_CODEC_ID_PCM_S24BE:
  case AV_CODEC_ID_PCM_S32LE:
  case AV_CODEC_ID_PCM_S32BE:
  case AV_CODEC_ID_PCM_F32LE:
  case AV_CODEC_ID_PCM_F32BE:
  case AV_CODEC_ID_PCM_F64LE:
  case AV_CODEC_ID_PCM_F64BE: return true;
  default: return false;
  }
}

// The streams an export takes: the first video track and every audio track.
struct SourceLayout {
  int video = -1;
  std::vector<int> audio;
};

// The export opens the source again on its own thread, and what is at the
// path may have changed since the caller looked at it: a file without video
// now fails the export.
SourceLayout exportLayoutOf(const AVFormatContext* format, const std::string& sourcePath) {
  SourceLayout layout;
  for (unsigned i = 0; i < format->nb_streams; ++i) {
    const AVStream* stream = format->streams[i];
    if (layout.video < 0 && isVideoTrack(stream)) layout.video = static_cast<int>(i);
    if (stream->codecpar->codec_type == AVMEDIA_TYPE_AUDIO) layout.audio.push_back(static_cast<int>(i));
  }
  if (layout.video < 0) throw PlatformError("Cannot export " + sourcePath + ": no video track");
  return layout;
}

std::optional<std::array<std::int32_t, 9>> displayMatrixOf(const AVStream* stream) {
  for (int i = 0; i < stream->nb_side_data; ++i) {
    const AVPacketSideData& side = stream->side_data[i];
    if (side.type != AV_PKT_DATA_DISPLAYMATRIX || side.size < sizeof(std::int32_t) * 9) continue;
    std::array<std::int32_t, 9> matrix{};
    std::memcpy(matrix.data(), side.data, sizeof matrix);
    return matrix;
  }
  return std::nullopt;
}

// The source's own colour description; what it leaves unsaid stays unsaid.
// R'G'B' sources are stored as YCbCr with the ITU-R 709 matrix, said so.
// ProRes is limited range, so full-range sources are brought into it.
ColorTags colourOf(const AVCodecParameters* p, bool rgbSource) {
  ColorTags tags;
  tags.primaries = p->color_primaries;
  tags.transfer = p->color_trc;
  tags.matrix = rgbSource || p->color_space == AVCOL_SPC_RGB ? AVCOL_SPC_BT709 : p->color_space;
  tags.fullRange = false;
  return tags;
}

void addDisplayMatrix(AVStream* stream, const std::array<std::int32_t, 9>& matrix, const MuxerOutput& output) {
  auto* data = static_cast<std::uint8_t*>(av_malloc(sizeof matrix));
  if (!data) throwMuxerError(output, "Cannot write", AVERROR(ENOMEM));
  std::memcpy(data, matrix.data(), sizeof matrix);
  int status = av_stream_add_side_data(stream, AV_PKT_DATA_DISPLAYMATRIX, data, sizeof matrix);
  if (status < 0) {
    av_free(data);
    throwMuxerError(output, "Cannot write", status);
  }
}

// ProRes 422 with PCM sound already: the packets as they are, in a new file.
void copyStreams(InputFile& source, const SourceLayout& layout, const std::string& outputPath) {
  const std::string& sourcePath = source.path();
  AVFormatContext* in = source.format();
  MuxerOutput output(outputPath);
  av::OutputFormatPtr out = makeMuxer(output, "mov");

  std::vector<int> mapping(in->nb_streams, -1);
  std::vector<int> kept = layout.audio;
  kept.insert(kept.begin(), layout.video);
  for (int index : kept) {
    const AVStream* from = in->streams[index];
    AVStream* to = avformat_new_stream(out.get(), nullptr);
    if (!to) throwMuxerError(output, "Cannot write", AVERROR(ENOMEM));
    int status = avcodec_parameters_copy(to->codecpar, from->codecpar);
    if (status < 0) throwMuxerError(output, "Cannot write", status);
    // QuickTime's own code for the ProRes flavour, whatever the source called it.
    to->codecpar->codec_tag = 0;
    if (from->codecpar->codec_id == AV_CODEC_ID_PRORES) {
      std::uint32_t code = codecSubtype(AV_CODEC_ID_PRORES, 0, from->codecpar->profile);
      to->codecpar->codec_tag = MKTAG(code >> 24, code >> 16 & 0xFF, code >> 8 & 0xFF, code & 0xFF);
    }
    to->time_base = from->time_base;
    to->sample_aspect_ratio = from->sample_aspect_ratio;
    to->avg_frame_rate = from->avg_frame_rate;
    if (index == layout.video)
      if (auto matrix = displayMatrixOf(from)) addDisplayMatrix(to, *matrix, output);
    mapping[static_cast<size_t>(index)] = to->index;
  }
  for (unsigned i = 0; i < in->nb_streams; ++i)
    if (mapping[i] < 0) in->streams[i]->discard = AVDISCARD_ALL;
  writeMuxerHeader(out.get(), output);

  av::PacketPtr packet = av::makePacket();
  for (;;) {
    int status = av_read_frame(in, packet.get());
    if (status == AVERROR_EOF) break;
    if (status < 0) throwAverror("Cannot read " + sourcePath, status);
    const int target = mapping[static_cast<size_t>(packet->stream_index)];
    if (target < 0) {
      av_packet_unref(packet.get());
      continue;
    }
    av_packet_rescale_ts(packet.get(), in->streams[packet->stream_index]->time_base, out->streams[target]->time_base);
    packet->stream_index = target;
    packet->pos = -1;
    status = av_interleaved_write_frame(out.get(), packet.get()); // takes the packet's data
    if (status < 0) throwMuxerError(output, "Cannot write", status);
  }
  int status = av_write_trailer(out.get());
  if (status < 0) throwMuxerError(output, "Cannot write", status);
  output.flush();
  if (!output.writeError().empty()) throw PlatformError(output.writeError());
}

// Where the video track ends as stored (the end of its last frame), when
// the container says: its start and duration, not a guess from the bit rate.
std::optional<std::int64_t> trackEndOf(const AVFormatContext* format, const AVStream* video) {
  if (video->duration <= 0 || video->duration == AV_NOPTS_VALUE) return std::nullopt;
  if (format->duration_estimation_method == AVFMT_DURATION_FROM_BITRATE) return std::nullopt;
  const std::int64_t start = video->start_time == AV_NOPTS_VALUE ? 0 : video->start_time;
  return start + video->duration;
}

struct AudioSource {
  int input = 0;
  std::unique_ptr<AudioSampleReader> reader;
  std::optional<AudioChunk> pending;
  bool finished = false;
};

class Transcode {
public:
  Transcode(std::string sourcePath, std::string outputPath)
      : sourcePath_(std::move(sourcePath)), writer_(outputPath, MovieContainer::quickTime), frames_(sourcePath_) {}

  // The writer's inputs and the sample readers, from the opened source.
  void setUp(const AVFormatContext* format, const SourceLayout& layout) {
    const AVStream* video = format->streams[layout.video];
    const AVCodecParameters* p = video->codecpar;
    const AVPixFmtDescriptor* pixels = av_pix_fmt_desc_get(static_cast<AVPixelFormat>(p->format));

    VideoSettings settings;
    settings.codec = VideoCodec::prores422;
    settings.width = p->width;
    settings.height = p->height;
    settings.timeBase = {video->time_base.num, video->time_base.den};
    AVRational sar = video->sample_aspect_ratio.num > 0 ? video->sample_aspect_ratio : p->sample_aspect_ratio;
    if (sar.num > 0 && sar.den > 0) settings.sampleAspectRatio = {sar.num, sar.den};
    if (video->avg_frame_rate.num > 0 && video->avg_frame_rate.den > 0)
      settings.frameRate = {video->avg_frame_rate.num, video->avg_frame_rate.den};
    settings.color = colourOf(p, pixels && (pixels->flags & AV_PIX_FMT_FLAG_RGB));
    VideoTrackLook look;
    look.displayMatrix = displayMatrixOf(video);
    if (!writer_.addVideoInput(settings, look))
      throw PlatformError("Cannot export " + sourcePath_ + ": ProRes 422 cannot hold its " + std::to_string(p->width) +
                          " x " + std::to_string(p->height) + " pictures");

    timeBase_ = video->time_base;
    start_ = format->start_time == AV_NOPTS_VALUE ? 0
                                                  : av_rescale_q(format->start_time, av_get_time_base_q(), timeBase_);
    trackEnd_ = trackEndOf(format, video);
    if (video->avg_frame_rate.num > 0 && video->avg_frame_rate.den > 0)
      frameDuration_ = std::max<std::int64_t>(1, av_rescale_q(1, av_inv_q(video->avg_frame_rate), timeBase_));

    for (int index : layout.audio) addAudio(format->streams[index]);
  }

  void run() {
    // The video ends with its last frame, each audio track with its sound.
    writer_.letTracksEndOnTheirOwn();
    if (!writer_.startWriting()) throw PlatformError(writer_.errorText());
    feed();
    finish();
  }

private:
  void addAudio(const AVStream* stream) {
    const AVCodecParameters* p = stream->codecpar;
    AudioSettings settings;
    settings.codec = AudioCodec::pcm16;
    settings.sampleRate = p->sample_rate;
    settings.channels = std::clamp(p->ch_layout.nb_channels, 1, kMaxAudioChannels);
    std::optional<int> input = writer_.addAudioInput(settings);
    if (!input) throw PlatformError("Cannot export " + sourcePath_ + ": its sound cannot be stored as PCM");

    MovieAsset asset(sourcePath_);
    AudioSource source;
    source.input = *input;
    source.reader = std::make_unique<AudioSampleReader>(asset, AudioTrack{stream->index});
    const PcmSettings pcm16{0x6C70636D, settings.sampleRate, settings.channels, 16, false, false, false};
    if (!source.reader->setOutputSettings(pcm16) || !source.reader->startReading())
      throw PlatformError(source.reader->errorText().empty() ? "Cannot read audio of " + sourcePath_
                                                             : source.reader->errorText());
    audio_.push_back(std::move(source));
  }

  // Reads the next chunk of a track; a track that breaks off fails the export.
  void readNext(AudioSource& source) {
    source.pending = source.reader->nextChunk();
    if (source.pending) return;
    if (source.reader->status() == AudioSampleReader::Status::failed) throw PlatformError(source.reader->errorText());
    source.finished = true;
    writer_.markAudioFinished(source.input);
  }

  double seconds(std::int64_t ticks) const { return static_cast<double>(ticks) * av_q2d(timeBase_); }

  // Frames and sound in the order of their times, so that neither input
  // waits on the other for long. When the earliest sound is held back (it
  // runs too far ahead of a gap in the pictures), the next frame goes first.
  void feed() {
    for (AudioSource& source : audio_) readNext(source);
    std::optional<FrameSource::TimedPicture> frame = frames_.nextFrame();
    if (!frame) throw PlatformError("Cannot export " + sourcePath_ + ": no frame can be decoded");
    for (;;) {
      AudioSource* earliest = nullptr;
      for (AudioSource& source : audio_)
        if (!source.finished &&
            (!earliest || secondsOf(source.pending->presentationTime) < secondsOf(earliest->pending->presentationTime)))
          earliest = &source;
      if (!frame && !earliest) return;
      const bool videoFirst =
          frame && (!earliest || seconds(frame->pts - start_) <= secondsOf(earliest->pending->presentationTime));
      if (!videoFirst && writer_.isAudioReadyForMore(earliest->input)) {
        const AudioChunk& chunk = *earliest->pending;
        if (!writer_.appendAudio(earliest->input, chunk.bytes, chunk.presentationTime.value))
          throw PlatformError(writer_.errorText());
        readNext(*earliest);
      } else if (frame && writer_.isVideoReadyForMore()) {
        appendFrame(*frame);
        frame = frames_.nextFrame();
        if (!frame) writer_.markVideoFinished(lastEnd_);
      } else {
        if (writer_.status() != MovieWriter::Status::writing) throw PlatformError(writer_.errorText());
        std::this_thread::sleep_for(kPollInterval);
      }
    }
  }

  void appendFrame(const FrameSource::TimedPicture& frame) {
    const std::int64_t time = frame.pts - start_;
    // A time before the file's start, or one that does not follow the last
    // (a damaged stream), cannot be stored; that frame is left out rather
    // than the whole export.
    if (time < 0 || (lastTime_ && time <= *lastTime_)) return;
    if (!writer_.appendVideo(frame.picture, time)) throw PlatformError(writer_.errorText());
    lastTime_ = time;
    lastEnd_ = time + durationOf(frame);
  }

  // How long a frame lasts: the last one until the track's stated end, any
  // other as long as its packet says; where the file says nothing, one frame
  // at the track's average rate.
  std::int64_t durationOf(const FrameSource::TimedPicture& frame) const {
    if (trackEnd_ && *trackEnd_ > frame.pts) return *trackEnd_ - frame.pts;
    if (frame.duration > 0) return frame.duration;
    return frameDuration_;
  }

  void finish() {
    std::binary_semaphore done(0);
    writer_.finishWriting([&done] { done.release(); });
    done.acquire(); // the writer calls back on every way out
    if (writer_.status() != MovieWriter::Status::completed) throw PlatformError(writer_.errorText());
  }

  std::string sourcePath_;
  MovieWriter writer_;
  FrameSource frames_;
  std::vector<AudioSource> audio_;
  AVRational timeBase_{1, 1};
  std::int64_t start_ = 0;
  std::optional<std::int64_t> trackEnd_; // stream time base, as stored
  std::int64_t frameDuration_ = 1;
  std::optional<std::int64_t> lastTime_;
  std::optional<std::int64_t> lastEnd_;
};

bool isAlreadyProResWithPcm(const AVFormatContext* format, const SourceLayout& layout) {
  if (!isProRes422(format->streams[layout.video]->codecpar)) return false;
  for (int index : layout.audio)
    if (!isPcm(format->streams[index]->codecpar)) return false;
  return true;
}

} // namespace

struct MovieExporter::Shared {
  std::string sourcePath;
  mutable std::mutex mutex;
  Status status = Status::waiting;
  std::string errorText;
  std::thread thread;
  bool done = false;
  std::optional<BackgroundWork> detached; // held while the export runs on without an owner

  void end(Status outcome, std::string text) {
    std::lock_guard lock(mutex);
    status = outcome;
    errorText = std::move(text);
  }
};

namespace {

void runExport(const std::shared_ptr<MovieExporter::Shared>& s, const std::string& outputPath) {
  try {
    // One opening of the source decides how to export it and sets it up.
    auto source = std::make_unique<InputFile>(s->sourcePath);
    const SourceLayout layout = exportLayoutOf(source->format(), s->sourcePath);
    if (isAlreadyProResWithPcm(source->format(), layout)) {
      copyStreams(*source, layout, outputPath);
    } else {
      Transcode transcode(s->sourcePath, outputPath);
      transcode.setUp(source->format(), layout);
      source.reset(); // the frame source and the sample readers read on their own
      transcode.run();
    }
    s->end(MovieExporter::Status::completed, {});
  } catch (const OutputExistsError&) {
    s->end(MovieExporter::Status::failed, "Cannot create " + outputPath + ": File exists");
  } catch (const PlatformError& error) {
    s->end(MovieExporter::Status::failed, error.what());
  } catch (const std::bad_alloc&) {
    s->end(MovieExporter::Status::failed, "Cannot export " + s->sourcePath + ": out of memory");
  } catch (const std::exception& error) {
    // Nothing may leave the export's thread: that would end the process.
    s->end(MovieExporter::Status::failed, "Cannot export " + s->sourcePath + ": " + error.what());
  }
}

} // namespace

std::unique_ptr<MovieExporter> MovieExporter::make(const MovieAsset& asset) {
  if (asset.videoTracks().empty()) return nullptr;
  auto shared = std::make_shared<Shared>();
  shared->sourcePath = asset.path();
  return std::unique_ptr<MovieExporter>(new MovieExporter(std::move(shared)));
}

MovieExporter::~MovieExporter() {
  Shared& s = *shared_;
  std::unique_lock lock(s.mutex);
  if (!s.thread.joinable()) return;
  if (!s.done) {
    s.detached.emplace();
    lock.unlock();
    s.thread.detach();
    return;
  }
  lock.unlock();
  s.thread.join();
}

std::vector<std::string> MovieExporter::supportedFileTypes() const { return {kQuickTimeMovieType}; }

void MovieExporter::exportAsynchronously(const std::string& outputPath, std::function<void()> done) {
  std::lock_guard lock(shared_->mutex);
  if (shared_->status != Status::waiting) return;
  shared_->status = Status::exporting;
  shared_->thread = std::thread([s = shared_, outputPath, done = std::move(done)] {
    runExport(s, outputPath);
    if (done) done();
    std::lock_guard ended(s->mutex);
    s->done = true;
    s->detached.reset();
  });
}

MovieExporter::Status MovieExporter::status() const {
  std::lock_guard lock(shared_->mutex);
  return shared_->status;
}

std::string MovieExporter::errorText() const {
  std::lock_guard lock(shared_->mutex);
  return shared_->errorText;
}
