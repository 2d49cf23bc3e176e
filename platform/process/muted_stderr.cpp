#include "platform/process/muted_stderr.h"

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>

MutedStderr::MutedStderr() {
  const int null = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
  if (null < 0) return;
  std::fflush(stderr);
  saved_ = ::fcntl(2, F_DUPFD_CLOEXEC, 3);
  if (saved_ >= 0 && ::dup2(null, 2) < 0) {
    ::close(saved_);
    saved_ = -1;
  }
  ::close(null);
}

MutedStderr::~MutedStderr() {
  if (saved_ < 0) return;
  std::fflush(stderr);
  ::dup2(saved_, 2);
  ::close(saved_);
}
