/*
 * Creates files that must not exist yet and writes bytes to them in full. The create function
 * opens the path exclusively and sends the initial content through append. Both append and writeAt
 * end in writeAll, which loops until no bytes are left or throws.
 */
#include "platform/files/output_file.h"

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
  UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOCTTY, 0666));
  if (fd.get() < 0) {
    if (errno == EEXIST) throw OutputExistsError();
    throwErrno("Cannot create " + path, errno);
  }
  OutputFile file(path, std::move(fd));
  file.append(initialContent);
  return file;
}

void OutputFile::append(std::span<const std::uint8_t> bytes) { writeAll(bytes, nullptr); }

void OutputFile::writeAt(std::uint64_t offset, std::span<const std::uint8_t> bytes) {
  auto position = static_cast<std::int64_t>(offset);
  writeAll(bytes, &position);
}

void OutputFile::writeAll(std::span<const std::uint8_t> bytes, const std::int64_t* offset) {
  const std::uint8_t* at = bytes.data();
  size_t left = bytes.size();
  // Used by pwrite alone; plain write follows the descriptor's own position, which pwrite leaves
  // where it was.
  off_t position = offset ? static_cast<off_t>(*offset) : 0;
  while (left > 0) {
    ssize_t written = offset ? ::pwrite(fd_.get(), at, left, position) : ::write(fd_.get(), at, left);
    if (written < 0) {
      // The interrupted call wrote nothing, so the same range is tried again.
      if (errno == EINTR) continue;
      throwErrno("Cannot write " + path_, errno);
    }
    if (written == 0) throwErrno("Cannot write " + path_, EIO); // no progress: never spin
    // A short write is continued: if 6 of 10 bytes went out, the next call starts 6 further on
    // with 4 left.
    at += written;
    position += written;
    left -= static_cast<size_t>(written);
  }
}
