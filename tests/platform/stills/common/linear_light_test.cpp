// The sRGB encoding of linear light shared by the scene-linear readers:
// its fast curve against the exact one, and the matrix from a file's
// primaries against OpenEXR's own colorimetry.

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include <ImfChromaticities.h>

#include "platform/stills/common/linear_light.h"
#include "support/linear_fixtures.h"

namespace {

TEST(LinearLight, EncodesWithinALevelOfTheExactCurve) {
  int worst = 0;
  for (double v = 1e-7; v < 1.2; v *= 1.0001) {
    const int exact = static_cast<int>(std::lround(srgbEncoded(v) * 65535));
    worst = std::max(worst, std::abs(srgbLevel(static_cast<float>(v)) - exact));
  }
  EXPECT_LE(worst, 1);
  EXPECT_EQ(srgbLevel(0.49f) >> 8, 186);
  EXPECT_EQ(srgbLevel(std::numeric_limits<float>::quiet_NaN()), 0);
  EXPECT_EQ(srgbLevel(std::numeric_limits<float>::infinity()), 65535);
  EXPECT_EQ(srgbLevel(-std::numeric_limits<float>::infinity()), 0);
  EXPECT_EQ(srgbLevel(-0.25f), 0);
}

TEST(LinearLight, TakesPrimariesToSrgbAsOpenExrDoes) {
  const Imf::Chromaticities rec2020({0.708f, 0.292f}, {0.170f, 0.797f}, {0.131f, 0.046f}, {0.3127f, 0.3290f});
  const std::optional<ColourMatrix> matrix =
      matrixToSrgb({0.708, 0.292, 0.170, 0.797, 0.131, 0.046, 0.3127, 0.3290});
  ASSERT_TRUE(matrix);
  // Imath's matrices act on row vectors.
  const Imath::M44f expected = Imf::RGBtoXYZ(rec2020, 1) * Imf::XYZtoRGB(Imf::Chromaticities(), 1);
  for (int row = 0; row < 3; ++row)
    for (int column = 0; column < 3; ++column)
      EXPECT_NEAR((*matrix)[static_cast<std::size_t>(row * 3 + column)], expected[column][row], 2e-3)
          << row << "," << column;

  EXPECT_FALSE(matrixToSrgb({0.64, 0.33, 0.30, 0.60, 0.15, 0.06, 0.3127, 0.3290})) << "sRGB's own";
  EXPECT_FALSE(matrixToSrgb({0.64, 0.33, 0.64, 0.33, 0.15, 0.06, 0.3127, 0.3290})) << "two primaries alike";
  EXPECT_FALSE(matrixToSrgb({0.64, 0.33, 0.30, 0.60, 0.15, 0.0, 0.3127, 0.3290})) << "a y of 0";
  EXPECT_FALSE(matrixToSrgb({0.64, 0.33, 0.30, 0.60, 0.15, 0.06, 0.9, 0.05})) << "white outside";
  EXPECT_FALSE(matrixToSrgb({NAN, 0.33, 0.30, 0.60, 0.15, 0.06, 0.3127, 0.3290}));
}

} // namespace
