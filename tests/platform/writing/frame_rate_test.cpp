// The fraction a frame rate stands for.

#include <gtest/gtest.h>

#include <cmath>

#include "platform/writing/frame_rate.h"

namespace {

// Each entry demands one exact fraction: 23.976 becomes 24000/1001 rather than the literal
// 2997/125, while 59.96 stays 1499/25. Negative, NaN, infinite and huge input all give 0/1.
TEST(ConstantFrameRate, IsTheFractionTheNumberStandsFor) {
  const struct {
    double fps;
    Rational rate;
  } cases[] = {
      {24, {24, 1}},
      {25, {25, 1}},
      {60, {60, 1}},
      {23.976, {24000, 1001}},
      {29.97, {30000, 1001}},
      {29.969999313354492, {30000, 1001}}, // 29.97 as a probe's 32-bit float
      {59.94, {60000, 1001}},
      {119.88, {120000, 1001}},
      {47.952, {48000, 1001}},
      {59.96, {1499, 25}},
      {static_cast<double>(59.96f), {1499, 25}},
      {12.5, {25, 2}},
      {0.5, {1, 2}},
      {0.25, {1, 4}},
      {0, {0, 1}},
      {-25, {0, 1}},
      {NAN, {0, 1}},
      {INFINITY, {0, 1}},
      {1e300, {0, 1}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.fps));
    Rational rate = constantFrameRate(c.fps);
    EXPECT_EQ(rate.num, c.rate.num);
    EXPECT_EQ(rate.den, c.rate.den);
  }
}

TEST(ConstantFrameRate, KeepsOtherRatesWithinAFloatsRounding) {
  for (double fps : {7.2202139, static_cast<double>(7.2202139f), 29.877, 29.99, 1000.0 / 3, 0.001}) {
    SCOPED_TRACE(std::to_string(fps));
    Rational rate = constantFrameRate(fps);
    ASSERT_GT(rate.num, 0);
    ASSERT_GT(rate.den, 0);
    // The tolerance is relative because rounding to a 32-bit float moves a value by up to about
    // 6e-8 of itself. At 29.99 it allows 0.000003, far too little to snap to 30000/1001.
    EXPECT_NEAR(static_cast<double>(rate.num) / rate.den, fps, fps * 1e-7);
  }
}

} // namespace
