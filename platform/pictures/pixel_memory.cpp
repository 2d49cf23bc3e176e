#include "platform/pictures/pixel_memory.h"

#include <cstdlib>
#include <cstring>
#include <limits>

#include <sys/mman.h>

namespace {

// Rows padded to whole groups of 16 pixels (64 bytes), the widest group the
// scaler's x86 paths convert at once; rows then also start 64-byte aligned.
constexpr std::int64_t kRowAlignment = 64;
// Past the last row: room for what a SIMD store of the last group overreaches.
constexpr std::int64_t kSlack = 256;
// calloc's blocks are 16-byte aligned; the rest is made up inside the block.
constexpr std::uintptr_t kStartAlignment = 64;

std::int64_t roundUp(std::int64_t value, std::int64_t step) { return (value + step - 1) / step * step; }

// Pictures are often written across their rows (a turned frame writes 64
// bytes into each row in turn); with 4 KB pages every one of those writes
// would miss the address cache. Large blocks ask for 2 MB pages, which the
// kernel gives only on request, as their pages are next faulted in.
constexpr std::size_t kLargePage = std::size_t{2} << 20;

} // namespace

void preferLargePages(void* block, std::size_t size) {
  if (size < 2 * kLargePage) return;
  constexpr std::uintptr_t kPage = 4096;
  const auto start = (reinterpret_cast<std::uintptr_t>(block) + kPage - 1) & ~(kPage - 1);
  const auto end = (reinterpret_cast<std::uintptr_t>(block) + size) & ~(kPage - 1);
  ::madvise(reinterpret_cast<void*>(start), end - start, MADV_HUGEPAGE); // advice only: refused, nothing changes
}

void faultInPages(void* block, std::size_t size) {
  constexpr std::uintptr_t kPage = 4096;
  const auto begin = reinterpret_cast<std::uintptr_t>(block) & ~(kPage - 1);
  const auto end = reinterpret_cast<std::uintptr_t>(block) + size;
  ::madvise(reinterpret_cast<void*>(begin), end - begin, MADV_POPULATE_WRITE);
}

std::optional<PixelLayout> paddedPixelLayout(std::int64_t width, std::int64_t height) {
  // Up to 2^28 pixels a side keeps every product below in 64 bits.
  constexpr std::int64_t kMaxSide = std::int64_t{1} << 28;
  if (width < 1 || height < 1 || width > kMaxSide || height > kMaxSide) return std::nullopt;
  std::int64_t bytesPerRow = roundUp(width * 4, kRowAlignment);
  std::int64_t bytes = bytesPerRow * height + kSlack;
  if (bytesPerRow > std::numeric_limits<int>::max() ||
      static_cast<std::uint64_t>(bytes) > std::numeric_limits<std::size_t>::max() / 2)
    return std::nullopt;
  return PixelLayout{static_cast<int>(width), static_cast<int>(height), bytesPerRow, static_cast<std::size_t>(bytes)};
}

void PixelMemory::Free::operator()(std::uint8_t* p) const { std::free(p); }

std::optional<PixelMemory> PixelMemory::allocate(std::int64_t width, std::int64_t height, bool zeroed) {
  std::optional<PixelLayout> layout = paddedPixelLayout(width, height);
  if (!layout) return std::nullopt;
  const std::size_t total = layout->bytes + kStartAlignment;
  void* block = zeroed ? std::calloc(total, 1) : std::malloc(total);
  if (!block) return std::nullopt;
  preferLargePages(block, total);
  return PixelMemory(std::shared_ptr<std::uint8_t>(static_cast<std::uint8_t*>(block), Free{}), *layout);
}

std::uint8_t* PixelMemory::data() const {
  auto address = reinterpret_cast<std::uintptr_t>(memory_.get());
  return memory_.get() + (-address & (kStartAlignment - 1));
}

void PixelMemory::packRows() {
  const std::size_t packed = std::size_t(layout_.width) * 4;
  if (static_cast<std::ptrdiff_t>(packed) == layout_.bytesPerRow) return;
  std::uint8_t* base = data();
  // Row y moves down to y × packed, which never passes its own old start, so
  // copying in row order never overwrites a row not yet moved.
  for (int y = 1; y < layout_.height; ++y)
    std::memmove(base + std::size_t(y) * packed, base + std::size_t(y) * std::size_t(layout_.bytesPerRow), packed);
}
