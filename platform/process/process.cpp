#include "platform/process/process.h"

#include <cstdio>
#include <cstdlib>
#include <malloc.h>
#include <unistd.h>

extern "C" {
#include <libavutil/cpu.h>
}

#include "platform/process/background.h"
#include "platform/process/logging.h"
#include "platform/reading/frame_buffers.h"

namespace {

// Larger than any frame the helper handles up to 8K: such blocks come from
// the heap and are reused after they are freed, instead of being mapped and
// unmapped (and zeroed by the kernel) for every picture.
constexpr int kMapThreshold = 256 << 20;
constexpr int kTrimThreshold = 512 << 20;
// One heap for every thread. malloc_trim gives back the free pages of every
// arena but shortens only the main one: the free space at the end of a
// thread's own arena (the decoder's and the writer's threads allocate
// pictures there) would stay resident for the life of the process. The
// threads allocate few, large blocks, so sharing one heap costs them little.
constexpr int kArenas = 1;

} // namespace

void prepareProcess() {
  silenceMediaLibraries();
  mallopt(M_MMAP_THRESHOLD, kMapThreshold);
  mallopt(M_TRIM_THRESHOLD, kTrimThreshold);
  mallopt(M_ARENA_MAX, kArenas);
}

void decodeOnOneThread() { av_cpu_force_count(1); }

void giveMemoryBack() {
  releaseSpareFrameBuffers();
  malloc_trim(0);
}

void endProcess() {
  if (backgroundWorkRunning()) {
    std::fflush(nullptr);
    ::_exit(0);
  }
  std::exit(0);
}
