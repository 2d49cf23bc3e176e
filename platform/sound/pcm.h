#pragma once
// The fixed linear PCM settings that sample readers deliver and writers take:
// 48000 Hz, 2 channels, 16-bit signed integer, little-endian, interleaved.
// One frame is 4 bytes.

#include <cstdint>

struct PcmSettings {
  std::uint32_t formatId;  // 'lpcm'
  int sampleRate;
  int channelCount;
  int bitDepth;
  bool isFloat;
  bool isBigEndian;
  bool isNonInterleaved;
};

inline constexpr PcmSettings pcm{0x6C70636D, 48000, 2, 16, false, false, false};
