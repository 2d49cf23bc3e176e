#include "platform/muted_stderr.h"

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <mutex>

namespace {

// Sources decode on threads of their own, so muting can overlap: the first
// to mute points standard error at /dev/null, the last to finish puts it
// back, whatever order they end in.
std::mutex mutingLock;
int mutings = 0;
int savedStderr = -1;

} // namespace

MutedStderr::MutedStderr() {
  std::lock_guard lock(mutingLock);
  if (mutings++ > 0) return;
  const int null = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
  if (null < 0) return;
  std::fflush(stderr);
  savedStderr = ::fcntl(2, F_DUPFD_CLOEXEC, 3);
  if (savedStderr >= 0 && ::dup2(null, 2) < 0) {
    ::close(savedStderr);
    savedStderr = -1;
  }
  ::close(null);
}

MutedStderr::~MutedStderr() {
  std::lock_guard lock(mutingLock);
  if (--mutings > 0 || savedStderr < 0) return;
  std::fflush(stderr);
  ::dup2(savedStderr, 2);
  ::close(savedStderr);
  savedStderr = -1;
}
