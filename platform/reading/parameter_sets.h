#pragma once
// What an H.264 or HEVC track's sequence parameter set says about its
// pictures, read from the decoder configuration a container stores ('avcC',
// 'hvcC'), without decoding anything: the size shown after the stream's own
// cropping, the shape of a pixel, and how far pictures are reordered. Only
// platform/ sources include this.

#include <cstddef>
#include <cstdint>
#include <optional>

struct PictureShape {
  int width = 0, height = 0;
  // The pixel's width : height as the stream states it; 0/1 when it states
  // none (or one a decoder would not take).
  int sarNum = 0, sarDen = 1;
  // H.264: the most pictures that precede one in decoding order and follow
  // it in output order, when the set's bitstream restriction states it; -1
  // when it does not (a decoder then learns it from the frames themselves).
  // HEVC states it always; it is not read there.
  int reorderFrames = -1;
  bool operator==(const PictureShape&) const = default;
};

// From an 'avcC' record (ISO/IEC 14496-15) whose first sequence parameter set
// is read; none when the record or the set is not one this reader follows to
// its end (it then says nothing rather than something wrong).
std::optional<PictureShape> shapeFromAvcConfig(const std::uint8_t* record, std::size_t size);
// From an 'hvcC' record holding exactly one sequence parameter set.
std::optional<PictureShape> shapeFromHevcConfig(const std::uint8_t* record, std::size_t size);
