#include "platform/stills/common/fresh_frame.h"

#include <cstdint>

#include "platform/pictures/pixel_memory.h"
#include "platform/pictures/two_threads.h"

namespace {

struct Work {
  const AVFrame* frame;
  void (*decode)(const void*);
  const void* context;
};

// Without writing: the decoder may already be writing into the first pages.
void faultIn(const AVFrame* frame) {
  if (const AVBufferRef* buffer = frame->buf[0]) faultInPages(buffer->data, buffer->size);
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
