#pragma once
// The program's one error type, the helpers that raise it, and the text an
// error reply carries for any failure.

#include <exception>
#include <string>
#include <string_view>

// A failure with a fixed message of our own. Anything else that reaches the
// line handler is a platform error whose what() is its whole description.
class MediaFailure : public std::exception {
public:
  explicit MediaFailure(std::string message) : message_(std::move(message)) {}
  const std::string& message() const noexcept { return message_; }
  const char* what() const noexcept override { return message_.c_str(); }

private:
  std::string message_;
};

[[noreturn]] void fail(std::string message);
void need(bool condition, std::string_view message);

// message("...") with the message escaped for a MediaFailure; the platform's
// own description, unchanged, for every other failure.
std::string describeFailure(const std::exception& failure);
// The escaped form of a MediaFailure message: message("...").
std::string describeMessage(std::string_view message);
