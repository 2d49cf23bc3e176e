#include "platform/reading/picture_headers.h"

#include <algorithm>

#include "platform/reading/bits.h"

namespace {

constexpr unsigned kVp9FrameMarker = 2;
constexpr std::uint32_t kVp9SyncCode = 0x498342;
constexpr unsigned kVp9ColourSpaceRgb = 7;

constexpr unsigned kAv1SequenceHeader = 1;

std::optional<CodedSize> sizeOf(std::uint32_t widthMinus1, std::uint32_t heightMinus1) {
  return CodedSize{static_cast<int>(widthMinus1 + 1), static_cast<int>(heightMinus1 + 1)};
}

// AV1's variable-length unsigned code.
std::uint32_t uvlc(Bits& bits) {
  int leadingZeros = 0;
  while (bits.bit() == 0) {
    if (bits.overrun() || ++leadingZeros >= 32) return 0xFFFFFFFFu;
  }
  return bits.bits(leadingZeros) + ((std::uint32_t{1} << leadingZeros) - 1);
}

// An OBU's little-endian base-128 size, read at at; none when it runs past end.
std::optional<std::uint64_t> leb128(const std::uint8_t* data, std::size_t end, std::size_t& at) {
  std::uint64_t value = 0;
  for (int i = 0; i < 8; ++i) {
    if (at >= end) return std::nullopt;
    const std::uint8_t byte = data[at++];
    value |= std::uint64_t{byte & 0x7Fu} << (7 * i);
    if (!(byte & 0x80)) return value;
  }
  return std::nullopt;
}

std::optional<CodedSize> readAv1SequenceHeader(Bits& bits) {
  bits.skip(4); // profile, still picture
  if (bits.bit()) { // reduced still-picture header
    bits.skip(5);
  } else {
    bool decoderModel = false;
    int bufferDelayBits = 0;
    if (bits.bit()) { // timing information
      bits.skip(64);
      if (bits.bit() && uvlc(bits) == 0xFFFFFFFFu) return std::nullopt;
      decoderModel = bits.bit();
      if (decoderModel) {
        bufferDelayBits = static_cast<int>(bits.bits(5)) + 1;
        bits.skip(32 + 5 + 5);
      }
    }
    const bool initialDisplayDelay = bits.bit();
    const unsigned operatingPoints = bits.bits(5) + 1;
    for (unsigned i = 0; i < operatingPoints && !bits.overrun(); ++i) {
      bits.skip(12);
      if (bits.bits(5) > 7) bits.bit(); // tier
      if (decoderModel && bits.bit()) bits.skip(2 * bufferDelayBits + 1);
      if (initialDisplayDelay && bits.bit()) bits.skip(4);
    }
  }
  const int widthBits = static_cast<int>(bits.bits(4)) + 1, heightBits = static_cast<int>(bits.bits(4)) + 1;
  const std::uint32_t widthMinus1 = bits.bits(widthBits), heightMinus1 = bits.bits(heightBits);
  if (bits.overrun()) return std::nullopt;
  return sizeOf(widthMinus1, heightMinus1);
}

} // namespace

std::optional<CodedSize> vp9KeyFrameSize(const std::uint8_t* packet, std::size_t size) {
  if (!packet) return std::nullopt;
  Bits bits(packet, size < 32 ? size : 32, Bits::Payload::plain);
  if (bits.bits(2) != kVp9FrameMarker) return std::nullopt;
  const unsigned low = bits.bit();
  const unsigned profile = bits.bit() << 1 | low;
  if (profile == 3) bits.bit();
  if (bits.bit()) return std::nullopt; // shows an earlier frame
  if (bits.bit()) return std::nullopt; // not a key frame
  bits.skip(2);                        // shown, error resilience
  if (bits.bits(24) != kVp9SyncCode) return std::nullopt;
  if (profile >= 2) bits.bit(); // 10 or 12 bits
  if (bits.bits(3) != kVp9ColourSpaceRgb) {
    bits.bit(); // range
    if (profile == 1 || profile == 3) bits.skip(3);
  } else if (profile == 1 || profile == 3) {
    bits.bit();
  }
  const std::uint32_t widthMinus1 = bits.bits(16), heightMinus1 = bits.bits(16);
  if (bits.overrun()) return std::nullopt;
  return sizeOf(widthMinus1, heightMinus1);
}

std::optional<CodedSize> proResFrameSize(const std::uint8_t* packet, std::size_t size) {
  // The frame's size and 'icpf', then the frame header: its size, version,
  // creator, width and height, big-endian.
  if (!packet || size < 20 || packet[4] != 'i' || packet[5] != 'c' || packet[6] != 'p' || packet[7] != 'f')
    return std::nullopt;
  const int width = packet[16] << 8 | packet[17], height = packet[18] << 8 | packet[19];
  if (width < 1 || height < 1) return std::nullopt;
  return CodedSize{width, height};
}

std::optional<CodedSize> av1SequenceSize(const std::uint8_t* record, std::size_t size) {
  // Marker and version, then three bytes of profile, level and format;
  // the OBUs follow.
  if (!record || size < 4 || record[0] != 0x81) return std::nullopt;
  std::size_t at = 4;
  while (at < size) {
    const std::uint8_t header = record[at++];
    const unsigned type = header >> 3 & 0x0F;
    if (header & 0x04) ++at; // extension
    std::uint64_t length = size - std::min(at, size);
    if (header & 0x02) {
      std::optional<std::uint64_t> stated = leb128(record, size, at);
      if (!stated) return std::nullopt;
      length = *stated;
    }
    if (at > size || length > size - at) return std::nullopt;
    if (type == kAv1SequenceHeader) {
      Bits bits(record + at, static_cast<std::size_t>(length), Bits::Payload::plain);
      return readAv1SequenceHeader(bits);
    }
    at += static_cast<std::size_t>(length);
  }
  return std::nullopt;
}
