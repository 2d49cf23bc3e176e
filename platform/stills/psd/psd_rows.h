#pragma once
// The rows of a Photoshop document's merged image, channel by channel, as
// stored (raw or PackBits), unpacked into rows of big-endian samples. Only
// platform/ sources include this.

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "platform/stills/psd/psd_layout.h"

class PsdRows {
public:
  // Rows of the first channels channels of layout's merged image. Throws
  // PlatformError "Cannot decode <path>: <reason>" for a compression this
  // reader does not know and for data that the file cuts short (or packs
  // into fewer bytes than its rows can come from). Made before the
  // picture's memory is allocated, so that such files cost none.
  PsdRows(const std::string& path, const PsdLayout& layout, int channels);

  // Bytes of one unpacked row.
  std::size_t rowBytes() const { return rowBytes_; }
  // The next row of channel (the first, then the second ...): rowBytes()
  // bytes, valid until the next call for the same channel. Rows that the
  // file packs too short end in zeros.
  const std::uint8_t* next(int channel);

private:
  struct Cursor {
    std::size_t counts = 0; // where the byte count of its next row lies (PackBits)
    std::size_t data = 0;   // where its next row's bytes lie
    std::vector<std::uint8_t> row;
  };
  std::size_t rowLength(Cursor& cursor);

  std::span<const std::uint8_t> data_; // the samples, after the compression field
  bool packBits_ = false;
  std::size_t countBytes_ = 2;
  std::size_t rowBytes_ = 0;
  std::vector<Cursor> cursors_;
};
