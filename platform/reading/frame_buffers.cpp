#include "platform/reading/frame_buffers.h"

#include <climits>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <list>
#include <mutex>
#include <optional>

#include "platform/pictures/pixel_memory.h"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/imgutils.h>
#include <libavutil/pixdesc.h>
}

namespace {

// The widest alignment FFmpeg's SIMD code asks of a plane (AVX-512).
constexpr std::size_t kPlaneAlignment = 64;
// After each plane: what libavcodec's own allocator leaves there, for
// decoders whose SIMD reads run a little past a plane's last row.
constexpr std::size_t kPlaneSlack = 16 + kPlaneAlignment - 1;
// Before the first plane: the block's size, and room to align the plane.
constexpr std::size_t kHeader = 2 * kPlaneAlignment;
// Spare blocks kept for the pictures to come: a decoder flushed by a seek,
// or frames the cache lets go, give back several pictures at once, which the
// next ones decoded take again (five 4K pictures). More is freed at once.
constexpr std::size_t kSpareBytes = 64 << 20;
// And so many at most, whatever their size: the store is searched in turn.
constexpr std::size_t kSpareBlocks = 32;

std::size_t roundUp(std::size_t value, std::size_t step) { return (value + step - 1) / step * step; }

// Planes in one block, laid out as libavcodec's own allocator lays them
// out: the size the decoder asks for, grown to its codec's alignment, rows
// whose starts are aligned for every plane at once, and slack after each
// plane.
struct Layout {
  int linesize[4] = {};
  std::size_t offset[4] = {};
  int planes = 0;
  std::size_t bytes = 0; // of all planes with their slack
};

std::optional<Layout> layoutFor(AVCodecContext* decoder, const AVFrame* frame) {
  const auto format = static_cast<AVPixelFormat>(frame->format);
  const AVPixFmtDescriptor* descriptor = av_pix_fmt_desc_get(format);
  if (!descriptor || (descriptor->flags & (AV_PIX_FMT_FLAG_HWACCEL | AV_PIX_FMT_FLAG_BITSTREAM))) return std::nullopt;
  int width = frame->width, height = frame->height;
  int alignment[AV_NUM_DATA_POINTERS] = {};
  avcodec_align_dimensions2(decoder, &width, &height, alignment);
  Layout layout;
  for (;;) {
    if (width <= 0 || av_image_fill_linesizes(layout.linesize, format, width) < 0) return std::nullopt;
    bool aligned = true;
    for (int i = 0; i < 4; ++i) aligned = aligned && (alignment[i] <= 0 || layout.linesize[i] % alignment[i] == 0);
    if (aligned) break;
    width += width & ~(width - 1); // the lowest set bit: the next wider alignment
  }
  std::ptrdiff_t linesizes[4];
  for (int i = 0; i < 4; ++i) linesizes[i] = layout.linesize[i];
  std::size_t sizes[4] = {};
  if (av_image_fill_plane_sizes(sizes, format, height, linesizes) < 0) return std::nullopt;
  for (int i = 0; i < 4 && sizes[i]; ++i) {
    layout.offset[i] = layout.bytes;
    layout.bytes += roundUp(sizes[i] + kPlaneSlack, kPlaneAlignment);
    layout.planes = i + 1;
  }
  if (layout.planes == 0) return std::nullopt;
  return layout;
}

// Blocks begin with their size; the planes start at the first aligned
// address after it.
std::uint8_t* firstPlane(void* block) {
  auto address = reinterpret_cast<std::uintptr_t>(block) + sizeof(std::size_t);
  return reinterpret_cast<std::uint8_t*>(roundUp(address, kPlaneAlignment));
}

class SpareBlocks {
public:
  void* take(std::size_t bytes) {
    std::lock_guard lock(mutex_);
    for (auto it = blocks_.begin(); it != blocks_.end(); ++it) {
      if (it->bytes != bytes) continue;
      void* block = it->memory;
      total_ -= bytes;
      blocks_.erase(it);
      return block;
    }
    return nullptr;
  }

  void give(void* block, std::size_t bytes) {
    std::list<Block> freed;
    {
      std::lock_guard lock(mutex_);
      blocks_.push_back({block, bytes});
      total_ += bytes;
      while (total_ > kSpareBytes || blocks_.size() > kSpareBlocks) { // the oldest go first: their size is the least likely asked for
        total_ -= blocks_.front().bytes;
        freed.splice(freed.end(), blocks_, blocks_.begin());
      }
    }
    for (const Block& b : freed) std::free(b.memory);
  }

  void release() {
    std::list<Block> freed;
    {
      std::lock_guard lock(mutex_);
      freed.swap(blocks_);
      total_ = 0;
    }
    for (const Block& b : freed) std::free(b.memory);
  }

  std::size_t bytes() {
    std::lock_guard lock(mutex_);
    return total_;
  }

private:
  struct Block {
    void* memory;
    std::size_t bytes;
  };
  std::mutex mutex_;
  std::list<Block> blocks_; // oldest first
  std::size_t total_ = 0;
};

// Never destroyed: pictures may be let go while the process ends.
SpareBlocks& spare() {
  static auto* blocks = new SpareBlocks;
  return *blocks;
}

void giveBack(void* block, std::uint8_t*) {
  std::size_t bytes;
  std::memcpy(&bytes, block, sizeof bytes);
  spare().give(block, bytes);
}

int getFrameBuffer(AVCodecContext* decoder, AVFrame* frame, int flags) {
  std::optional<Layout> layout = layoutFor(decoder, frame);
  if (!layout || layout->bytes > INT_MAX) return avcodec_default_get_buffer2(decoder, frame, flags);
  const std::size_t bytes = kHeader + layout->bytes;
  void* block = spare().take(bytes);
  if (!block) {
    // Zeroed when new, as libavcodec's own pool does: a damaged picture that
    // a decoder leaves partly unwritten shows nothing of earlier memory.
    block = std::calloc(bytes, 1);
    if (!block) return AVERROR(ENOMEM);
    // calloc leaves memory fresh from the system untouched: its pages would
    // be faulted in by the decoder's slice threads all at once (a movie's
    // first 1080p ProRes frame took 15 ms longer).
    faultInPages(block, bytes);
  }
  std::memcpy(block, &bytes, sizeof bytes);
  std::uint8_t* planes = firstPlane(block);
  frame->buf[0] = av_buffer_create(planes, static_cast<int>(layout->bytes), giveBack, block, 0);
  if (!frame->buf[0]) {
    spare().give(block, bytes);
    return AVERROR(ENOMEM);
  }
  for (int i = 0; i < 4; ++i) {
    frame->data[i] = i < layout->planes ? planes + layout->offset[i] : nullptr;
    frame->linesize[i] = i < layout->planes ? layout->linesize[i] : 0;
  }
  frame->extended_data = frame->data;
  return 0;
}

} // namespace

void useFrameBuffers(AVCodecContext* decoder) {
  if (decoder->codec && (decoder->codec->capabilities & AV_CODEC_CAP_DR1)) decoder->get_buffer2 = getFrameBuffer;
}

void releaseSpareFrameBuffers() { spare().release(); }

std::size_t spareFrameBufferBytes() { return spare().bytes(); }
