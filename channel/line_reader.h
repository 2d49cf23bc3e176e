#pragma once
#include <chrono>
#include <optional>
#include <string>
#include <vector>

// Splits a descriptor's bytes into lines at LF. The LF is not part of a line;
// bytes left when input ends form a last line. Lines have no length limit.
class LineReader {
public:
  explicit LineReader(int fd) : fd_(fd), buffer_(1 << 16) {}
  // The next line, or nothing at end of input or on a read error.
  std::optional<std::string> next();
  // Whether input is at hand within limit: bytes already read and not taken,
  // or the descriptor readable (end of input counts). False when nothing
  // came for that long.
  bool waitForInput(std::chrono::milliseconds limit) const;

private:
  int fd_;
  std::vector<char> buffer_;
  size_t start_ = 0, end_ = 0;
  bool ended_ = false;
};
