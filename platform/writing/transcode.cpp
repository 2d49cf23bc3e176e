#include "platform/writing/transcode.h"

#include <algorithm>
#include <chrono>
#include <semaphore>
#include <thread>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/mathematics.h>
#include <libavutil/pixdesc.h>
}

#include "platform/colour/coded_colour.h"
#include "platform/error.h"
#include "platform/files/input.h"
#include "platform/reading/asset.h"
#include "platform/sound/audio_reader.h"
#include "platform/reading/frame_source.h"
#include "platform/writing/movie_writer.h"

namespace {

constexpr auto kPollInterval = std::chrono::milliseconds(1);
constexpr int kMaxAudioChannels = 8;

// The source's own colour description; what it leaves unsaid stays unsaid.
// R'G'B' sources are stored as YCbCr with the ITU-R 709 matrix, said so.
// ProRes is limited range, so full-range sources are brought into it.
ColorTags colourOf(const AVCodecParameters* p, bool rgbSource) {
  const CodedColour codes = codedColourOf(*p);
  ColorTags tags;
  tags.primaries = codes.primaries;
  tags.transfer = codes.transfer;
  tags.matrix = rgbSource || codes.matrix == AVCOL_SPC_RGB ? AVCOL_SPC_BT709 : codes.matrix;
  tags.fullRange = false;
  return tags;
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

} // namespace

void transcodeSource(std::unique_ptr<InputFile> source, const SourceLayout& layout, const std::string& outputPath) {
  Transcode transcode(source->path(), outputPath);
  transcode.setUp(source->format(), layout);
  source.reset(); // the frame source and the sample readers read on their own
  transcode.run();
}
