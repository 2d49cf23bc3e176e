/*
 * Raises the program's own failures and turns a caught exception into reply text. The dynamic type
 * decides the form: a MediaFailure is escaped and wrapped, while another exception's what() passes
 * through untouched.
 */
#include "channel/failure.h"

#include <cstdint>

void fail(std::string message) { throw MediaFailure(std::move(message)); }

void need(bool condition, std::string_view message) {
  if (!condition) fail(std::string(message));
}

namespace {

void appendEscaped(std::string& out, unsigned char byte) {
  static constexpr char hex[] = "0123456789ABCDEF";
  switch (byte) {
  case '\\': out += "\\\\"; return;
  case '"': out += "\\\""; return;
  case '\'': out += "\\'"; return;
  case '\0': out += "\\0"; return;
  case '\n': out += "\\n"; return;
  case '\r': out += "\\r"; return;
  case '\t': out += "\\t"; return;
  default: break;
  }
  if (byte < 0x20 || byte == 0x7F) {
    out += "\\u{";
    out += hex[byte >> 4];
    out += hex[byte & 0xF];
    out += '}';
    return;
  }
  // Printable ASCII and every byte of a multi-byte UTF-8 sequence pass as they are.
  out += static_cast<char>(byte);
}

} // namespace

std::string describeMessage(std::string_view message) {
  std::string out = "message(\"";
  // The wrapper adds 9 characters before the message and 2 after; escapes may still make the
  // string grow.
  out.reserve(message.size() + 11);
  for (char c : message) appendEscaped(out, static_cast<unsigned char>(c));
  out += "\")";
  return out;
}

std::string describeFailure(const std::exception& failure) {
  if (auto* own = dynamic_cast<const MediaFailure*>(&failure)) return describeMessage(own->message());
  return failure.what();
}
