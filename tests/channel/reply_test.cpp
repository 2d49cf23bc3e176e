/*
 * Checks how a reply becomes bytes: encodeHeader turns a map of values into one line of JSON with
 * sorted keys, and respond writes that line, a line feed and the raw payload to a descriptor. The
 * respond tests swap the descriptor for a pipe and put standard output back afterwards. A number
 * that JSON cannot hold makes encodeHeader throw, and respond then sends an error reply in place
 * of header and payload.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <limits>
#include <unistd.h>

#include "channel/reply.h"

namespace {

TEST(EncodeHeader, WritesTheThreeShapesWithSortedKeys) {
  EXPECT_EQ(encodeHeader(errorReply(R"x(message("Missing path"))x")),
            R"x({"bytes":0,"error":"message(\"Missing path\")","ok":false})x");

  // The fields are set in another order than they are written, so the expected line shows the
  // sorting. A plain successReply() already holds ok and bytes 0, as the probe reply below shows.
  Reply bytesReply = successReply();
  bytesReply["w"] = std::int64_t{1920};
  bytesReply["h"] = std::int64_t{1080};
  bytesReply["bytes"] = std::int64_t{8294400};
  EXPECT_EQ(encodeHeader(bytesReply), R"x({"bytes":8294400,"h":1080,"ok":true,"w":1920})x");

  Reply probeReply = successReply();
  probeReply["w"] = std::int64_t{1920};
  probeReply["h"] = std::int64_t{1080};
  probeReply["fps"] = 25.0;
  probeReply["duration"] = 12.5;
  probeReply["codec"] = std::string("avc1");
  EXPECT_EQ(encodeHeader(probeReply),
            R"x({"bytes":0,"codec":"avc1","duration":12.5,"fps":25,"h":1080,"ok":true,"w":1920})x");
}

TEST(EncodeHeader, WritesValuesByTheJsonRules) {
  // Doubles take the shortest digits that read back to the same value: 29.97f widened to double is
  // 29.969999313354492, while 0.1 stays 0.1. Slashes are escaped, DEL is left as it is, and a bad
  // UTF-8 byte becomes U+FFFD.
  const std::pair<ReplyValue, std::string> cases[] = {
      {25.0, "25"},
      {12.5, "12.5"},
      {static_cast<double>(29.97f), "29.969999313354492"},
      {0.1, "0.1"},
      {-0.0, "-0"},
      {std::uint64_t{18446744073709551615u}, "18446744073709551615"},
      {std::int64_t{-7}, "-7"},
      {true, "true"},
      {std::string("/tmp/a.wav"), R"x("\/tmp\/a.wav")x"},
      {std::string("q\"b\\"), R"x("q\"b\\")x"},
      {std::string("caf\xC3\xA9 \xE2\x80\x99"), "\"caf\xC3\xA9 \xE2\x80\x99\""},
      {std::string("\n\r\t\x01\x1F\x7F"), "\"\\n\\r\\t\\u0001\\u001f\x7F\""},
      {std::string("bad\xFF"), "\"bad\xEF\xBF\xBD\""},
      {std::string("\0\0\0\0", 4), R"x("\u0000\u0000\u0000\u0000")x"},
  };
  for (const auto& [value, json] : cases) {
    SCOPED_TRACE(json);
    EXPECT_EQ(encodeHeader(Reply{{"v", value}}), "{\"v\":" + json + "}");
    // Whatever the value, the header is one line.
    EXPECT_EQ(encodeHeader(Reply{{"v", value}}).find('\n'), std::string::npos);
  }
}

TEST(EncodeHeader, RefusesNumbersThatJsonCannotHold) {
  for (double bad : {std::nan(""), std::numeric_limits<double>::infinity(), -std::numeric_limits<double>::infinity()})
    EXPECT_THROW(encodeHeader(Reply{{"fps", bad}}), ReplyWriteError);
}

// respond() writes to a descriptor; a pipe stands in for standard output.
std::string respondToPipe(const Reply& header, std::span<const std::uint8_t> payload) {
  // Writing and reading happen in one thread, so the whole reply has to fit in the pipe's buffer;
  // a larger one would block in respond().
  int fds[2];
  EXPECT_EQ(::pipe(fds), 0);
  setReplyDescriptor(fds[1]);
  respond(header, payload);
  // Restored before the pipe is closed, so that no later reply goes to a dead descriptor. The
  // write end must then be closed, or the read loop would wait for more instead of seeing the end.
  setReplyDescriptor(STDOUT_FILENO);
  ::close(fds[1]);
  std::string all;
  char chunk[256];
  ssize_t n;
  while ((n = ::read(fds[0], chunk, sizeof chunk)) > 0) all.append(chunk, static_cast<size_t>(n));
  ::close(fds[0]);
  return all;
}

TEST(Respond, WritesHeaderLineThenPayload) {
  const std::uint8_t pixels[] = {1, 2, 3, 4, 5, 6, 7, 0};
  Reply header = successReply();
  header["w"] = std::int64_t{2};
  header["h"] = std::int64_t{1};
  header["bytes"] = std::int64_t{8};
  // The length 8 is given because the last payload byte is 0 and belongs to the expected output.
  EXPECT_EQ(respondToPipe(header, pixels), std::string("{\"bytes\":8,\"h\":1,\"ok\":true,\"w\":2}\n") +
                                               std::string(reinterpret_cast<const char*>(pixels), 8));
}

TEST(Respond, ReplacesAnUnwritableHeaderWithAnErrorReply) {
  Reply header = successReply();
  header["fps"] = std::nan("");
  header["bytes"] = std::int64_t{4};
  const std::uint8_t payload[] = {9, 9, 9, 9};
  std::string written = respondToPipe(header, payload);
  // bytes is 0 again and the four payload bytes are absent, so a reader that trusts the header
  // stays in step with the stream.
  EXPECT_EQ(written, "{\"bytes\":0,\"error\":\"Invalid number in JSON reply: \\\"fps\\\" is not finite\",\"ok\":false}\n");
}

} // namespace
