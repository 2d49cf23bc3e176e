#pragma once
// Standard error pointed at /dev/null for a while, for libraries that
// print to it with no way to be told otherwise (Debian's libjxl prints
// every decoding failure, from its worker threads too, since it is built
// with its debugging messages on). Only platform/ sources include this.

// While any such object lives, file descriptor 2 is /dev/null; the previous
// one is put back when the last goes (objects may live on several threads at
// once). Nothing else in the helper writes to standard error, so nothing of
// ours is lost meanwhile. When /dev/null cannot be opened, standard error
// stays as it is.
class MutedStderr {
public:
  MutedStderr();
  ~MutedStderr();
  MutedStderr(const MutedStderr&) = delete;
  MutedStderr& operator=(const MutedStderr&) = delete;
};
