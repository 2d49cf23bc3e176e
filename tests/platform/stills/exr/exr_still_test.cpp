// OpenEXR stills through "image", spoken to the built helper: half and
// float, scanline and tiled, each compression, alpha, luminance and
// luminance/chroma, stated primaries, odd values, data windows, against
// OpenEXR's own reading of the same file (unpremultiplied, clipped,
// sRGB-encoded); and files that cannot be read.

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "platform/error.h"
#include "platform/stills/still.h"
#include "support/fixtures.h"
#include "support/helper_process.h"
#include "support/linear_fixtures.h"
#include "support/media_oracle.h"
#include "support/readers/still_checks.h"

namespace {

using Channels = ExrPlan::Channels;

constexpr std::array<float, 8> kRec2020 = {0.708f, 0.292f, 0.170f, 0.797f, 0.131f, 0.046f, 0.3127f, 0.3290f};

TEST(ExrStill, ReadsEachKindAsOpenExrDoes) {
  struct Case {
    std::string name;
    ExrPlan plan;
  };
  auto planOf = [](Channels channels, Imf::Compression compression, bool floats = false, bool tiled = false) {
    ExrPlan s;
    s.channels = channels;
    s.compression = compression;
    s.floats = floats;
    s.tiled = tiled;
    return s;
  };
  std::vector<Case> cases = {
      {"exr_rgba_none.exr", planOf(Channels::rgba, Imf::NO_COMPRESSION)},
      {"exr_rgba_rle.exr", planOf(Channels::rgba, Imf::RLE_COMPRESSION)},
      {"exr_rgba_zips.exr", planOf(Channels::rgba, Imf::ZIPS_COMPRESSION)},
      {"exr_rgba_zip.exr", planOf(Channels::rgba, Imf::ZIP_COMPRESSION)},
      {"exr_rgba_piz.exr", planOf(Channels::rgba, Imf::PIZ_COMPRESSION)},
      {"exr_rgba_pxr24.exr", planOf(Channels::rgba, Imf::PXR24_COMPRESSION)},
      {"exr_rgba_b44.exr", planOf(Channels::rgba, Imf::B44_COMPRESSION)},
      {"exr_rgba_b44a.exr", planOf(Channels::rgba, Imf::B44A_COMPRESSION)},
      {"exr_rgba_dwaa.exr", planOf(Channels::rgba, Imf::DWAA_COMPRESSION)},
      {"exr_rgba_dwab.exr", planOf(Channels::rgba, Imf::DWAB_COMPRESSION)},
      {"exr_rgb_float_zip.exr", planOf(Channels::rgb, Imf::ZIP_COMPRESSION, true)},
      {"exr_rgba_float_piz.exr", planOf(Channels::rgba, Imf::PIZ_COMPRESSION, true)},
      {"exr_rgb_tiled_piz.exr", planOf(Channels::rgb, Imf::PIZ_COMPRESSION, false, true)},
      {"exr_rgba_float_tiled_dwaa.exr", planOf(Channels::rgba, Imf::DWAA_COMPRESSION, true, true)},
      {"exr_y_zip.exr", planOf(Channels::y, Imf::ZIP_COMPRESSION)},
      {"exr_ya_piz.exr", planOf(Channels::ya, Imf::PIZ_COMPRESSION)},
      {"exr_yca_piz.exr", planOf(Channels::yca, Imf::PIZ_COMPRESSION)},
      {"exr_yca_b44.exr", planOf(Channels::yca, Imf::B44_COMPRESSION)},
  };
  {
    Case odd{"exr_odd_values.exr", planOf(Channels::rgba, Imf::ZIP_COMPRESSION, true)};
    odd.plan.oddValues = true;
    cases.push_back(odd);
    Case wide{"exr_rec2020.exr", planOf(Channels::rgb, Imf::PIZ_COMPRESSION)};
    wide.plan.chromaticities = kRec2020;
    cases.push_back(wide);
    Case upward{"exr_decreasing_y.exr", planOf(Channels::rgba, Imf::ZIP_COMPRESSION)};
    upward.plan.lineOrder = Imf::DECREASING_Y;
    cases.push_back(upward);
    // A data window inside the display window leaves a transparent border;
    // one reaching beyond it is cut to it.
    Case inside{"exr_data_inside.exr", planOf(Channels::rgb, Imf::ZIP_COMPRESSION)};
    inside.plan.dataWindow = std::array{5, 3, 50, 30};
    cases.push_back(inside);
    Case beyond{"exr_data_beyond.exr", planOf(Channels::rgba, Imf::PIZ_COMPRESSION, false, true)};
    beyond.plan.dataWindow = std::array{-7, -4, 90, 40};
    cases.push_back(beyond);
  }

  HelperProcess helper;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string path = exrFixture(c.name, c.plan);
    const std::string expected = exrReference(path);
    ASSERT_EQ(expected.size(), std::size_t(c.plan.width) * c.plan.height * 4);
    HelperReply reply = imageReply(helper, path);
    ASSERT_TRUE(isPictureOf(reply, c.plan.width, c.plan.height)) << reply.line;
    // Opaque pictures agree within a level. Deep alpha and the colour under
    // it are rounded to 8 bits when drawn, up to a level high, and the
    // colour premultiplied there: straight again, it is coarse where alpha
    // is low.
    const auto* reference = reinterpret_cast<const std::uint8_t*>(expected.data());
    const bool alpha = c.plan.channels == Channels::rgba || c.plan.channels == Channels::ya ||
                       c.plan.channels == Channels::yca || c.plan.dataWindow;
    EXPECT_LE(worstPixelDifference(reply.payload.data(), reference, reply.payload.size()), alpha ? 3 : 1);
    EXPECT_LE(pictureDifference(reply.payload.data(), reference, reply.payload.size()).colour, 1);
  }
  EXPECT_EQ(helper.finish(), 0);
  EXPECT_EQ(helper.errors(), "");
}

