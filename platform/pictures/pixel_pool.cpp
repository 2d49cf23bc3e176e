#include "platform/pictures/pixel_pool.h"

#include <utility>

PooledPixels::PooledPixels(PooledPixels&& other) noexcept
    : pool_(std::move(other.pool_)), memory_(std::exchange(other.memory_, nullptr)) {}

PooledPixels& PooledPixels::operator=(PooledPixels&& other) noexcept {
  if (this != &other) {
    giveBack();
    pool_ = std::move(other.pool_);
    memory_ = std::exchange(other.memory_, nullptr);
  }
  return *this;
}

PooledPixels::~PooledPixels() { giveBack(); }

void PooledPixels::giveBack() {
  if (memory_) pool_->giveBack(std::exchange(memory_, nullptr));
  pool_.reset();
}

std::shared_ptr<PixelPool> PixelPool::make(std::int64_t width, std::int64_t height, int count) {
  if (!paddedPixelLayout(width, height) || count < 1) return nullptr;
  auto pool = std::make_shared<PixelPool>();
  pool->width_ = width;
  pool->height_ = height;
  pool->capacity_ = static_cast<std::size_t>(count);
  return pool;
}

PooledPixels PixelPool::lend() {
  std::lock_guard lock(mutex_);
  if (free_.empty() && buffers_.size() < capacity_) {
    // Zeroed: the writer's scaler reads each row's padding along with its
    // last pixels, and not every drawing writes it (swscale overreaches into
    // it, the HDR tone map does not), so it must never be uninitialised.
    std::optional<PixelMemory> memory = PixelMemory::allocate(width_, height_, true);
    if (!memory) return {};
    buffers_.push_back(std::make_unique<PixelMemory>(std::move(*memory)));
    free_.push_back(buffers_.back().get());
  }
  if (free_.empty()) return {};
  PixelMemory* memory = free_.back();
  free_.pop_back();
  return PooledPixels(shared_from_this(), memory);
}

void PixelPool::giveBack(PixelMemory* memory) {
  std::lock_guard lock(mutex_);
  free_.push_back(memory);
}
