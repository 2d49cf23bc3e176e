/*
 * Drives one movie from set-up to trailer. The encoders are opened first, start creates the
 * container and its tracks, process hands each job to the video or audio stage, and finish drains
 * them. The stages share one muxer, and the time reached by the video, or the session end, limits
 * how far sound is encoded.
 */
#include "platform/writing/writing_session.h"

#include <limits>

extern "C" {
#include <libavutil/mathematics.h>
}

#include "platform/writing/encoders.h"

WritingSession::WritingSession(std::string path, MovieContainer container) : muxer_(std::move(path), container) {}

// A repeated question with equal settings reuses the open encoder. A failed try leaves none
// behind, so asking again opens anew.
bool WritingSession::canApply(const VideoSettings& settings) {
  if (triedEncoder_ && triedSettings_ == settings) return true;
  std::string why;
  triedEncoder_ = openVideoEncoder(settings, why);
  triedSettings_ = settings;
  return triedEncoder_ != nullptr;
}

// Hands the tried encoder over to the stage. A second video input is refused before any encoder is
// opened for it.
bool WritingSession::addVideo(const VideoSettings& settings, const VideoTrackLook& look) {
  if (video_ || !canApply(settings)) return false;
  video_.emplace(settings, look, std::move(triedEncoder_), muxer_);
  return true;
}

std::optional<int> WritingSession::addAudio(const AudioSettings& settings) {
  std::string why;
  av::CodecContextPtr encoder = openAudioEncoder(settings, why);
  if (!encoder) return std::nullopt;
  audio_.emplace_back(settings, std::move(encoder), muxer_);
  // This index is what a job's input must carry to reach the track in process.
  return static_cast<int>(audio_.size() - 1);
}

// Tracks must exist before the header describes them, and the stages start only once it is
// written.
void WritingSession::start() {
  muxer_.create();
  if (video_) video_->addStream();
  for (AudioStage& track : audio_) track.addStream();
  muxer_.writeHeader();
  if (video_) video_->start();
  for (AudioStage& track : audio_) track.start();
}

void WritingSession::process(WriterJob& job) {
  switch (job.kind) {
  case WriterJob::Kind::video:
    if (job.picture) video_->encode(std::move(job.picture), job.time);
    else video_->encode(std::move(job.pixels), job.time);
    break;
  case WriterJob::Kind::audio: {
    AudioStage& track = audio_.at(static_cast<size_t>(job.input));
    track.hold(std::move(job.samples), job.time);
    job.samples = {};
    // Sound beyond the horizon stays held until a later job or finish moves it.
    track.encodeUpTo(audioHorizon(track));
    break;
  }
  case WriterJob::Kind::videoEnd:
    if (job.end) video_->endVideoAt(*job.end);
    break;
  case WriterJob::Kind::sessionEnd:
    sessionEnd_ = job.time;
    if (video_) video_->endSessionAt(job.time);
    for (AudioStage& track : audio_) track.encodeUpTo(audioHorizon(track));
    break;
  case WriterJob::Kind::audioEnd:
  case WriterJob::Kind::finish: break;
  }
}

// How far a track's sound may be encoded now: to the session end once it is
// known; before that, to the last frame's time, which the end cannot
// precede. Finishing without a session end, or when none will come, lets
// every track end where its sound ends.
std::int64_t WritingSession::audioHorizon(const AudioStage& track) const {
  const AVRational samples{1, track.settings().sampleRate};
  // An end of 1200 at 1/600 is sample 96000 at 48 kHz. This comes first, so the cut also holds
  // while finishing.
  if (sessionEnd_ && video_) return av_rescale_q(*sessionEnd_, video_->timeBase(), samples);
  if (!video_ || finishing_ || tracksEndOnTheirOwn_) return std::numeric_limits<std::int64_t>::max();
  std::optional<std::int64_t> last = video_->lastFrameTime();
  if (!last) return 0;
  // Rounding down keeps sound from passing the frame: 1601.6 samples give 1601.
  return av_rescale_q_rnd(*last, video_->timeBase(), samples, AV_ROUND_DOWN);
}

// The flag must be set before audioHorizon is asked, and the muxer closes last, after the stages
// have handed over their remaining packets.
void WritingSession::finish() {
  finishing_ = true;
  if (video_) video_->finish();
  for (AudioStage& track : audio_) track.finish(audioHorizon(track));
  muxer_.finish();
}
