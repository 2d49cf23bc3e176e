#pragma once
// One audio input of a movie being written, on the writer's thread: the
// interleaved 16-bit samples appended to it, held until they may be encoded
// (the session's end may still cut them), silence where appends leave a gap,
// overlaps dropped, and the encoder's packets muxed. Only platform/ sources
// include this.

#include <cstdint>
#include <deque>
#include <optional>
#include <vector>

#include "platform/av_ptr.h"
#include "platform/writing/encoder_settings.h"
#include "platform/writing/frame_ring.h"
#include "platform/writing/movie_muxer.h"

class AudioStage {
public:
  // encoder is open with settings; packets are muxed through muxer.
  AudioStage(const AudioSettings& settings, av::CodecContextPtr encoder, MovieMuxer& muxer);

  const AudioSettings& settings() const { return settings_; }

  // Before the muxer's header.
  void addStream();
  // After the header.
  void start();

  // Samples whose first one lies at sample position start, held until encoded.
  void hold(std::vector<std::uint8_t> samples, std::int64_t start);
  // Encodes what is held, and silence where appends left a gap, up to limit
  // (a sample position) or to the end of what is held, whichever comes first.
  void encodeUpTo(std::int64_t limit);
  // Encodes what is held up to limit, then the last, short frame, and drains
  // the encoder.
  void finish(std::int64_t limit);

private:
  void feed(const std::uint8_t* samples, std::int64_t count);
  void sendFrame();
  void send(const AVFrame* frame);

  // Interleaved 16-bit samples that start at a sample position.
  struct HeldSamples {
    std::int64_t start = 0;
    std::vector<std::uint8_t> bytes;
  };

  AudioSettings settings_;
  av::CodecContextPtr encoder_;
  MovieMuxer& muxer_;
  AVStream* stream_ = nullptr;
  av::PacketPtr packet_;
  std::optional<FrameRing> frames_;
  AVFrame* frame_ = nullptr; // being filled, or none
  int frameSamples_ = 0;
  std::deque<HeldSamples> held_;
  std::int64_t encodedUpTo_ = 0; // position after the last sample handed to the encoder
  bool started_ = false;
};
