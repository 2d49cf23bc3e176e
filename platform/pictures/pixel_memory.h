#pragma once
// Memory for rows of 4-byte pixels that FFmpeg reads or writes.
//
// libswscale's SIMD paths convert whole groups of pixels: they read and write
// up to a group past the last pixel of a row, and when a row is too short for
// the whole group they leave the row's last pixels unconverted instead. So
// rows handed to FFmpeg are padded to a whole number of groups, and the block
// ends with slack for the last row's overreach. Every picture buffer that
// FFmpeg touches is laid out this way.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>

struct PixelLayout {
  int width = 0, height = 0;
  std::ptrdiff_t bytesPerRow = 0; // at least width × 4, padded
  std::size_t bytes = 0;          // height × bytesPerRow and the slack after the last row
};

// The padded layout for width × height pixels; nothing when the size is not
// positive or the block would not fit in memory sizes.
std::optional<PixelLayout> paddedPixelLayout(std::int64_t width, std::int64_t height);

// Asks for 2 MB pages for a large block of pixels, as its pages are next
// faulted in: one fault per 2 MB instead of per 4 KB, and writes across
// rows that hit the address cache. Advice only; small blocks are left be.
void preferLargePages(void* block, std::size_t size);

// Has the kernel give a block its pages now, as writes would, on this
// thread alone, without writing: memory fresh from the system that several
// threads then write into at once (a decoder's slice threads) would fault
// its pages in side by side, and such faults queue on the kernel's page
// table locks. Advice only: a kernel without it (before Linux 5.14) leaves
// the faults to the writers.
void faultInPages(void* block, std::size_t size);

// A block in paddedPixelLayout form, owned. Zeroed when asked: large blocks
// come from the kernel already zeroed, so that costs no pass over the memory.
// Copies share the block, as a picture drawn once and kept to be sent again
// does: whoever writes into it must hold the only copy.
class PixelMemory {
public:
  // Nothing when the layout does not exist or the memory cannot be had.
  static std::optional<PixelMemory> allocate(std::int64_t width, std::int64_t height, bool zeroed);

  // The first row; 64-byte aligned.
  std::uint8_t* data() const;
  const PixelLayout& layout() const { return layout_; }

  // Moves the rows together so that they are width × 4 bytes apart, in
  // place; the first width × height × 4 bytes then hold the whole picture.
  void packRows();

private:
  struct Free {
    void operator()(std::uint8_t* p) const;
  };
  PixelMemory(std::shared_ptr<std::uint8_t> memory, PixelLayout layout) : memory_(std::move(memory)), layout_(layout) {}

  std::shared_ptr<std::uint8_t> memory_;
  PixelLayout layout_;
};
