/*
 * Parses a request line into a JSON value and reads typed members out of it. The parser's events
 * pass through RequestBuilder, which forwards them to the library's DOM builder but replaces
 * integers that a double cannot hold exactly. The readers then treat a member of the wrong type
 * like an absent one, giving a fallback or nothing, and text() turns that into a failure. Numbers
 * are converted only where no value is lost.
 */
#include "channel/request.h"

#include <cmath>
#include <cstdint>
#include <vector>

#include "channel/failure.h"
#include "channel/utf8.h"

namespace {

// Decimal digits of a whole, finite, non-negative double, exactly.
std::string wholeDoubleDigits(double value) {
  // The 53 significant bits are taken as an integer, then scaled by the power of two that is left.
  // For 3, frexp gives 0.75 and 2, so bits is 3 × 2^51 and exponent is -51; 51 right shifts bring
  // back 3.
  int exponent = 0;
  double mantissa = std::frexp(value, &exponent); // value = mantissa * 2^exponent
  auto bits = static_cast<std::uint64_t>(std::ldexp(mantissa, 53));
  exponent -= 53;
  while (exponent < 0) { bits >>= 1; ++exponent; } // whole values only lose zero bits here
  std::vector<std::uint32_t> limbs; // base 1e9, least significant first
  // The empty test gives zero one limb, so that back() below has something to read.
  for (std::uint64_t b = bits; b != 0 || limbs.empty(); b /= 1000000000u)
    limbs.push_back(static_cast<std::uint32_t>(b % 1000000000u));
  // Each round doubles the whole number. A limb of 999999999 with a carry becomes 1999999999,
  // which leaves 999999999 and carries 1.
  for (; exponent > 0; --exponent) {
    std::uint32_t carry = 0;
    for (auto& limb : limbs) {
      std::uint64_t v = std::uint64_t{limb} * 2 + carry;
      limb = static_cast<std::uint32_t>(v % 1000000000u);
      carry = static_cast<std::uint32_t>(v / 1000000000u);
    }
    if (carry) limbs.push_back(carry);
  }
  std::string digits = std::to_string(limbs.back());
  // Limbs below the top one are padded to nine digits: {5, 1} reads as 1000000005.
  for (size_t k = limbs.size() - 1; k-- > 0;) {
    std::string part = std::to_string(limbs[k]);
    digits.append(9 - part.size(), '0').append(part);
  }
  return digits;
}

// Text with a fraction or an exponent is not integer text, so 1e30 is accepted as a rounded
// double.
bool isIntegerText(std::string_view text) {
  if (!text.empty() && text.front() == '-') text.remove_prefix(1);
  if (text.empty()) return false;
  for (char c : text)
    if (c < '0' || c > '9') return false;
  return true;
}

// Builds the DOM through nlohmann's own builder, but sees every number's text
// first: an integer too large for 64 bits is parsed as a double by the
// library, and only the text tells whether that double is exact.
class RequestBuilder {
public:
  explicit RequestBuilder(Request& result) : dom_(result, true) {}

  bool null() { return dom_.null(); }
  bool boolean(bool v) { return dom_.boolean(v); }
  bool number_integer(Request::number_integer_t v) { return dom_.number_integer(v); }
  bool number_unsigned(Request::number_unsigned_t v) { return dom_.number_unsigned(v); }
  // Integers beyond 64 bits arrive here already rounded. 18446744073709551616 is 2^64 and is kept;
  // 18446744073709551617 rounds to the same double, so its digits differ. It is stored as binary,
  // a type JSON text cannot produce and that every reader here rejects, while the rest of the
  // request stays usable.
  bool number_float(Request::number_float_t v, const std::string& s) {
    if (isIntegerText(s) && !integerTextIsExact(v, s)) {
      Request::binary_t inexact;
      return dom_.binary(inexact);
    }
    return dom_.number_float(v, s);
  }
  bool string(std::string& v) { return dom_.string(v); }
  bool binary(Request::binary_t& v) { return dom_.binary(v); }
  bool start_object(std::size_t n) { return dom_.start_object(n); }
  bool key(std::string& k) { return dom_.key(k); }
  bool end_object() { return dom_.end_object(); }
  bool start_array(std::size_t n) { return dom_.start_array(n); }
  bool end_array() { return dom_.end_array(); }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& e) {
    error_ = e.what();
    // nlohmann prefixes its texts with "[json.exception.parse_error.101] ".
    if (auto close = error_.find("] "); !error_.empty() && error_.front() == '[' && close != std::string::npos)
      error_.erase(0, close + 2);
    // Returning false stops the parse; parseRequest then throws with the stored text.
    return false;
  }

  const std::string& error() const { return error_; }

private:
  static bool integerTextIsExact(double v, std::string_view s) {
    if (!std::isfinite(v)) return false;
    bool negative = s.front() == '-';
    if (negative) s.remove_prefix(1);
    // JSON allows no leading zeros, so comparing the digits compares the values.
    return wholeDoubleDigits(std::fabs(v)) == s;
  }

