#pragma once
// Errors of the platform layer: one line naming what failed, on what, and the
// library's own words, e.g. "Cannot open /x/a.mov: No such file or directory".
// They reach the error reply unchanged.

#include <stdexcept>
#include <string>

class PlatformError : public std::runtime_error {
public:
  using std::runtime_error::runtime_error;
};

// FFmpeg's text for an error code (AVERROR(...) values included).
std::string averrorText(int code);
// Throws PlatformError "<what>: <FFmpeg's text for code>".
[[noreturn]] void throwAverror(const std::string& what, int code);
// Throws PlatformError "<what>: <strerror(errno)>".
[[noreturn]] void throwErrno(const std::string& what, int errnoValue);
