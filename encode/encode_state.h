#pragma once
// The state of one encode: what the request asked for, the movie writer and
// its inputs, and the audio being muxed. It lives for one call of writeVideo
// and is dropped when the call returns, whatever the outcome.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/sound/audio_reader.h"
#include "platform/writing/encoder_settings.h"
#include "platform/writing/movie_writer.h"

struct AudioState {
  std::optional<int> input; // the writer's audio input
  std::unique_ptr<AudioSampleReader> reader;
  // The chunk read most recently and not yet appended; its bytes are the
  // reader's and stay valid until the next read.
  std::optional<AudioChunk> pending;
  bool finished = false;
  // Whether the reader has handed out its last chunk, and where the sound
  // read so far ends (seconds): the end of the track's real sound once it
  // has, whatever its container claims.
  bool ranOut = false;
  double soundEnd = 0;
};

struct EncodeState {
  std::string output;
  std::string codecName; // as the request wrote it
  VideoCodec codec = VideoCodec::h264;
  bool movOutput = false;
  std::int64_t width = 0, height = 0;
  double fps = 30;
  // The fraction fps stands for; frame i is written at i frames of it, so
  // every frame lasts exactly as long in the file.
  Rational frameRate{0, 1};
  std::int64_t frameCount = 0;
  double endTime = 0; // seconds: frameCount ÷ fps

  // Frame-list mode: one picture file per frame; source mode: a movie.
  std::vector<std::string> framePaths;
  std::optional<std::string> source;

  std::unique_ptr<MovieWriter> writer;
  AudioState audio;
};
