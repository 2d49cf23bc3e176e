#pragma once
// Large pictures are drawn on both cores: a run of rows split in two, one
// part on a helper thread kept for the calling thread, the other on the
// caller. Only platform/ sources include this.

#include <cstdint>
#include <utility>

// Whether a picture of this many pixels is worth a second thread: below it,
// waking the helper costs more than it saves.
bool isWorthTwoThreads(std::int64_t pixels);

namespace two_threads {
using Job = void (*)(const void* context, int begin, int end);
// Runs job over [0, split) on the helper and [split, count) here.
void run(Job job, const void* context, int split, int count);
} // namespace two_threads

// Runs work(begin, end) over rows [0, count) in two parts at once, split at
// count / 2 rounded down to a whole number of grain rows; returns when both
// are done. An exception from either part is raised here once both are.
// work must be safe to run on two threads over different rows.
template <typename Work>
void onTwoThreads(int count, int grain, const Work& work) {
  const int split = count / 2 / grain * grain;
  if (split <= 0 || split >= count) {
    work(0, count);
    return;
  }
  two_threads::run([](const void* context, int begin, int end) { (*static_cast<const Work*>(context))(begin, end); },
                   &work, split, count);
}
