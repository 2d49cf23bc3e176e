#pragma once
// Decoded pictures of the open movies, kept as they were decoded (YCbCr at
// the stream's depth, not drawn), so that stepping back, scrubbing and
// asking for a frame again find them without decoding. Each movie keeps its
// own shelf; every shelf shares one budget, and the least recently used
// entry, of whichever shelf, makes room first.
//
// A frame on a shelf is the one shown from its presentation time up to the
// time of the frame decoded after it, so that a lookup knows the frame shown
// at any time in between. Shelves take only frames whose next frame is known
// that way. Frames kept here are never written to: they share their pixels
// with the pictures handed out, and decoders leave a picture alone once
// someone else holds it. Only platform/ sources include this.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>

struct AVFrame;

// The budget of every shelf together, in bytes of picture memory: 20 decoded
// 4K pictures in 8-bit 4:2:0 (12.4 MB each), or 80 at 1080p; 10-bit
// pictures take twice that. Enough to step back through one or two seconds
// of a phone's 4K and through whole groups of pictures at 1080p, small
// beside what an editor itself holds next to this process.
inline constexpr std::size_t kFrameCacheBytes = std::size_t{256} << 20;

class FrameShelf {
public:
  FrameShelf();
  // Drops every entry of the shelf.
  ~FrameShelf();
  FrameShelf(const FrameShelf&) = delete;
  FrameShelf& operator=(const FrameShelf&) = delete;

  // Keeps frame as the one shown from pts up to, not including, untilPts;
  // in place of any frame kept at pts. A frame larger than the whole budget
  // is not kept.
  void put(std::int64_t pts, std::int64_t untilPts, std::shared_ptr<const AVFrame> frame);

  struct Found {
    std::shared_ptr<const AVFrame> frame;
    std::int64_t pts, untilPts;
  };
  // The frame shown at time, when the shelf holds it; it becomes the most
  // recently used entry.
  std::optional<Found> find(std::int64_t time);

  // Drops the frame held as shown at time, if any: a frame decoded later
  // lies between it and the frame it was taken to be followed by.
  void forget(std::int64_t time);

  // Something made from the frame at pts (its RGBA drawing), held within the
  // same budget, one per shelf: it replaces the one held before.
  void keepDrawing(std::int64_t pts, std::shared_ptr<const void> drawing, std::size_t bytes);
  // The drawing held for the frame at pts, if it is still held. One held for
  // another frame is let go: a new drawing is about to take its place, and
  // the memory it frees, still resident, serves that drawing.
  std::shared_ptr<const void> drawingOf(std::int64_t pts);

  struct Contents; // this shelf's entries; guarded by the cache's lock

private:
  std::unique_ptr<Contents> contents_;
};

// The picture memory a decoded frame holds: its buffers and side data.
std::size_t heldBytes(const AVFrame* frame);

// What every shelf holds together now, in bytes; for tests and measurements.
std::size_t frameCacheBytes();
