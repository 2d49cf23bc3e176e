#pragma once
// The encoders behind the movie writer, and the settings chosen for them.
//
//   h264        libx264, 4:2:0 8-bit
//   hevc        libx265, 4:2:0 8-bit, tagged 'hvc1', x265's own logging off
//   prores422   prores_ks, standard profile ('apcn'), 4:2:2 10-bit
//   prores4444  prores_ks, 4444 profile ('ap4h'), 4:4:4 10-bit with alpha
//   aac         FFmpeg's AAC encoder
//   pcm16       16-bit little-endian linear PCM
//
// The presets and quantisers were chosen by measuring speed and quality on
// real camera footage and on rendered test patterns (see the README).

#include <cstdint>

enum class VideoCodec { h264, hevc, prores422, prores4444 };
enum class AudioCodec { aac, pcm16 };

struct Rational {
  int num = 0, den = 1;
};

// Colour description as ITU-T H.273 code points (1: ITU-R BT.709 for all
// three), and whether YCbCr uses the full 0–255 range.
struct ColorTags {
  int primaries = 1, transfer = 1, matrix = 1;
  bool fullRange = false;
};

struct VideoSettings {
  VideoCodec codec = VideoCodec::h264;
  std::int64_t width = 0, height = 0;
  // H.264 and HEVC only: average bits per second.
  std::int64_t averageBitRate = 0;
  // The frames' rate, for rate control and the track's stated rate; 0/1 when
  // it is not constant or not known.
  Rational frameRate{0, 1};
  ColorTags color;
  // The clock of frame times; at a constant rate, one frame (1 / frameRate)
  // gives every frame the same duration in the file.
  Rational timeBase{1, 60000};
  // Shape of a stored pixel; 0/1 when square or unknown.
  Rational sampleAspectRatio{0, 1};

  bool operator==(const VideoSettings&) const;
};

struct AudioSettings {
  AudioCodec codec = AudioCodec::aac;
  int sampleRate = 48000;
  int channels = 2;
  std::int64_t bitRate = 192000; // AAC only
};

// The largest frame side any codec here is asked to take.
inline constexpr std::int64_t kMaxVideoSide = 8192;
