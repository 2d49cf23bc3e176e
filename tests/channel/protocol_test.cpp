// The request channel, spoken to through the built helper.

#include <gtest/gtest.h>

#include "support/helper_process.h"

namespace {

// Whole reply lines without the line feed. The keys are in alphabetical order and the quotes
// inside the error text are escaped, so the tests can compare them as plain strings.
const std::string kMissingPath = R"x({"bytes":0,"error":"message(\"Missing path\")","ok":false})x";
const std::string kMissingOutput = R"x({"bytes":0,"error":"message(\"Missing output\")","ok":false})x";
const std::string kMissingOp = R"x({"bytes":0,"error":"message(\"Missing op\")","ok":false})x";
const std::string kUnknownOp = R"x({"bytes":0,"error":"message(\"Unknown native media operation\")","ok":false})x";
const std::string kInvalidRequest = R"x({"bytes":0,"error":"message(\"Invalid JSON request\")","ok":false})x";

// Lines that fail in the channel itself, with their exact reply lines.
TEST(Protocol, AnswersChannelFailuresByteForByte) {
  // The pairs also fix the order of checks: "audio" without both fields would name the path first,
  // and a bad path type counts as missing. A trailing carriage return, surrounding blanks and an
  // invalid UTF-8 byte inside a string do not make a line unreadable.
  const std::pair<std::string, std::string> cases[] = {
      {R"x({"op":"zoom"})x", kUnknownOp},
      {R"x({"op":"probe"})x", kMissingPath},
      {"[]", kInvalidRequest},
      {"[1,2]", kInvalidRequest},
      {"{}", kMissingOp},
      {R"x({"op":5})x", kMissingOp},
      {R"x({"op":null})x", kMissingOp},
      {R"x({"op":"PROBE"})x", kUnknownOp},
      {R"x({"op":"zoom","path":"/a","extra":[1,{"x":null}]})x", kUnknownOp},
      {R"x({"op":"audio","output":"x.wav"})x", kMissingPath},
      {R"x({"op":"audio","path":"x.m4a"})x", kMissingOutput},
      {R"x({"op":"frame","path":7})x", kMissingPath},
      {R"x({"op":"image"})x", kMissingPath},
      {R"x({"op":"resolve-source","output":"o.mov"})x", kMissingPath},
      {R"x({"op":"resolve-source","path":"s.mov","constantFrames":true})x", kMissingOutput},
      {"{\"op\":\"zoom\"}\r", kUnknownOp},
      {"{\"op\":\"zo\xFFom\"}", kUnknownOp},
      {" \t{\"op\" : \"probe\" } ", kMissingPath},
  };
  // One process answers all the cases, so each failure must leave it ready for the next line.
  HelperProcess helper;
  for (const auto& [line, reply] : cases) {
    SCOPED_TRACE(line);
    HelperReply answer = helper.request(line);
    EXPECT_EQ(answer.line, reply);
    EXPECT_TRUE(answer.payload.empty());
  }
  EXPECT_EQ(helper.finish(), 0);
  // Read after the helper has ended, this shows that no reply was followed by extra output.
  EXPECT_EQ(helper.rest(), "");
  EXPECT_EQ(helper.errors(), "");
}

// Lines that are not one JSON object or array get the reader's own words.
TEST(Protocol, AnswersUnreadableLinesWithTheReadersDescription) {
  HelperProcess helper;
  // The list holds C strings, and each is converted to a std::string for the loop.
  for (const std::string line : {"", "   ", "3", "\"probe\"", "null", "{} x", "{\"op\":\"probe\"", "{'op':1}", "{}{}"}) {
    SCOPED_TRACE(line);
    HelperReply answer = helper.request(line);
    EXPECT_EQ(answer.header["ok"], false);
    EXPECT_EQ(answer.header["bytes"], 0);
    ASSERT_TRUE(answer.header["error"].is_string());
    auto error = answer.header["error"].get<std::string>();
    EXPECT_FALSE(error.empty());
    // rfind with position 0 looks at the start alone, so this says the text lacks the message(
    // wrapper that kInvalidRequest has.
    EXPECT_NE(error.rfind("message(", 0), 0u) << error;
    // The three keys are ok, bytes and error, all read above.
    EXPECT_EQ(answer.header.size(), 3u);
  }
  EXPECT_EQ(helper.finish(), 0);
  EXPECT_EQ(helper.errors(), "");
}

TEST(Protocol, AnswersLinesSentAheadInOrder) {
  HelperProcess helper;
  std::string batch;
  const std::string lines[] = {R"x({"op":"zoom"})x", R"x({"op":"probe"})x", "{}", "[]"};
  const std::string replies[] = {kUnknownOp, kMissingPath, kMissingOp, kInvalidRequest};
  // Odd lines end in CR LF and even ones in LF, so both endings occur in one stream.
  for (int i = 0; i < 400; ++i) batch += lines[i % 4] + (i % 2 ? "\r\n" : "\n");
  helper.send(batch);
  // ASSERT ends the test at the first mismatch; after one lost or extra reply, the following ones
  // would be out of step too.
  for (int i = 0; i < 400; ++i) ASSERT_EQ(helper.read().line, replies[i % 4]) << "reply " << i;
  EXPECT_EQ(helper.finish(), 0);
  EXPECT_EQ(helper.rest(), "");
}

TEST(Protocol, HandlesALastLineWithoutLineFeed) {
  HelperProcess helper;
  // The second request is ended by the end of input instead of a line feed, and must still be
  // answered before the helper exits.
  helper.send("{\"op\":\"probe\"}\n{\"op\":\"zoom\"}");
  EXPECT_EQ(helper.finish(), 0);
  EXPECT_EQ(helper.rest(), kMissingPath + "\n" + kUnknownOp + "\n");
  EXPECT_EQ(helper.errors(), "");
}

TEST(Protocol, HandlesAVeryLongLine) {
  HelperProcess helper;
  // About 3 MB in one line. The op stands before the padding, but the reply can be kUnknownOp only
  // if the whole object was read, since a cut line would be unreadable JSON.
  std::string line = R"x({"op":"zoom","pad":")x" + std::string(3'000'000, 'x') + "\"}";
  EXPECT_EQ(helper.request(line).line, kUnknownOp);
  EXPECT_EQ(helper.finish(), 0);
}

TEST(Protocol, ExitsQuietlyAtEndOfInput) {
  HelperProcess helper;
  EXPECT_EQ(helper.finish(), 0);
  EXPECT_EQ(helper.rest(), "");
  EXPECT_EQ(helper.errors(), "");
}

TEST(Protocol, EndsQuietlyWhenTheHostStopsReading) {
  HelperProcess helper;
  // The read end is closed before the request goes out, so the reply meets a pipe without a
  // reader. That must end the helper with status 0, not by a signal or with a complaint.
  helper.closeOutput();
  helper.sendLine(R"x({"op":"zoom"})x");
  EXPECT_EQ(helper.finish(), 0);
  EXPECT_EQ(helper.errors(), "");
}

} // namespace
