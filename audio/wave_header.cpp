/*
 * Builds two fixed-layout WAVE headers by appending fields in file order, one for 16-bit integer
 * samples and one for 32-bit float samples. Both check the data size before narrowing it to 32
 * bits, so no size field can wrap. Both use the same channel count and rate, from which the block
 * and byte rates are derived.
 */
#include "audio/wave_header.h"

#include "channel/failure.h"

namespace {

// A four-letter literal has five chars with its NUL; the NUL is not copied, and a tag of another
// length does not compile.
void appendTag(const char (&tag)[5], Bytes& buffer) { buffer.insert(buffer.end(), tag, tag + 4); }

constexpr std::uint16_t kChannels = 2;
constexpr std::uint32_t kSampleRate = 48000;

} // namespace

Bytes waveHeader(std::uint64_t dataSize) {
  need(fitsWaveDataLimit(dataSize), "WAV exceeds 4GB; split the source");
  const auto size = static_cast<std::uint32_t>(dataSize);
  constexpr std::uint16_t bitsPerSample = 16;
  constexpr std::uint16_t blockAlign = kChannels * bitsPerSample / 8;
  Bytes header;
  header.reserve(kWaveHeaderSize);
  appendTag("RIFF", header);
  // RIFF counts what follows its first 8 bytes: 44 - 8 = 36 header bytes plus the samples.
  appendLE(std::uint32_t{size + 36}, header);
  header.insert(header.end(), {'W', 'A', 'V', 'E', 'f', 'm', 't', ' '});
  appendLE(std::uint32_t{16}, header);
  appendLE(std::uint16_t{1}, header); // integer PCM
  appendLE(kChannels, header);
  appendLE(kSampleRate, header);
  // Bytes per second: 48000 × 4 = 192000.
  appendLE(std::uint32_t{kSampleRate * blockAlign}, header);
  appendLE(blockAlign, header);
  appendLE(bitsPerSample, header);
  appendTag("data", header);
  appendLE(size, header);
  return header;
}

Bytes floatWaveHeader(std::uint64_t dataSize) {
  need(dataSize <= kFloatWaveDataLimit, "WAV exceeds 4GB; split the source");
  const auto size = static_cast<std::uint32_t>(dataSize);
  constexpr std::uint16_t bitsPerSample = 32;
  constexpr std::uint16_t blockAlign = kChannels * bitsPerSample / 8;
  Bytes header;
  header.reserve(kFloatWaveHeaderSize);
  appendTag("RIFF", header);
  // Here 58 - 8 = 50 header bytes follow the RIFF size field.
  appendLE(std::uint32_t{size + 50}, header);
  header.insert(header.end(), {'W', 'A', 'V', 'E', 'f', 'm', 't', ' '});
  appendLE(std::uint32_t{18}, header); // the format chunk of a non-PCM tag carries cbSize
  appendLE(std::uint16_t{3}, header); // IEEE float
  appendLE(kChannels, header);
  appendLE(kSampleRate, header);
  appendLE(std::uint32_t{kSampleRate * blockAlign}, header);
  appendLE(blockAlign, header);
  appendLE(bitsPerSample, header);
  appendLE(std::uint16_t{0}, header); // cbSize: no extension
  appendTag("fact", header);
  appendLE(std::uint32_t{4}, header);
  // A frame takes 8 bytes, so 800 bytes of data state 100 frames.
  appendLE(std::uint32_t{size / blockAlign}, header); // frames per channel
  appendTag("data", header);
  appendLE(size, header);
  return header;
}
