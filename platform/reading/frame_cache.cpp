#include "platform/reading/frame_cache.h"

#include <list>
#include <map>
#include <mutex>
#include <vector>

extern "C" {
#include <libavutil/frame.h>
}

namespace {

struct Entry {
  FrameShelf::Contents* shelf;
  std::int64_t pts;
  // A frame, or else a drawing.
  std::shared_ptr<const AVFrame> frame;
  std::shared_ptr<const void> drawing;
  std::size_t bytes;
};
using Entries = std::list<Entry>;

// Every shelf's entries in one order of use, least recent first, under one
// lock: a frame source's thread that decodes ahead puts frames on its shelf
// while the request thread makes room on another.
struct Cache {
  std::mutex mutex;
  Entries entries;
  std::size_t bytes = 0;
};

// Never destroyed: shelves may still be emptied while the process ends.
Cache& cache() {
  static auto* shared = new Cache;
  return *shared;
}

// What entries let go is freed once the lock is released.
using Released = std::vector<Entry>;

} // namespace

struct FrameShelf::Contents {
  struct Kept {
    std::int64_t untilPts;
    Entries::iterator entry;
  };
  std::map<std::int64_t, Kept> frames; // by presentation time
  std::optional<Entries::iterator> drawing;
};

namespace {

void drop(Cache& c, Entries::iterator entry, Released& released) {
  FrameShelf::Contents& shelf = *entry->shelf;
  if (entry->frame)
    shelf.frames.erase(entry->pts);
  else
    shelf.drawing.reset();
  c.bytes -= entry->bytes;
  released.push_back(std::move(*entry));
  c.entries.erase(entry);
}

// Adds an entry as the most recently used, then lets the least recently used
// go until the budget holds again.
void add(Cache& c, Entry entry, Released& released) {
  c.bytes += entry.bytes;
  c.entries.push_back(std::move(entry));
  while (c.bytes > kFrameCacheBytes) drop(c, c.entries.begin(), released);
}

void touch(Cache& c, Entries::iterator entry) { c.entries.splice(c.entries.end(), c.entries, entry); }

} // namespace

FrameShelf::FrameShelf() : contents_(std::make_unique<Contents>()) {}

FrameShelf::~FrameShelf() {
  Cache& c = cache();
  Released released;
  std::lock_guard lock(c.mutex);
  while (!contents_->frames.empty()) drop(c, contents_->frames.begin()->second.entry, released);
  if (contents_->drawing) drop(c, *contents_->drawing, released);
}

void FrameShelf::put(std::int64_t pts, std::int64_t untilPts, std::shared_ptr<const AVFrame> frame) {
  const std::size_t bytes = heldBytes(frame.get());
  Cache& c = cache();
  Released released;
  std::lock_guard lock(c.mutex);
  if (auto old = contents_->frames.find(pts); old != contents_->frames.end()) drop(c, old->second.entry, released);
  if (bytes > kFrameCacheBytes) return;
  add(c, Entry{contents_.get(), pts, std::move(frame), nullptr, bytes}, released);
  contents_->frames[pts] = Contents::Kept{untilPts, std::prev(c.entries.end())};
}

std::optional<FrameShelf::Found> FrameShelf::find(std::int64_t time) {
  Cache& c = cache();
  std::lock_guard lock(c.mutex);
  auto after = contents_->frames.upper_bound(time);
  if (after == contents_->frames.begin()) return std::nullopt;
  const auto& [pts, kept] = *std::prev(after);
  if (time >= kept.untilPts) return std::nullopt;
  touch(c, kept.entry);
  return Found{kept.entry->frame, pts, kept.untilPts};
}

void FrameShelf::forget(std::int64_t time) {
  Cache& c = cache();
  Released released;
  std::lock_guard lock(c.mutex);
  auto after = contents_->frames.upper_bound(time);
  if (after == contents_->frames.begin()) return;
  auto held = std::prev(after);
  if (time < held->second.untilPts) drop(c, held->second.entry, released);
}

void FrameShelf::keepDrawing(std::int64_t pts, std::shared_ptr<const void> drawing, std::size_t bytes) {
  Cache& c = cache();
  Released released;
  std::lock_guard lock(c.mutex);
  if (contents_->drawing) drop(c, *contents_->drawing, released);
  if (bytes > kFrameCacheBytes) return;
  add(c, Entry{contents_.get(), pts, nullptr, std::move(drawing), bytes}, released);
  contents_->drawing = std::prev(c.entries.end());
}

std::shared_ptr<const void> FrameShelf::drawingOf(std::int64_t pts) {
  Cache& c = cache();
  Released released;
  std::lock_guard lock(c.mutex);
  if (!contents_->drawing) return nullptr;
  if ((*contents_->drawing)->pts != pts) {
    drop(c, *contents_->drawing, released);
    return nullptr;
  }
  touch(c, *contents_->drawing);
  return (*contents_->drawing)->drawing;
}

std::size_t heldBytes(const AVFrame* frame) {
  std::size_t bytes = 0;
  for (const AVBufferRef* buffer : frame->buf)
    if (buffer) bytes += buffer->size;
  for (int i = 0; i < frame->nb_extended_buf; ++i) bytes += frame->extended_buf[i]->size;
  for (int i = 0; i < frame->nb_side_data; ++i) bytes += frame->side_data[i]->size;
  return bytes;
}

std::size_t frameCacheBytes() {
  Cache& c = cache();
  std::lock_guard lock(c.mutex);
  return c.bytes;
}
