/*
 * Owns file descriptors and tells which version of a file a descriptor or path refers to.
 * openRegularFile examines the descriptor it has opened, not the path, so the file checked is the
 * file read. Both version functions build their result in versionFrom, which makes the two
 * comparable.
 */
#include "platform/files/unique_fd.h"

#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "platform/error.h"

void UniqueFd::reset(int fd) {
  if (fd_ >= 0) ::close(fd_);
  fd_ = fd;
}

UniqueFd openRegularFile(const std::string& path, long long* sizeBytes) {
  const std::string what = "Cannot open " + path;
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK));
  if (fd.get() < 0) throwErrno(what, errno);
  struct stat info {};
  if (::fstat(fd.get(), &info) != 0) throwErrno(what, errno);
  // Throwing from here on still closes the descriptor, since fd owns it.
  if (!S_ISREG(info.st_mode))
    throw PlatformError(what + ": " + (S_ISDIR(info.st_mode) ? "Is a directory" : "Not a regular file"));
  if (sizeBytes) *sizeBytes = info.st_size;
  return fd;
}

namespace {

FileVersion versionFrom(const struct stat& info) {
  // Seconds and nanoseconds become one count: 2 s and 5 ns give 2000000005.
  return FileVersion{static_cast<std::uint64_t>(info.st_dev), static_cast<std::uint64_t>(info.st_ino),
                     static_cast<std::int64_t>(info.st_size),
                     static_cast<std::int64_t>(info.st_mtim.tv_sec) * 1000000000 + info.st_mtim.tv_nsec};
}

} // namespace

std::optional<FileVersion> fileVersionOf(int fd) {
  struct stat info {};
  if (::fstat(fd, &info) != 0) return std::nullopt;
  return versionFrom(info);
}

std::optional<FileVersion> fileVersionAt(const std::string& path) {
  struct stat info {};
  if (::stat(path.c_str(), &info) != 0) return std::nullopt;
  return versionFrom(info);
}
