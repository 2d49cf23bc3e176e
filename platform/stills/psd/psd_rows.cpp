#include "platform/stills/psd/psd_rows.h"

#include <algorithm>
#include <cstring>

#include "platform/stills/common/big_endian.h"
#include "platform/stills/common/still_reader.h"

namespace {

enum Compression : std::uint16_t { kRaw = 0, kPackBits = 1, kZip = 2, kZipPredicted = 3 };

std::uint64_t bigEndian(const std::uint8_t* at, std::size_t bytes) {
  std::uint64_t value = 0;
  for (std::size_t i = 0; i < bytes; ++i) value = value << 8 | at[i];
  return value;
}

// Unpacks PackBits into out, filling it whatever the input holds: headers
// 0…127 copy the next 1…128 bytes, -1…-127 repeat the next byte 2…128
// times, and -128 does nothing (writers other than Photoshop put it in).
void unpackBits(std::span<const std::uint8_t> in, std::vector<std::uint8_t>& out) {
  std::size_t from = 0, to = 0;
  while (from < in.size() && to < out.size()) {
    const auto header = static_cast<std::int8_t>(in[from++]);
    if (header >= 0) {
      const std::size_t count = std::min({std::size_t(header) + 1, in.size() - from, out.size() - to});
      std::memcpy(out.data() + to, in.data() + from, count);
      from += std::size_t(header) + 1;
      to += count;
    } else if (header != -128 && from < in.size()) {
      const std::size_t count = std::min(std::size_t(1 - header), out.size() - to);
      std::memset(out.data() + to, in[from++], count);
      to += count;
    }
  }
  std::fill(out.begin() + static_cast<std::ptrdiff_t>(to), out.end(), 0);
}

} // namespace

PsdRows::PsdRows(const std::string& path, const PsdLayout& layout, int channels) {
  if (channels < 1 || channels > layout.channels) refuseStill(path, "the picture has too few channels");
  BigEndianBytes in(path, layout.imageData);
  const std::uint16_t compression = in.u16();
  data_ = in.rest();
  rowBytes_ = (std::size_t(layout.width) * static_cast<std::size_t>(layout.depth) + 7) / 8;
  const std::size_t height = layout.height;
  cursors_.resize(static_cast<std::size_t>(channels));
  switch (compression) {
  case kRaw: {
    // checkStillSize bounds width × height, so this product cannot overflow.
    if (std::uint64_t(channels) * height * rowBytes_ > data_.size()) refuseStill(path, "the image data is cut short");
    for (std::size_t c = 0; c < cursors_.size(); ++c) cursors_[c].data = c * height * rowBytes_;
    break;
  }
  case kPackBits: {
    // A table of every row's packed size, for all the file's channels, then
    // the rows, channel after channel.
    packBits_ = true;
    countBytes_ = layout.large ? 4 : 2;
    const std::uint64_t table = std::uint64_t(layout.channels) * height * countBytes_;
    if (table > data_.size()) refuseStill(path, "the image data is cut short");
    std::uint64_t at = table;
    for (std::size_t c = 0; c < cursors_.size(); ++c) {
      cursors_[c].counts = c * height * countBytes_;
      cursors_[c].data = static_cast<std::size_t>(at);
      for (std::size_t y = 0; y < height; ++y) at += bigEndian(data_.data() + cursors_[c].counts + y * countBytes_, countBytes_);
      if (at > data_.size()) refuseStill(path, "the image data is cut short");
    }
    // A packet unpacks to at most 128 bytes from at least 2: rows that pack
    // into less cannot be whole. Refused before the picture's memory is
    // taken, so a small file cannot ask for a large picture of nothing.
    const std::uint64_t leastPacked = std::uint64_t(channels) * height * ((rowBytes_ + 127) / 128) * 2;
    if (at - table < leastPacked) refuseStill(path, "the image data is cut short");
    break;
  }
  case kZip:
  case kZipPredicted: refuseStill(path, "ZIP-compressed image data is not supported");
  default: refuseStill(path, "unknown compression of the image data");
  }
  for (Cursor& cursor : cursors_) cursor.row.resize(rowBytes_);
}

std::size_t PsdRows::rowLength(Cursor& cursor) {
  if (!packBits_) return rowBytes_;
  const auto length = static_cast<std::size_t>(bigEndian(data_.data() + cursor.counts, countBytes_));
  cursor.counts += countBytes_;
  return length;
}

const std::uint8_t* PsdRows::next(int channel) {
  Cursor& cursor = cursors_.at(static_cast<std::size_t>(channel));
  const std::size_t length = rowLength(cursor);
  // The constructor checked every row of the channels read against the data.
  const std::span<const std::uint8_t> stored = data_.subspan(cursor.data, length);
  cursor.data += length;
  if (packBits_) unpackBits(stored, cursor.row);
  else std::memcpy(cursor.row.data(), stored.data(), length);
  return cursor.row.data();
}
