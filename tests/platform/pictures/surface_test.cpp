// Drawing into surfaces: turned and mirrored frames, drawn straight into
// the surface in display orientation, on each path a kind of frame takes
// (8-bit YCbCr converted band by band, deeper YCbCr converted whole, HDR
// tone-mapped band by band); and the memory and threads drawing runs on.

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <stdexcept>
#include <vector>

#include "inspect/rgba.h"
#include "platform/pictures/pixel_memory.h"
#include "platform/pictures/two_threads.h"
#include "platform/reading/frame_source.h"
#include "support/fixtures.h"

namespace {

// The picture shown through matrix m, read from upright (w × h as stored).
std::vector<std::uint8_t> readThrough(const Raster& upright, const DisplayMatrix& m) {
  const int w = static_cast<int>(upright.width), h = static_cast<int>(upright.height);
  const bool swapped = m.a == 0;
  const int shownW = swapped ? h : w, shownH = swapped ? w : h;
  std::vector<std::uint8_t> shown(upright.size());
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x) {
      int shownX = m.a * x + m.c * y, shownY = m.b * x + m.d * y;
      if (m.a + m.c < 0) shownX += shownW - 1;
      if (m.b + m.d < 0) shownY += shownH - 1;
      std::memcpy(&shown[(std::size_t(shownY) * shownW + shownX) * 4], upright.data() + (std::size_t(y) * w + x) * 4,
                  4);
    }
  return shown;
}

TEST(Surface, DrawsEveryOrientationAsTheUprightPictureReadThroughIt) {
  // 238 × 330: bands of rows and a short last band, columns that do not
  // fill the last group of four, and enough pixels for two threads.
  const std::string pattern = "-f lavfi -i testsrc2=s=238x330:r=25:d=0.08 -c:v libx264 -qp 0 ";
  struct Kind {
    std::string name, arguments;
  };
  const Kind kinds[] = {
      {"turn_420.mp4", pattern + "-pix_fmt yuv420p"},
      {"turn_444.mp4", pattern + "-pix_fmt yuv444p"},
      {"turn_420p10.mp4", pattern + "-pix_fmt yuv420p10le"},
      {"turn_hlg.mp4", pattern + "-pix_fmt yuv420p10le -color_trc arib-std-b67 -color_primaries bt2020 "
                                 "-colorspace bt2020nc"},
  };
  const std::pair<std::string, DisplayMatrix> matrices[] = {
      {"mirrored_x", {-1, 0, 0, 1}}, {"mirrored_y", {1, 0, 0, -1}},     {"turned_180", {-1, 0, 0, -1}},
      {"transposed", {0, 1, 1, 0}},  {"antitransposed", {0, -1, -1, 0}}, {"turned_90", {0, 1, -1, 0}},
      {"turned_270", {0, -1, 1, 0}},
  };
  for (const Kind& kind : kinds) {
    SCOPED_TRACE(kind.name);
    const std::string upright = makeFixture(kind.name, kind.arguments);
    FrameSource uprightFrames(upright);
    const Raster plain = rgba(uprightFrames.frameAt(0));
    ASSERT_EQ(plain.width, 238);
    for (const auto& [name, matrix] : matrices) {
      SCOPED_TRACE(name);
      FrameSource frames(makeTransformedFixture(name + "_" + kind.name, upright, matrix));
      const Raster shown = rgba(frames.frameAt(0));
      ASSERT_EQ(shown.width, matrix.a == 0 ? 330 : 238);
      ASSERT_EQ(shown.size(), plain.size());
      const std::vector<std::uint8_t> expected = readThrough(plain, matrix);
      EXPECT_EQ(std::memcmp(shown.data(), expected.data(), expected.size()), 0);
    }
  }
}

TEST(PixelMemory, BlocksAreZeroedWhenAskedAndLaidOutAfresh) {
  {
    std::optional<PixelMemory> memory = PixelMemory::allocate(1024, 1024, false);
    ASSERT_TRUE(memory);
    std::memset(memory->data(), 0xAB, memory->layout().bytes);
  }
  // The memory just let go of may serve the next picture of its size: it is
  // cleared when asked.
  std::optional<PixelMemory> again = PixelMemory::allocate(1024, 1024, true);
  ASSERT_TRUE(again);
  const std::uint8_t* bytes = again->data();
  EXPECT_EQ(reinterpret_cast<std::uintptr_t>(bytes) % 64, 0u);
  EXPECT_TRUE(std::all_of(bytes, bytes + again->layout().bytes, [](std::uint8_t b) { return b == 0; }));
  // A smaller picture gets a layout of its own.
  std::optional<PixelMemory> small = PixelMemory::allocate(600, 500, false);
  ASSERT_TRUE(small);
  EXPECT_EQ(small->layout().width, 600);
  EXPECT_EQ(small->layout().bytesPerRow, 2432);
}

TEST(TwoThreads, CoversEveryRowOnceInWholeGrainsAndPassesFailuresOn) {
  for (int count : {1, 63, 64, 65, 300}) {
    SCOPED_TRACE(count);
    std::vector<std::atomic<int>> seen(static_cast<std::size_t>(count));
    std::atomic<int> splits = 0;
    onTwoThreads(count, 64, [&](int begin, int end) {
      if (begin > 0) {
        EXPECT_EQ(begin % 64, 0);
        ++splits;
      }
      for (int i = begin; i < end; ++i) ++seen[static_cast<std::size_t>(i)];
    });
    EXPECT_TRUE(std::all_of(seen.begin(), seen.end(), [](const std::atomic<int>& n) { return n == 1; }));
    EXPECT_EQ(splits, count >= 128 ? 1 : 0);
  }
  // A failure on either part comes back to the caller, after both parts ended.
  for (int failing : {0, 1}) {
    std::atomic<int> ended = 0;
    EXPECT_THROW(onTwoThreads(256, 64,
                              [&](int begin, int) {
                                ++ended;
                                if ((begin > 0) == (failing == 1)) throw std::runtime_error("drawing failed");
                              }),
                 std::runtime_error);
    EXPECT_EQ(ended, 2);
  }
}

} // namespace
