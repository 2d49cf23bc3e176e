#pragma once
// Bits of a codec header, most significant first. Reading past the end sets
// a flag instead of failing, and every caller checks it once. Only
// platform/reading sources include this.

#include <cstddef>
#include <cstdint>
#include <vector>

class Bits {
public:
  enum class Payload {
    // Bytes as stored.
    plain,
    // An H.264 or HEVC NAL unit: emulation prevention removed.
    nalUnit,
  };

  Bits(const std::uint8_t* data, std::size_t size, Payload payload) {
    bytes_.reserve(size);
    int zeros = 0;
    for (std::size_t i = 0; i < size; ++i) {
      if (payload == Payload::nalUnit && zeros >= 2 && data[i] == 3) { // 00 00 03: the 03 only guards the zeros
        zeros = 0;
        continue;
      }
      zeros = data[i] == 0 ? zeros + 1 : 0;
      bytes_.push_back(data[i]);
    }
  }

  bool overrun() const { return overrun_; }

  unsigned bit() {
    if (position_ >= bytes_.size() * 8) {
      overrun_ = true;
      return 0;
    }
    const unsigned value = bytes_[position_ / 8] >> (7 - position_ % 8) & 1u;
    ++position_;
    return value;
  }
  std::uint32_t bits(int count) {
    std::uint32_t value = 0;
    for (int i = 0; i < count; ++i) value = value << 1 | bit();
    return value;
  }
  void skip(int count) {
    for (int i = 0; i < count; ++i) bit();
  }
  // Exp-Golomb, unsigned: at most 32 bits of value.
  std::uint32_t ue() {
    int leadingZeros = 0;
    while (bit() == 0) {
      if (overrun_ || ++leadingZeros > 31) {
        overrun_ = true;
        return 0;
      }
    }
    return static_cast<std::uint32_t>((std::uint64_t{1} << leadingZeros) - 1 + bits(leadingZeros));
  }
  std::int32_t se() {
    const std::uint32_t code = ue();
    return code & 1 ? static_cast<std::int32_t>((code + 1) / 2) : -static_cast<std::int32_t>(code / 2);
  }

private:
  std::vector<std::uint8_t> bytes_;
  std::size_t position_ = 0;
  bool overrun_ = false;
};
