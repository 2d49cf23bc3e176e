// Choosing the route by extension, the frame count from seconds, and the
// UTF-8 test of the converter's error text.

#include <gtest/gtest.h>

#include "audio/convert_path.h"
#include "channel/utf8.h"

namespace {

// The extension keeps its case while the choice of route ignores it. A dot in a folder name
// doesn't count, a leading dot in the file name does, and a trailing space makes a different
// extension.
TEST(AudioRoute, ChoosesByTheLastExtensionOfTheLastComponent) {
  const struct {
    const char* path;
    const char* extension;
    bool converts;
  } cases[] = {
      {"/m/clip.ogg", "ogg", true},
      {"/m/clip.OGG", "OGG", true},
      {"/m/clip.Opus", "Opus", true},
      {"/m/clip.oga", "oga", true},
      {"clip.oGa", "oGa", true},
      {"/m/clip.ogg.mov", "mov", false},
      {"/m/clip.wav", "wav", false},
      {"/m/clip", "", false},
      {"/m/dir.ogg/clip", "", false},
      {"/m/dir.ogg/clip.", "", false},
      {"/m/.ogg", "ogg", true},
      {"ogg", "", false},
      {"/m/clip.ogv", "ogv", false},
      {"/m/clip.opus ", "opus ", false},
      {"", "", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    EXPECT_EQ(fileExtension(c.path), c.extension);
    EXPECT_EQ(takesConversionPath(c.path), c.converts);
  }
}

TEST(AudioRoute, FramesRoundHalvesAwayFromZero) {
  // x / 256 seconds is exact in binary, and 48000 / 256 = 187.5.
  EXPECT_EQ(framesFromSeconds(1.0 / 256), 188);
  // 562.5 frames: rounding halves to even would give 562, though it would pass the 187.5 above.
  EXPECT_EQ(framesFromSeconds(3.0 / 256), 563);
  // Adding a half and rounding down would give -187 here.
  EXPECT_EQ(framesFromSeconds(-1.0 / 256), -188);
  EXPECT_EQ(framesFromSeconds(1.5), 72000);
  EXPECT_EQ(framesFromSeconds(1.0 / 48000 * 0.49), 0);
  EXPECT_EQ(framesFromSeconds(3600.0), 172800000);
}

TEST(AudioRoute, RecognisesWellFormedUtf8Only) {
  EXPECT_TRUE(isValidUtf8(""));
  EXPECT_TRUE(isValidUtf8("plain\nlines\n"));
  EXPECT_TRUE(isValidUtf8("caf\xC3\xA9 \xE2\x80\x99 \xF0\x9F\x8E\xB5"));
  // The length is given because a view made from the bare literal would end at the NUL.
  EXPECT_TRUE(isValidUtf8(std::string_view("nul\0inside", 10)));
  // Besides stray and cut-off sequences, these cover overlong forms, a surrogate and values above
  // U+10FFFF, which have the right bit pattern but are still not UTF-8.
  for (std::string_view bad : {"\xFF", "\xC3", "\xC0\xAF", "\xE0\x80\xAF", "\xED\xA0\x80", "\xF4\x90\x80\x80",
                               "\x80", "ok\xE2\x80", "\xF5\x80\x80\x80"}) {
    SCOPED_TRACE(testing::PrintToString(std::string(bad)));
    EXPECT_FALSE(isValidUtf8(bad));
  }
}

} // namespace
