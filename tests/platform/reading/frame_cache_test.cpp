// The frame cache: which frame a shelf answers for a time, and one budget for
// every shelf together, least recently used first out.

#include <gtest/gtest.h>

extern "C" {
#include <libavutil/buffer.h>
#include <libavutil/frame.h>
}

#include "inspect/native_image.h"
#include "platform/av_ptr.h"
#include "platform/pictures/picture_frame.h"
#include "platform/reading/frame_cache.h"

namespace {

// A frame holding bytes of picture memory (never touched, so it costs no
// resident memory).
std::shared_ptr<const AVFrame> frameOf(std::size_t bytes) {
  av::FramePtr frame = av::makeFrame();
  frame->buf[0] = av_buffer_alloc(bytes);
  if (!frame->buf[0]) throw std::bad_alloc();
  return shareFrame(std::move(frame));
}

TEST(FrameCache, AnswersTheFrameShownUntilTheNextOne) {
  FrameShelf shelf;
  auto first = frameOf(1000), second = frameOf(1000);
  shelf.put(100, 200, first);
  shelf.put(200, 300, second);
  const struct {
    std::int64_t time;
    const AVFrame* expected; // null: not held
  } cases[] = {{99, nullptr}, {100, first.get()}, {199, first.get()}, {200, second.get()}, {299, second.get()},
               {300, nullptr}};
  for (const auto& c : cases) {
    std::optional<FrameShelf::Found> found = shelf.find(c.time);
    EXPECT_EQ(found ? found->frame.get() : nullptr, c.expected) << "time " << c.time;
  }
  shelf.forget(250);
  EXPECT_FALSE(shelf.find(200));
  EXPECT_TRUE(shelf.find(150));
}

TEST(FrameCache, HoldsEveryShelfWithinOneBudgetLeastRecentlyUsedFirstOut) {
  clearGenerators(); // the only shelves held between tests
  ASSERT_EQ(frameCacheBytes(), 0u);
  const std::size_t eighth = kFrameCacheBytes / 8;
  auto shelf = std::make_unique<FrameShelf>();
  FrameShelf other;
  for (std::int64_t i = 0; i < 6; ++i) shelf->put(i * 10, i * 10 + 10, frameOf(eighth));
  ASSERT_TRUE(shelf->find(0)); // now the most recently used of the six
  for (std::int64_t i = 0; i < 6; ++i) other.put(i * 10, i * 10 + 10, frameOf(eighth));
  EXPECT_LE(frameCacheBytes(), kFrameCacheBytes);
  EXPECT_TRUE(shelf->find(0));
  EXPECT_FALSE(shelf->find(10));
  for (std::int64_t i = 0; i < 6; ++i) EXPECT_TRUE(other.find(i * 10)) << i;

  // A drawing counts within the same budget, and replaces the one before;
  // asked for another frame, it goes.
  other.keepDrawing(50, std::make_shared<int>(1), eighth);
  other.keepDrawing(50, std::make_shared<int>(2), eighth);
  EXPECT_LE(frameCacheBytes(), kFrameCacheBytes);
  EXPECT_EQ(*std::static_pointer_cast<const int>(other.drawingOf(50)), 2);
  const std::size_t withDrawing = frameCacheBytes();
  EXPECT_EQ(other.drawingOf(40), nullptr);
  EXPECT_EQ(other.drawingOf(50), nullptr);
  EXPECT_EQ(frameCacheBytes(), withDrawing - eighth);
  other.keepDrawing(50, std::make_shared<int>(3), eighth);

  // Nothing larger than the whole budget is kept, nor does it push anything out.
  const std::size_t held = frameCacheBytes();
  other.put(1000, 1010, frameOf(kFrameCacheBytes + 1));
  EXPECT_FALSE(other.find(1000));
  EXPECT_EQ(frameCacheBytes(), held);

  // A shelf that goes takes its frames along.
  const std::size_t shelfBytes = held - 6 * eighth - eighth; // other's six frames and its drawing
  shelf.reset();
  EXPECT_EQ(frameCacheBytes(), held - shelfBytes);
}

} // namespace
