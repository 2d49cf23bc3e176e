#pragma once
// Sound fixtures whose timing is the point of the test, and what the ffmpeg
// program hears in a written file.

#include <cstddef>
#include <string>
#include <vector>

// A 2-second 64 × 48 H.264 movie at 25 fps with a 1 kHz AAC tone at 48 kHz
// whose first packet is stored as lasting 1574 samples while it holds 1024,
// as some phones write it: a gap of 550 samples after it in the sound's times.
std::string soundGapMovie();
inline constexpr std::size_t kSoundGapStart = 1024, kSoundGapEnd = 1574;

// A FLAC file that declares a second of 48 kHz stereo sound in its stream
// information and holds no audio frame: the demuxer opens it and reads no
// packet, as FFmpeg 5.1 does with 32-bit FLAC.
std::string flacDeclaringSoundWithoutFrames();

// A stretch of samples [begin, end) of the first audio track.
struct Stretch {
  std::size_t begin = 0, end = 0;
  bool operator==(const Stretch&) const = default;
};

// The stretches of at least minimum samples in which the first channel of the
// first audio track of path, as the ffmpeg program decodes it at the track's
// own rate, stays within ±threshold of zero (16-bit levels).
std::vector<Stretch> silentStretches(const std::string& path, std::size_t minimum = 20, int threshold = 30);
