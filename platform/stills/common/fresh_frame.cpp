#include "platform/stills/common/fresh_frame.h"

#include <cstdint>

#include <sys/mman.h>

#include "platform/pictures/two_threads.h"

namespace {

struct Work {
  const AVFrame* frame;
  void (*decode)(const void*);
  const void* context;
};

// Asks the kernel for the pages as a write would, without writing: the
// decoder may already be writing into the first of them. Advice only: a
// kernel without it (before Linux 5.14) leaves the faults to the decoder.
void faultIn(const AVFrame* frame) {
  constexpr std::uintptr_t kPage = 4096;
  const AVBufferRef* buffer = frame->buf[0];
  if (!buffer) return;
  const auto begin = reinterpret_cast<std::uintptr_t>(buffer->data) & ~(kPage - 1);
  const auto end = reinterpret_cast<std::uintptr_t>(buffer->data) + buffer->size;
  ::madvise(reinterpret_cast<void*>(begin), end - begin, MADV_POPULATE_WRITE);
}

void part(const void* context, int begin, int) {
  const auto& work = *static_cast<const Work*>(context);
  if (begin == 0) faultIn(work.frame);
  else work.decode(work.context);
}

} // namespace

void fresh_frame::run(const AVFrame* frame, void (*decode)(const void* context), const void* context) {
  if (!isWorthTwoThreads(std::int64_t{frame->width} * frame->height)) {
    decode(context);
    return;
  }
  const Work work{frame, decode, context};
  // The helper takes [0, 1), the fault-in; this thread [1, 2), the decoding.
  two_threads::run(part, &work, 1, 2);
}
