/*
 * Checks how a request line is read. parseRequest accepts one object or array and throws
 * JsonReadError otherwise; readNumber and readBool then take fields from it and fall back to a
 * default instead of throwing. replaceInvalidUtf8 is tested alone, on text that is not proper
 * UTF-8.
 */
#include <gtest/gtest.h>

#include <cmath>

#include "channel/request.h"
#include "channel/utf8.h"

namespace {

struct NumberCase {
  std::string json;
  double expected;
};

TEST(ReadNumber, KeepsOnlyNumbersADoubleHoldsExactly) {
  // Whole numbers are refused when a double would round them: 2^53 passes, 2^53 + 1 gives 0, and
  // 2^64 and -2^70 pass as powers of two. Fractions such as 0.12 pass as the nearest double.
  // Booleans count as 1 and 0, while numbers in quotes do not count.
  const NumberCase cases[] = {
      {R"({"time":3})", 3.0},
      {R"({"time":2.5})", 2.5},
      {R"({"time":0.12})", 0.12},
      {R"({"time":-2.5})", -2.5},
      {R"({"time":1e2})", 100.0},
      {R"({"time":true})", 1.0},
      {R"({"time":false})", 0.0},
      {R"({"time":"3"})", 0.0},
      {R"({"time":"2.5"})", 0.0},
      {R"({"time":null})", 0.0},
      {R"({"time":[1]})", 0.0},
      {R"({"time":{"a":1}})", 0.0},
      {R"({})", 0.0},
      {R"({"time":9007199254740992})", 9007199254740992.0},
      {R"({"time":9007199254740993})", 0.0},
      {R"({"time":-9007199254740993})", 0.0},
      {R"({"time":9223372036854775807})", 0.0},
      {R"({"time":18446744073709551615})", 0.0},
      {R"({"time":18446744073709551616})", 18446744073709551616.0},
      {R"({"time":18446744073709551617})", 0.0},
      {R"({"time":100000000000000000000000})", 0.0},
      {R"({"time":-1180591620717411303424})", -1180591620717411303424.0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.json);
    EXPECT_EQ(readNumber(parseRequest(c.json), "time"), c.expected);
  }
}

TEST(ReadBool, TakesTrueFalseOneAndZeroOnly) {
  // 1.0 equals 1 and so counts as true, but 2 is not taken as true merely for being nonzero.
  const std::pair<std::string, bool> cases[] = {
      {R"({"constantFrames":true})", true},   {R"({"constantFrames":1})", true},
      {R"({"constantFrames":1.0})", true},    {R"({"constantFrames":false})", false},
      {R"({"constantFrames":0})", false},     {R"({"constantFrames":2})", false},
      {R"({"constantFrames":"true"})", false}, {R"({"constantFrames":null})", false},
      {R"({})", false},
  };
  for (const auto& [json, expected] : cases) {
    SCOPED_TRACE(json);
    EXPECT_EQ(readBool(parseRequest(json), "constantFrames"), expected);
  }
  // The third argument is returned for an unusable value, here a string; a usable 0 on the next
  // line still overrides it.
  EXPECT_TRUE(readBool(parseRequest(R"({"x":"no"})"), "x", true));
  EXPECT_FALSE(readBool(parseRequest(R"({"x":0})"), "x", true));
}

TEST(ParseRequest, AcceptsObjectsAndArraysOnly) {
  EXPECT_TRUE(parseRequest("{}").is_object());
  EXPECT_TRUE(parseRequest(" [] \r").is_array());
  // Valid JSON scalars are refused as well as broken text, and so is anything but blanks after the
  // first value.
  for (const char* bad : {"", "   ", "3", "\"op\"", "null", "true", "{} x", "{\"op\":}", "{", "{}{}"}) {
    SCOPED_TRACE(bad);
    EXPECT_THROW(parseRequest(bad), JsonReadError);
  }
}

TEST(ReplaceInvalidUtf8, ReplacesEachBadSubpart) {
  // A sequence cut short, such as E2 80 before x, yields one replacement. ED A0 80 yields three,
  // because A0 can never follow ED and so each byte is bad by itself.
  const std::pair<std::string, std::string> cases[] = {
      {"plain", "plain"},
      {"caf\xC3\xA9", "caf\xC3\xA9"},
      {"a\xFF" "b", "a\xEF\xBF\xBD" "b"},
      {"\xC3", "\xEF\xBF\xBD"},                             // truncated at the end
      {"\xE2\x80" "x", "\xEF\xBF\xBD" "x"},                 // one replacement for the maximal subpart
      {"\xED\xA0\x80", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"}, // surrogates are not UTF-8
      {"\xC0\xAF", "\xEF\xBF\xBD\xEF\xBF\xBD"},             // overlong
      {"\xF0\x9F\x8E\xAC", "\xF0\x9F\x8E\xAC"},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(replaceInvalidUtf8(in), out);
}

} // namespace
