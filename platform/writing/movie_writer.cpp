#include "platform/writing/movie_writer.h"

#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

extern "C" {
#include <libavutil/pixdesc.h>
#include <libswscale/swscale.h>
}

#include "platform/error.h"
#include "platform/files/output_file.h"
#include "platform/pictures/picture_frame.h"
#include "platform/process/background.h"
#include "platform/writing/writing_session.h"

namespace {

// Frames waiting for the writer thread: two, so that obtaining pictures and
// encoding them seldom wait on each other; one where two would hold more
// than this in BGRA (pictures larger than 4K), since every frame waiting
// also keeps a buffer of the pool or of the source's decoder. With the one
// the writer converts and the one the caller draws, the pool needs two more
// buffers than the queue holds.
constexpr std::size_t kVideoQueueDepth = 2;
constexpr std::int64_t kVideoQueueBytes = std::int64_t{80} << 20;

std::size_t videoQueueDepth(const VideoSettings& settings) {
  const std::int64_t frameBytes = 4 * settings.width * settings.height;
  return kVideoQueueDepth * frameBytes <= kVideoQueueBytes ? kVideoQueueDepth : 1;
}

constexpr std::size_t kAudioQueueDepth = 4;
// How far appended audio may run ahead of the last appended frame.
constexpr double kMaxAudioLeadSeconds = 1;

using Job = WriterJob;

} // namespace

struct MovieWriter::Shared {
  // Fixed once writing starts, so readable by the caller without the engine.
  std::string path;
  Rational videoTimeBase{1, 60000};
  ColorTags videoColor;
  std::size_t videoQueueDepth = 0;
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
  std::optional<std::int64_t> lastVideoTime;
  bool videoFinished = false;
  bool finishRequested = false;

  bool stop = false;
  bool threadDone = false;
  std::optional<BackgroundWork> detached; // held while finishing goes on without an owner
  std::thread thread;

  std::shared_ptr<PixelPool> pool;
  std::vector<std::vector<std::uint8_t>> spareSampleBuffers;
  std::unique_ptr<WritingSession> engine;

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

// ---------------------------------------------------------------- MovieWriter

MovieWriter::MovieWriter(std::string path, MovieContainer container) : shared_(std::make_shared<Shared>()) {
  shared_->path = path;
  shared_->engine = std::make_unique<WritingSession>(std::move(path), container);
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

bool MovieWriter::canApply(const VideoSettings& settings) { return shared_->engine->canApply(settings); }

bool MovieWriter::addVideoInput(const VideoSettings& settings, const VideoTrackLook& look) {
  Shared& s = *shared_;
  if (s.status != Status::idle || s.engine->hasVideo() || !canApply(settings)) return false;
  const std::size_t depth = videoQueueDepth(settings);
  std::shared_ptr<PixelPool> pool = PixelPool::make(settings.width, settings.height, static_cast<int>(depth) + 2);
  if (!pool || !s.engine->addVideo(settings, look)) return false;
  s.videoQueueDepth = depth;
  s.pool = std::move(pool);
  s.videoTimeBase = settings.timeBase;
  s.videoColor = settings.color;
  return true;
}

std::optional<int> MovieWriter::addAudioInput(const AudioSettings& settings) {
  Shared& s = *shared_;
  if (s.status != Status::idle) return std::nullopt;
  std::optional<int> input = s.engine->addAudio(settings);
  if (!input) return std::nullopt;
  s.audioSettings.push_back(settings);
  s.queuedAudio.push_back(0);
  s.audioAppendedEnd.push_back(0);
  s.audioFinished.push_back(false);
  return input;
}

void MovieWriter::letTracksEndOnTheirOwn() {
  if (shared_->status == Status::idle) shared_->engine->letTracksEndOnTheirOwn();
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
    s.engine->discard();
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
  return isWriting(s) && !s.videoFinished && s.queuedVideo < s.videoQueueDepth;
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
  // HDR pixels are never the output's: drawing tone-maps them into ITU-R 709.
  if (data.hdr) return false;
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
  job.end = endTime;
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
