#pragma once
// What an H.264 or HEVC track's sequence parameter set says about its
// pictures, read from the decoder configuration a container stores ('avcC',
// 'hvcC'), without decoding anything: the size shown after the stream's own
// cropping, and the shape of a pixel. Only platform/ sources include this.

#include <cstddef>
#include <cstdint>
#include <optional>

struct PictureShape {
  int width = 0, height = 0;
  // The pixel's width : height as the stream states it; 0/1 when it states
  // none (or one a decoder would not take).
  int sarNum = 0, sarDen = 1;
  bool operator==(const PictureShape&) const = default;
};

// From an 'avcC' record (ISO/IEC 14496-15) whose first sequence parameter set
// is read; none when the record or the set is not one this reader follows to
// its end (it then says nothing rather than something wrong).
std::optional<PictureShape> shapeFromAvcConfig(const std::uint8_t* record, std::size_t size);
// From an 'hvcC' record holding exactly one sequence parameter set.
std::optional<PictureShape> shapeFromHevcConfig(const std::uint8_t* record, std::size_t size);