  nlohmann::detail::json_sax_dom_parser<Request> dom_;
  std::string error_;
};

} // namespace

Request parseRequest(std::string_view line) {
  Request result;
  RequestBuilder builder(result);
  // The last argument makes the parse strict: text after the JSON value is an error.
  bool ok = Request::sax_parse(line.begin(), line.end(), &builder, nlohmann::json::input_format_t::json, true);
  if (!ok) throw JsonReadError("Invalid JSON: " + builder.error());
  if (!result.is_object() && !result.is_array())
    throw JsonReadError("Invalid JSON: the request is not a JSON object or array");
  return result;
}

// A member of another type is reported as missing too, but an empty string is accepted.
std::string text(const Request& request, std::string_view key) {
  if (std::optional<std::string> value = readText(request, key)) return *value;
  fail("Missing " + std::string(key));
}

// Calls that take a C string would stop at the NUL and act on a shorter path.
void needPath(std::string_view path) { need(path.find('\0') == std::string_view::npos, "Path contains a NUL character"); }

bool exactNumber(const nlohmann::json& value, double& out) {
  switch (value.type()) {
  case nlohmann::json::value_t::boolean: out = value.get<bool>() ? 1.0 : 0.0; return true;
  case nlohmann::json::value_t::number_float: out = value.get<double>(); return true;
  case nlohmann::json::value_t::number_integer: {
    auto v = value.get<std::int64_t>();
    // 9007199254740993 (2^53 + 1) becomes 9007199254740992 and fails the comparison. The range
    // test must come first, since converting 2^63 back to a signed integer is undefined.
    auto d = static_cast<double>(v);
    // 2^63 does not convert back; every other double in range does.
    if (d >= 9223372036854775808.0 || static_cast<std::int64_t>(d) != v) return false;
    out = d;
    return true;
  }
  case nlohmann::json::value_t::number_unsigned: {
    auto v = value.get<std::uint64_t>();
    auto d = static_cast<double>(v);
    if (d >= 18446744073709551616.0 || static_cast<std::uint64_t>(d) != v) return false;
    out = d;
    return true;
  }
  default: return false;
  }
}

double readNumber(const Request& request, std::string_view key, double fallback) {
  if (!request.is_object()) return fallback;
  auto it = request.find(key);
  double value;
  if (it == request.end() || !exactNumber(*it, value)) return fallback;
  return value;
}

// Takes true, 1 and 1.0 alike, and likewise for false; a number such as 2 gives the fallback.
bool readBool(const Request& request, std::string_view key, bool fallback) {
  if (!request.is_object()) return fallback;
  auto it = request.find(key);
  double value;
  if (it == request.end() || !exactNumber(*it, value)) return fallback;
  if (value == 1.0) return true;
  if (value == 0.0) return false;
  return fallback;
}

std::optional<std::int64_t> readInteger(const Request& request, std::string_view key) {
  if (!request.is_object()) return std::nullopt;
  auto it = request.find(key);
  if (it == request.end()) return std::nullopt;
  switch (it->type()) {
  case nlohmann::json::value_t::boolean: return it->get<bool>() ? 1 : 0;
  case nlohmann::json::value_t::number_integer: return it->get<std::int64_t>();
  // The library stores non-negative integers as unsigned, so ordinary values such as 5 come this
  // way.
  case nlohmann::json::value_t::number_unsigned: {
    auto v = it->get<std::uint64_t>();
    if (v > static_cast<std::uint64_t>(INT64_MAX)) return std::nullopt;
    return static_cast<std::int64_t>(v);
  }
  // A whole double such as 3.0 is accepted as 3, while 3.5 gives nothing.
  case nlohmann::json::value_t::number_float: {
    double v = it->get<double>();
    // [-2^63, 2^63): every whole double in it converts exactly.
    if (!(v >= -9223372036854775808.0 && v < 9223372036854775808.0) || std::trunc(v) != v) return std::nullopt;
    return static_cast<std::int64_t>(v);
  }
  default: return std::nullopt;
  }
}

std::optional<std::vector<std::string>> readTextList(const Request& request, std::string_view key) {
  if (!request.is_object()) return std::nullopt;
  auto it = request.find(key);
  if (it == request.end() || !it->is_array()) return std::nullopt;
  std::vector<std::string> texts;
  texts.reserve(it->size());
  for (const auto& element : *it) {
    // One element that is not a string rejects the whole list; an empty array is still a valid,
    // empty list.
    if (!element.is_string()) return std::nullopt;
    texts.push_back(element.get<std::string>());
  }
  return texts;
}

std::optional<std::string> readText(const Request& request, std::string_view key) {
  if (!request.is_object()) return std::nullopt;
  auto it = request.find(key);
  if (it == request.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}
