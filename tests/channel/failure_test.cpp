/*
 * Checks how failures are raised and turned into the text of an error reply. A MediaFailure is
 * described as message("...") with its text escaped, while other exceptions pass through with
 * their own words. fail, need and text all raise MediaFailure, so their messages take the first
 * form when described.
 */
#include <gtest/gtest.h>

#include <stdexcept>

#include "channel/failure.h"
#include "channel/request.h"

namespace {

struct DescribeCase {
  std::string message;
  std::string described;
};

TEST(DescribeFailure, EscapesMessagesByTheTable) {
  // Some literals are split because a hex escape swallows the hex digits after it: "\x1Bdel" would
  // take the d and e as well. The NUL case passes its length, since a plain C string would end at
  // the NUL.
  const DescribeCase cases[] = {
      {"Invalid JSON request", R"(message("Invalid JSON request"))"},
      {"Missing path", R"(message("Missing path"))"},
      {"No Apple encoder for x\"y", R"(message("No Apple encoder for x\"y"))"},
      {"can't open", R"(message("can\'t open"))"},
      {"line 1\nline 2", R"(message("line 1\nline 2"))"},
      {"", R"(message(""))"},
      {"back\\slash", R"(message("back\\slash"))"},
      {std::string("nul\0end", 7), R"(message("nul\0end"))"},
      {"cr\rtab\t", R"(message("cr\rtab\t"))"},
      {"esc\x1B" "del\x7F" "bell\x07", R"(message("esc\u{1B}del\u{7F}bell\u{07}"))"},
      {"it\xE2\x80\x99s caf\xC3\xA9", "message(\"it\xE2\x80\x99s caf\xC3\xA9\")"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.described);
    EXPECT_EQ(describeFailure(MediaFailure(c.message)), c.described);
    std::string described = describeFailure(MediaFailure(c.message));
    // Without the cast, UTF-8 bytes from 0x80 up would be negative where char is signed, and fail
    // the comparison.
    for (char ch : described) EXPECT_GE(static_cast<unsigned char>(ch), 0x20u);
  }
}

TEST(DescribeFailure, PassesPlatformErrorsUnchanged) {
  EXPECT_EQ(describeFailure(std::runtime_error("Cannot open /x/a.mov: No such file or directory")),
            "Cannot open /x/a.mov: No such file or directory");
}

TEST(FailAndNeed, RaiseMediaFailureWithTheMessage) {
  try {
    fail("Invalid duration");
    FAIL();
  } catch (const MediaFailure& failure) {
    EXPECT_EQ(failure.message(), "Invalid duration");
  }
  EXPECT_NO_THROW(need(true, "never"));
  EXPECT_THROW(need(false, "No native video track"), MediaFailure);
}

TEST(Text, ReadsStringsAndRefusesEverythingElse) {
  EXPECT_EQ(text(Request::parse(R"({"path":""})"), "path"), "");
  EXPECT_EQ(text(Request::parse(R"({"path":"\/a b"})"), "path"), "/a b");
  // An absent key, null and values of other types share one message; the empty string above counts
  // as present.
  for (const char* json : {R"({"path":null})", R"({"path":7})", R"({})", R"({"path":["a"]})", R"({"path":true})"}) {
    SCOPED_TRACE(json);
    try {
      text(Request::parse(json), "path");
      FAIL();
    } catch (const MediaFailure& failure) {
      EXPECT_EQ(failure.message(), "Missing path");
    }
  }
}

} // namespace
