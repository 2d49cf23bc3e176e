/*
 * Reads a descriptor in blocks and cuts the bytes into lines, keeping what follows a line for the
 * next call. The unread bytes lie between start_ and end_, and both methods look there before they
 * turn to the descriptor.
 */
#include "channel/line_reader.h"

#include <cerrno>
#include <cstring>
#include <poll.h>
#include <unistd.h>

std::optional<std::string> LineReader::next() {
  std::string line;
  for (;;) {
    if (start_ < end_) {
      const char* from = buffer_.data() + start_;
      auto* lf = static_cast<const char*>(std::memchr(from, '\n', end_ - start_));
      if (lf) {
        line.append(from, static_cast<size_t>(lf - from));
        start_ = static_cast<size_t>(lf - buffer_.data()) + 1;
        return line;
      }
      // No LF yet: the piece is kept in line, so a line may span many reads.
      line.append(from, end_ - start_);
    }
    start_ = end_ = 0;
    if (ended_) break;
    ssize_t got = ::read(fd_, buffer_.data(), buffer_.size());
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) {
      ended_ = true;
      break;
    }
    end_ = static_cast<size_t>(got);
  }
  if (line.empty()) return std::nullopt; // nothing after the last LF: no further line
  return line;
}

bool LineReader::waitForInput(std::chrono::milliseconds limit) const {
  // poll cannot see bytes already buffered, so they are checked first.
  if (start_ < end_ || ended_) return true;
  pollfd input{fd_, POLLIN, 0};
  for (;;) {
    int ready = ::poll(&input, 1, static_cast<int>(limit.count()));
    if (ready < 0 && errno == EINTR) continue;
    // A poll error also counts as ready, which leaves it to next() to read.
    return ready != 0;
  }
}
