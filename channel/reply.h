#pragma once
// Reply headers and the writer that puts replies on standard output.

#include <cstdint>
#include <functional>
#include <map>
#include <span>
#include <stdexcept>
#include <string>
#include <variant>

using ReplyValue = std::variant<bool, std::int64_t, std::uint64_t, double, std::string>;
// Sorted by key, byte order: the order the header is written in.
using Reply = std::map<std::string, ReplyValue, std::less<>>;

// A header that JSON has no form for (a number that is not finite).
class ReplyWriteError : public std::runtime_error {
public:
  using std::runtime_error::runtime_error;
};

// {"ok":true,"bytes":0}: the start of every success map.
Reply successReply();
// The three members of an error reply for the given failure text.
Reply errorReply(std::string description);

// The header as compact JSON with sorted keys, every slash written as \/,
// raw UTF-8, shortest round-trip doubles. Throws ReplyWriteError.
std::string encodeHeader(const Reply& header);

// Writes one reply: header, LF, payload. A header that cannot be written is
// replaced by the error reply for that failure (and the payload dropped), so
// every request gets exactly one reply. When standard output is gone the
// process ends quietly, with status 0.
void respond(const Reply& header, std::span<const std::uint8_t> payload = {});

// Where replies go; standard output unless a test says otherwise.
void setReplyDescriptor(int fd);

// Where replies go through a pipe, asks for a larger one, so that a picture
// crosses to the host in fewer turns.
void widenReplyPipe();