// Linear 0.49 is 186 in sRGB, not 125; alpha is made straight, so a
// half-covered pixel keeps its colour.
TEST(ExrStill, EncodesLinearLightAndStraightensAlpha) {
  ExrPlan plan;
  plan.width = 8;
  plan.height = 8;
  plan.compression = Imf::NO_COMPRESSION;
  const std::string path = exrFixture("exr_small.exr", plan);
  HelperProcess helper;
  HelperReply reply = imageReply(helper, path);
  ASSERT_EQ(reply.header["ok"], true) << reply.line;
  for (int y = 0; y < 8; ++y)
    for (int x = 0; x < 8; ++x) {
      const std::uint8_t* pixel = reply.payload.data() + (y * 8 + x) * 4;
      const std::array<float, 4> stored = exrPixel(plan, x, y);
      if (stored[3] < 0.5f) continue; // straight colour of faint pixels is coarse in 8 bits
      EXPECT_NEAR(pixel[2], 186, 1) << x << "," << y;
      EXPECT_NEAR(pixel[1], srgbByte(stored[1]), 1) << x << "," << y;
      EXPECT_NEAR(pixel[3], stored[3] * 255, 1) << x << "," << y;
    }
  EXPECT_EQ(helper.finish(), 0);
}

// Damaged files, and headers whose sizes are refused before OpenEXR
// allocates from them: a window past the size bound, more chunks than the
// file could hold the offsets of, tiles larger than any picture needs.
TEST(ExrStill, RefusesFilesItCannotRead) {
  ExrPlan plan;
  plan.compression = Imf::PIZ_COMPRESSION;
  const std::string whole = readFile(exrFixture("exr_rgba_piz.exr", plan));
  ExrPlan tiledPlan = plan;
  tiledPlan.tiled = true;
  tiledPlan.channels = Channels::rgb;
  const std::string tiled = readFile(exrFixture("exr_rgb_tiled_piz.exr", tiledPlan));
  // A 32-bit little-endian field of an attribute's value, patched.
  auto patched = [](std::string file, const std::string& attribute, std::size_t field, std::uint32_t value) {
    const std::size_t at = file.find(attribute);
    EXPECT_NE(at, std::string::npos) << attribute;
    for (std::size_t i = 0; i < 4; ++i)
      file[at + attribute.size() + 4 + 4 * field + i] = static_cast<char>(value >> (8 * i) & 0xFF);
    return file;
  };
  const std::string dataWindow("dataWindow\0box2i\0", 17), tiles("tiles\0tiledesc\0", 15);
  struct Case {
    std::string name, bytes, reason; // reason: empty where OpenEXR gives its own
  };
  const Case cases[] = {
      {"cut.exr", whole.substr(0, whole.size() * 2 / 3), ""},
      {"header_only.exr", whole.substr(0, 40), ""},
      {"magic_only.exr", whole.substr(0, 4), ""},
      {"huge.exr", patched(whole, dataWindow, 2, 0x7FFFFFF0), "the picture size is not supported"},
      {"tall.exr", patched(whole, dataWindow, 3, static_cast<std::uint32_t>(whole.size() / 8 + 10) * 32),
       "the file is too short for the picture it declares"},
      {"tiles.exr", patched(patched(tiled, tiles, 0, 1 << 20), tiles, 1, 1 << 20), "the tile size is not supported"},
  };
  TempDir dir;
  HelperProcess helper;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string path = dir / c.name;
    std::ofstream(path, std::ios::binary) << c.bytes;
    const std::string reason = expectRefusedStill(helper, path);
    if (!c.reason.empty()) {
      EXPECT_EQ(reason, c.reason);
    }
  }
  EXPECT_EQ(helper.finish(), 0);
  EXPECT_EQ(helper.errors(), "");
}

} // namespace
