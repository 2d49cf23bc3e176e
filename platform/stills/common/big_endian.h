#pragma once
// Big-endian fields read from a picture file's bytes in memory, for the
// readers of our own (PSD, ICNS). Every read is checked against the end of
// the bytes: one past it refuses the file, so a length or an offset that a
// file declares can never lead a reader outside it. Only platform/ sources
// include this.

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>

#include "platform/stills/common/still_reader.h"

class BigEndianBytes {
public:
  // path names the file in refusals; it must outlive the reader.
  BigEndianBytes(const std::string& path, std::span<const std::uint8_t> bytes) : path_(&path), bytes_(bytes) {}

  std::uint64_t read(std::size_t count) {
    need(count);
    std::uint64_t value = 0;
    for (std::size_t i = 0; i < count; ++i) value = value << 8 | bytes_[at_ + i];
    at_ += count;
    return value;
  }
  std::uint8_t u8() { return static_cast<std::uint8_t>(read(1)); }
  std::uint16_t u16() { return static_cast<std::uint16_t>(read(2)); }
  std::uint32_t u32() { return static_cast<std::uint32_t>(read(4)); }
  std::uint64_t u64() { return read(8); }

  // The next count bytes, passed over.
  std::span<const std::uint8_t> take(std::uint64_t count) {
    need(count);
    std::span<const std::uint8_t> taken = bytes_.subspan(at_, static_cast<std::size_t>(count));
    at_ += static_cast<std::size_t>(count);
    return taken;
  }
  void skip(std::uint64_t count) { take(count); }
  // A reader over the next count bytes, which this one passes over.
  BigEndianBytes part(std::uint64_t count) { return BigEndianBytes(*path_, take(count)); }

  std::size_t left() const { return bytes_.size() - at_; }
  std::size_t position() const { return at_; }
  std::span<const std::uint8_t> rest() const { return bytes_.subspan(at_); }

private:
  void need(std::uint64_t count) const {
    if (count > bytes_.size() - at_) refuseStill(*path_, "the file is cut short");
  }

  const std::string* path_;
  std::span<const std::uint8_t> bytes_;
  std::size_t at_ = 0;
};
