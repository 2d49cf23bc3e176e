#pragma once
// An owned file descriptor, closed on every way out (a failing close is
// ignored), opening a file for reading that must be a regular file, and
// telling whether a path still names the file that was opened.

#include <cstdint>
#include <optional>
#include <string>
#include <utility>

class UniqueFd {
public:
  UniqueFd() = default;
  explicit UniqueFd(int fd) : fd_(fd) {}
  UniqueFd(UniqueFd&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  UniqueFd& operator=(UniqueFd&& other) noexcept {
    if (this != &other) reset(std::exchange(other.fd_, -1));
    return *this;
  }
  UniqueFd(const UniqueFd&) = delete;
  UniqueFd& operator=(const UniqueFd&) = delete;
  ~UniqueFd() { reset(); }

  int get() const { return fd_; }
  // Closes the descriptor held, if any, and takes fd instead.
  void reset(int fd = -1);

private:
  int fd_ = -1;
};

// Opens path read-only. Only regular files pass: O_NONBLOCK keeps a FIFO from
// hanging the open, and directories and devices are refused. sizeBytes, when
// given, receives the file's size. Throws PlatformError "Cannot open <path>:
// <reason>".
UniqueFd openRegularFile(const std::string& path, long long* sizeBytes = nullptr);

// One version of one file: which file it is (device and inode), its size and
// when it was last modified, in nanoseconds. A file replaced by another,
// rewritten, truncated or grown has another version.
struct FileVersion {
  std::uint64_t device = 0, inode = 0;
  std::int64_t size = 0, modifiedNanoseconds = 0;
  bool operator==(const FileVersion&) const = default;
};

// The version of the open file fd, or of what path names now (links
// followed); none when it cannot be examined (path names nothing, say).
std::optional<FileVersion> fileVersionOf(int fd);
std::optional<FileVersion> fileVersionAt(const std::string& path);
