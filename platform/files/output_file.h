#pragma once
// Files that operations write: created exclusively, so that nothing that
// already exists, or appears after a caller's existence test, is replaced.

#include <cstdint>
#include <exception>
#include <span>
#include <string>

#include "platform/files/unique_fd.h"

// Whether anything (file, directory, link, even a dangling one) is at path.
bool itemExistsAt(const std::string& path);

// Thrown by OutputFile::create when something is already at the path.
class OutputExistsError : public std::exception {
public:
  const char* what() const noexcept override { return "output exists"; }
};

// An open, writable file that this process created. Closed on destruction; a
// failing close is ignored.
class OutputFile {
public:
  // Creates path (O_CREAT | O_EXCL) with initialContent as its whole content,
  // positioned at its end. Throws OutputExistsError when something is at
  // path, PlatformError "Cannot create <path>: <reason>" or "Cannot write
  // <path>: <reason>" otherwise; a file that was created stays.
  static OutputFile create(const std::string& path, std::span<const std::uint8_t> initialContent);

  OutputFile(OutputFile&&) noexcept = default;
  OutputFile& operator=(OutputFile&&) = delete;

  // Writes all of bytes at the current end. Throws PlatformError "Cannot
  // write <path>: <reason>".
  void append(std::span<const std::uint8_t> bytes);
  // Writes all of bytes at offset without moving the end. Same errors.
  void writeAt(std::uint64_t offset, std::span<const std::uint8_t> bytes);

private:
  OutputFile(std::string path, UniqueFd fd) : path_(std::move(path)), fd_(std::move(fd)) {}
  // Writes all of bytes at offset, or at the end when there is none.
  void writeAll(std::span<const std::uint8_t> bytes, const std::int64_t* offset);

  std::string path_;
  UniqueFd fd_;
};
