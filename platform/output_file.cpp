/*
 * Creates a file that must not exist yet and writes to it through a descriptor that one OutputFile
 * owns at a time. After create has written the initial content, append continues from the file
 * position, while writeAt writes at a chosen offset without moving that position, so the two can
 * be mixed. Interrupted writes are retried; other write errors are thrown.
 */
#include "platform/output_file.h"

#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "platform/error.h"

bool itemExistsAt(const std::string& path) {
  struct stat info {};
  // lstat: a dangling link counts too, since O_EXCL would refuse it as well.
  return ::lstat(path.c_str(), &info) == 0;
}

OutputFile OutputFile::create(const std::string& path, std::span<const std::uint8_t> initialContent) {
  // O_EXCL makes check and creation one step: a file that appears after itemExistsAt has looked is
  // refused, not overwritten.
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOCTTY, 0666);
  if (fd < 0) {
    if (errno == EEXIST) throw OutputExistsError();
    throwErrno("Cannot create " + path, errno);
  }
  // The object owns fd before the first write, so a throwing append still gets it closed.
  OutputFile file(path, fd);
  file.append(initialContent);
  return file;
}

// The -1 keeps the moved-from object's destructor from closing the descriptor as well.
OutputFile::OutputFile(OutputFile&& other) noexcept : path_(std::move(other.path_)), fd_(other.fd_) { other.fd_ = -1; }

OutputFile::~OutputFile() {
  if (fd_ >= 0) ::close(fd_);
}

void OutputFile::append(std::span<const std::uint8_t> bytes) {
  const std::uint8_t* at = bytes.data();
  size_t left = bytes.size();
  while (left > 0) {
    // write may take fewer bytes than asked: 10 bytes with 4 taken leave 6 for the next turn.
    ssize_t written = ::write(fd_, at, left);
    if (written < 0) {
      if (errno == EINTR) continue;
      throwErrno("Cannot write " + path_, errno);
    }
    if (written == 0) throwErrno("Cannot write " + path_, EIO); // no progress: never spin
    at += written;
    left -= static_cast<size_t>(written);
  }
}

void OutputFile::writeAt(std::uint64_t offset, std::span<const std::uint8_t> bytes) {
  const std::uint8_t* at = bytes.data();
  size_t left = bytes.size();
  auto position = static_cast<off_t>(offset);
  while (left > 0) {
    ssize_t written = ::pwrite(fd_, at, left, position);
    if (written < 0) {
      if (errno == EINTR) continue;
      throwErrno("Cannot write " + path_, errno);
    }
    if (written == 0) throwErrno("Cannot write " + path_, EIO);
    at += written;
    position += written;
    left -= static_cast<size_t>(written);
  }
}
