// Loaded into the helper only when it runs under valgrind. libavcodec pulls
// in libhwy (through JPEG XL support), whose start-up measures its timer with
// rdtscp; valgrind 3.19 refuses that instruction on processors that do not
// announce it, and kills the process before main. The helper never uses the
// timer, so a fixed answer serves.

#include <cstdint>

namespace hwy::platform {
std::uint64_t TimerResolution() { return 1; }
} // namespace hwy::platform
