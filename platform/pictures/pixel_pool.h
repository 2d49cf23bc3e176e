#pragma once
// A fixed set of equally sized BGRA buffers, lent out and given back, so that
// a run of frames never allocates pixel memory per frame. Buffers are laid
// out for FFmpeg (platform/pictures/pixel_memory.h): the scaler reads them, and
// drawing writes them. Lending and giving back may happen on different
// threads.

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "platform/pictures/pixel_memory.h"

class PixelPool;

// One buffer on loan; goes back to its pool when dropped.
class PooledPixels {
public:
  PooledPixels() = default;
  PooledPixels(PooledPixels&& other) noexcept;
  PooledPixels& operator=(PooledPixels&& other) noexcept;
  ~PooledPixels();

  explicit operator bool() const { return memory_ != nullptr; }
  std::uint8_t* data() const { return memory_->data(); }
  const PixelLayout& layout() const { return memory_->layout(); }

private:
  friend class PixelPool;
  PooledPixels(std::shared_ptr<PixelPool> pool, PixelMemory* memory) : pool_(std::move(pool)), memory_(memory) {}
  void giveBack();

  std::shared_ptr<PixelPool> pool_;
  PixelMemory* memory_ = nullptr;
};

class PixelPool : public std::enable_shared_from_this<PixelPool> {
public:
  // Up to count buffers of width × height, each made when it is first
  // needed; nothing when that size has no layout.
  static std::shared_ptr<PixelPool> make(std::int64_t width, std::int64_t height, int count);

  // A free buffer, or an empty handle when all are lent out or the memory
  // cannot be had.
  PooledPixels lend();

private:
  friend class PooledPixels;
  void giveBack(PixelMemory* memory);

  std::mutex mutex_;
  std::int64_t width_ = 0, height_ = 0;
  std::size_t capacity_ = 0;
  std::vector<std::unique_ptr<PixelMemory>> buffers_;
  std::vector<PixelMemory*> free_;
};
