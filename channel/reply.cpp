#include "channel/reply.h"
#include "channel/utf8.h"

#include <cerrno>
#include <charconv>
#include <cmath>
#include <fcntl.h>
#include <unistd.h>
#include <sys/stat.h>
#include <sys/uio.h>

#include "channel/request.h"

namespace {

int replyFd = STDOUT_FILENO;
constexpr int kReplyPipeBytes = 1 << 20;

void appendString(std::string& out, std::string_view value) {
  static constexpr char hex[] = "0123456789abcdef";
  out += '"';
  for (char c : value) {
    auto byte = static_cast<unsigned char>(c);
    switch (byte) {
    case '"': out += "\\\""; break;
    case '\\': out += "\\\\"; break;
    case '/': out += "\\/"; break;
    case '\b': out += "\\b"; break;
    case '\f': out += "\\f"; break;
    case '\n': out += "\\n"; break;
    case '\r': out += "\\r"; break;
    case '\t': out += "\\t"; break;
    default:
      if (byte < 0x20) {
        out += "\\u00";
        out += hex[byte >> 4];
        out += hex[byte & 0xF];
      } else {
        out += c;
      }
    }
  }
  out += '"';
}

void appendDouble(std::string& out, std::string_view key, double value) {
  if (!std::isfinite(value))
    throw ReplyWriteError("Invalid number in JSON reply: \"" + std::string(key) + "\" is not finite");
  char digits[32];
  auto result = std::to_chars(digits, digits + sizeof digits, value); // shortest round-trip form
  out.append(digits, result.ptr);
}

template <typename Integer>
void appendInteger(std::string& out, Integer value) {
  char digits[24];
  auto result = std::to_chars(digits, digits + sizeof digits, value);
  out.append(digits, result.ptr);
}

void appendValue(std::string& out, std::string_view key, const ReplyValue& value) {
  std::visit(
      [&](const auto& v) {
        using T = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<T, bool>) out += v ? "true" : "false";
        else if constexpr (std::is_same_v<T, double>) appendDouble(out, key, v);
        else if constexpr (std::is_same_v<T, std::string>) appendString(out, replaceInvalidUtf8(v));
        else appendInteger(out, v);
      },
      value);
}

// Hands every byte to the descriptor, across partial writes and signals.
// Returns false when the descriptor no longer takes bytes.
bool writeAll(iovec* parts, int count) {
  while (count > 0) {
    ssize_t written = ::writev(replyFd, parts, count);
    if (written < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    auto left = static_cast<size_t>(written);
    while (count > 0 && left >= parts->iov_len) {
      left -= parts->iov_len;
      ++parts;
      --count;
    }
    if (count > 0) {
      parts->iov_base = static_cast<char*>(parts->iov_base) + left;
      parts->iov_len -= left;
    }
  }
  return true;
}

} // namespace

Reply successReply() { return Reply{{"ok", true}, {"bytes", std::int64_t{0}}}; }

Reply errorReply(std::string description) {
  return Reply{{"ok", false}, {"bytes", std::int64_t{0}}, {"error", std::move(description)}};
}

std::string encodeHeader(const Reply& header) {
  std::string out = "{";
  for (const auto& [key, value] : header) {
    if (out.size() > 1) out += ',';
    appendString(out, key);
    out += ':';
    appendValue(out, key, value);
  }
  out += '}';
  return out;
}

void setReplyDescriptor(int fd) { replyFd = fd; }

void widenReplyPipe() {
  // A picture passes a 64 KB pipe in over a hundred turns of writer and
  // reader; a megabyte (the most Linux gives without privilege) takes a
  // tenth of those. Where the kernel refuses, the pipe stays as it is.
  struct stat facts {};
  if (::fstat(replyFd, &facts) == 0 && S_ISFIFO(facts.st_mode)) ::fcntl(replyFd, F_SETPIPE_SZ, kReplyPipeBytes);
}

void respond(const Reply& header, std::span<const std::uint8_t> payload) {
  std::string line;
  try {
    line = encodeHeader(header);
  } catch (const ReplyWriteError& failure) {
    line = encodeHeader(errorReply(failure.what()));
    payload = {};
  }
  line += '\n';
  // One system call for header, LF and payload where the kernel takes it all.
  iovec parts[2] = {{line.data(), line.size()},
                    {const_cast<std::uint8_t*>(payload.data()), payload.size()}};
  if (!writeAll(parts, payload.empty() ? 1 : 2)) _exit(0); // the host has hung up: nobody is left to answer
}
