#pragma once
// One request line: decoding it into a JSON object and reading its members by
// the channel's three rules (required text, number with default, boolean with
// default).

#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

using Request = nlohmann::json;

// A line that is not one JSON array or object. what() is the reader's own
// description of the problem.
class JsonReadError : public std::runtime_error {
public:
  using std::runtime_error::runtime_error;
};

// Parses one line (already valid UTF-8) as a JSON array or object; anything
// else, or anything after the value but white space, throws JsonReadError.
// An integer written in the request that no double holds exactly (and that is
// too large for 64 bits) is kept as a binary value, so that no reading rule
// takes it for a number.
Request parseRequest(std::string_view line);

// The value under key when it is a JSON string; otherwise fails with
// "Missing <key>".
std::string text(const Request& request, std::string_view key);

// Fails with "Path contains a NUL character" when path holds one. JSON text
// may carry U+0000, but the system calls that open and create files read a
// path only up to its first NUL: such a path would name another file than
// the request does, and a host that vets paths by their ending would be
// bypassed. Checked once a request's values are read, before anything is
// looked at on disk.
void needPath(std::string_view path);

// A number that a double holds exactly (true and false as 1 and 0), else
// fallback.
double readNumber(const Request& request, std::string_view key, double fallback = 0);

// true, or a number equal to 1: true; false, or a number equal to 0: false;
// anything else: fallback.
bool readBool(const Request& request, std::string_view key, bool fallback = false);

// A number whose value is a whole number within the signed 64-bit range (true
// and false as 1 and 0); none for anything else, fractions included.
std::optional<std::int64_t> readInteger(const Request& request, std::string_view key);

// An array whose elements are all texts; none for anything else (an array
// holding any other element included).
std::optional<std::vector<std::string>> readTextList(const Request& request, std::string_view key);

// The value under key when it is a JSON string; none otherwise.
std::optional<std::string> readText(const Request& request, std::string_view key);

// The exact double a JSON value stands for, if it is a number (or boolean)
// that a double holds exactly.
bool exactNumber(const nlohmann::json& value, double& out);
