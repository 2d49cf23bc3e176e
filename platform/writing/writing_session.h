#pragma once
// A movie being written, as the writer's thread works on it: the container,
// the video stage and the audio stages, and where the session ends. Set up on
// the caller's thread before writing starts; from then on only the writer's
// thread touches it, one job at a time. Only platform/ sources include this.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/av_ptr.h"
#include "platform/pictures/picture.h"
#include "platform/pictures/pixel_pool.h"
#include "platform/writing/audio_stage.h"
#include "platform/writing/encoder_settings.h"
#include "platform/writing/movie_muxer.h"
#include "platform/writing/movie_writer.h"
#include "platform/writing/video_stage.h"

// One request to the writer's thread.
struct WriterJob {
  enum class Kind { video, audio, videoEnd, audioEnd, sessionEnd, finish };
  Kind kind = Kind::video;
  // video, sessionEnd: the video time base; videoEnd: the video's own end
  // there, or none; audio: the first sample's position.
  std::int64_t time = 0;
  std::optional<std::int64_t> end;
  int input = 0; // audio input
  PooledPixels pixels;
  std::shared_ptr<const Picture::Data> picture;
  std::vector<std::uint8_t> samples;
  std::function<void()> done;
};

class WritingSession {
public:
  WritingSession(std::string path, MovieContainer container);

  // Set-up, before start. Whether the encoder takes settings, found by
  // opening it (kept for addVideo when it is asked next).
  bool canApply(const VideoSettings& settings);
  bool addVideo(const VideoSettings& settings, const VideoTrackLook& look);
  bool hasVideo() const { return video_.has_value(); }
  std::optional<int> addAudio(const AudioSettings& settings);
  void letTracksEndOnTheirOwn() { tracksEndOnTheirOwn_ = true; }

  // Creates the file (throws OutputExistsError) and writes its header.
  void start();
  // Lets go of the container after a failed start.
  void discard() { muxer_.discard(); }

  // On the writer's thread.
  void process(WriterJob& job);
  void finish();

private:
  std::int64_t audioHorizon(const AudioStage& track) const;

  MovieMuxer muxer_;
  av::CodecContextPtr triedEncoder_; // opened by canApply, kept for addVideo
  VideoSettings triedSettings_;
  std::optional<VideoStage> video_;
  std::vector<AudioStage> audio_;
  std::optional<std::int64_t> sessionEnd_; // where the movie ends: sound is cut there
  bool finishing_ = false;
  bool tracksEndOnTheirOwn_ = false; // no session end will come
};
