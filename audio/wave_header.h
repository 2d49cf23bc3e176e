#pragma once
// WAVE headers: the 44-byte header of the helper's own 16-bit files, and the
// header of the converter's 32-bit float files. Pure functions.

#include <concepts>
#include <cstdint>
#include <vector>

using Bytes = std::vector<std::uint8_t>;

// The largest data size the 16-bit header can state: data size + 36 (the RIFF
// chunk size) must fit in 32 bits. 0xFFFFFFDB.
inline constexpr std::uint64_t kWaveDataLimit = 0xFFFFFFFFull - 36;
// The same for the float header, whose RIFF chunk size is data size + 50.
inline constexpr std::uint64_t kFloatWaveDataLimit = 0xFFFFFFFFull - 50;
inline constexpr std::size_t kWaveHeaderSize = 44;
inline constexpr std::size_t kFloatWaveHeaderSize = 58;

// Whether a 16-bit file with byteCount bytes of samples can still be
// described by its header.
constexpr bool fitsWaveDataLimit(std::uint64_t byteCount) { return byteCount <= kWaveDataLimit; }

// Appends value to buffer, least significant byte first; as many bytes as the
// width of the value's type.
template <std::unsigned_integral T>
void appendLE(T value, Bytes& buffer) {
  for (std::size_t i = 0; i < sizeof(T); ++i) buffer.push_back(static_cast<std::uint8_t>(value >> (8 * i)));
}

// RIFF/WAVE header for integer PCM, 2 channels, 48000 Hz, 16 bits, followed
// by dataSize bytes of samples: always 44 bytes. A size above kWaveDataLimit
// is refused (MediaFailure "WAV exceeds 4GB; split the source"), never wrapped.
Bytes waveHeader(std::uint64_t dataSize);

// RIFF/WAVE header for IEEE float, 2 channels, 48000 Hz, 32 bits, with the
// fact chunk that non-PCM WAVE files carry: always 58 bytes. A size above
// kFloatWaveDataLimit is refused in the same way.
Bytes floatWaveHeader(std::uint64_t dataSize);
