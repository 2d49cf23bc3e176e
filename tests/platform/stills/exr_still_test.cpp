// OpenEXR stills through "image", spoken to the built helper: half and
// float, scanline and tiled, each compression, alpha, luminance and
// luminance/chroma, stated primaries, odd values, data windows, against
// OpenEXR's own reading of the same file (unpremultiplied, clipped,
// sRGB-encoded); and files that cannot be read.

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "platform/error.h"
#include "platform/pictures/still.h"
#include "support/fixtures.h"
#include "support/helper_process.h"
#include "support/linear_fixtures.h"
#include "support/media_oracle.h"

namespace {

using Channels = ExrSpec::Channels;

HelperReply image(HelperProcess& helper, const std::string& path) {
  return helper.request(requestLine({{"op", "image"}, {"path", path}}));
}

constexpr std::array<float, 8> kRec2020 = {0.708f, 0.292f, 0.170f, 0.797f, 0.131f, 0.046f, 0.3127f, 0.3290f};

TEST(ExrStill, ReadsEachKindAsOpenExrDoes) {
  struct Case {
    std::string name;
    ExrSpec spec;
  };
  auto spec = [](Channels channels, Imf::Compression compression, bool floats = false, bool tiled = false) {
    ExrSpec s;
    s.channels = channels;
    s.compression = compression;
    s.floats = floats;
    s.tiled = tiled;
    return s;
  };
  std::vector<Case> cases = {
      {"exr_rgba_none.exr", spec(Channels::rgba, Imf::NO_COMPRESSION)},
      {"exr_rgba_rle.exr", spec(Channels::rgba, Imf::RLE_COMPRESSION)},
      {"exr_rgba_zips.exr", spec(Channels::rgba, Imf::ZIPS_COMPRESSION)},
      {"exr_rgba_zip.exr", spec(Channels::rgba, Imf::ZIP_COMPRESSION)},
      {"exr_rgba_piz.exr", spec(Channels::rgba, Imf::PIZ_COMPRESSION)},
      {"exr_rgba_pxr24.exr", spec(Channels::rgba, Imf::PXR24_COMPRESSION)},
      {"exr_rgba_b44.exr", spec(Channels::rgba, Imf::B44_COMPRESSION)},
      {"exr_rgba_b44a.exr", spec(Channels::rgba, Imf::B44A_COMPRESSION)},
      {"exr_rgba_dwaa.exr", spec(Channels::rgba, Imf::DWAA_COMPRESSION)},
      {"exr_rgba_dwab.exr", spec(Channels::rgba, Imf::DWAB_COMPRESSION)},
      {"exr_rgb_float_zip.exr", spec(Channels::rgb, Imf::ZIP_COMPRESSION, true)},
      {"exr_rgba_float_piz.exr", spec(Channels::rgba, Imf::PIZ_COMPRESSION, true)},
      {"exr_rgb_tiled_piz.exr", spec(Channels::rgb, Imf::PIZ_COMPRESSION, false, true)},
      {"exr_rgba_float_tiled_dwaa.exr", spec(Channels::rgba, Imf::DWAA_COMPRESSION, true, true)},
      {"exr_y_zip.exr", spec(Channels::y, Imf::ZIP_COMPRESSION)},
      {"exr_ya_piz.exr", spec(Channels::ya, Imf::PIZ_COMPRESSION)},
      {"exr_yca_piz.exr", spec(Channels::yca, Imf::PIZ_COMPRESSION)},
      {"exr_yca_b44.exr", spec(Channels::yca, Imf::B44_COMPRESSION)},
  };
  {
    Case odd{"exr_odd_values.exr", spec(Channels::rgba, Imf::ZIP_COMPRESSION, true)};
    odd.spec.oddValues = true;
    cases.push_back(odd);
    Case wide{"exr_rec2020.exr", spec(Channels::rgb, Imf::PIZ_COMPRESSION)};
    wide.spec.chromaticities = kRec2020;
    cases.push_back(wide);
    Case upward{"exr_decreasing_y.exr", spec(Channels::rgba, Imf::ZIP_COMPRESSION)};
    upward.spec.lineOrder = Imf::DECREASING_Y;
    cases.push_back(upward);
    // A data window inside the display window leaves a transparent border;
    // one reaching beyond it is cut to it.
    Case inside{"exr_data_inside.exr", spec(Channels::rgb, Imf::ZIP_COMPRESSION)};
    inside.spec.dataWindow = std::array{5, 3, 50, 30};
    cases.push_back(inside);
    Case beyond{"exr_data_beyond.exr", spec(Channels::rgba, Imf::PIZ_COMPRESSION, false, true)};
    beyond.spec.dataWindow = std::array{-7, -4, 90, 40};
    cases.push_back(beyond);
  }

  HelperProcess helper;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string path = exrFixture(c.name, c.spec);
    const std::string expected = exrReference(path);
    ASSERT_EQ(expected.size(), std::size_t(c.spec.width) * c.spec.height * 4);
    HelperReply reply = image(helper, path);
    ASSERT_EQ(reply.header["ok"], true) << reply.line;
    ASSERT_EQ(reply.header["w"], c.spec.width);
    ASSERT_EQ(reply.header["h"], c.spec.height);
    // Opaque pictures agree within a level. Deep alpha and the colour under
    // it are rounded to 8 bits when drawn, up to a level high, and the
    // colour premultiplied there: straight again, it is coarse where alpha
    // is low.
    const auto* reference = reinterpret_cast<const std::uint8_t*>(expected.data());
    const bool alpha = c.spec.channels == Channels::rgba || c.spec.channels == Channels::ya ||
                       c.spec.channels == Channels::yca || c.spec.dataWindow;
    EXPECT_LE(worstPixelDifference(reply.payload.data(), reference, reply.payload.size()), alpha ? 3 : 1);
    EXPECT_LE(pictureDifference(reply.payload.data(), reference, reply.payload.size()).colour, 1);
  }
  EXPECT_EQ(helper.finish(), 0);
  EXPECT_EQ(helper.errors(), "");
}

// Linear 0.49 is 186 in sRGB, not 125; alpha is made straight, so a
// half-covered pixel keeps its colour.
TEST(ExrStill, EncodesLinearLightAndStraightensAlpha) {
  ExrSpec spec;
  spec.width = 8;
  spec.height = 8;
  spec.compression = Imf::NO_COMPRESSION;
  const std::string path = exrFixture("exr_small.exr", spec);
  HelperProcess helper;
  HelperReply reply = image(helper, path);
  ASSERT_EQ(reply.header["ok"], true) << reply.line;
  for (int y = 0; y < 8; ++y)
    for (int x = 0; x < 8; ++x) {
      const std::uint8_t* pixel = reply.payload.data() + (y * 8 + x) * 4;
      const std::array<float, 4> stored = exrPixel(spec, x, y);
      if (stored[3] < 0.5f) continue; // straight colour of faint pixels is coarse in 8 bits
      EXPECT_NEAR(pixel[2], 186, 1) << x << "," << y;
      EXPECT_NEAR(pixel[1], srgbByte(stored[1]), 1) << x << "," << y;
      EXPECT_NEAR(pixel[3], stored[3] * 255, 1) << x << "," << y;
    }
  EXPECT_EQ(helper.finish(), 0);
}

TEST(ExrStill, RefusesFilesItCannotRead) {
  ExrSpec spec;
  spec.compression = Imf::PIZ_COMPRESSION;
  const std::string whole = readFile(exrFixture("exr_rgba_piz.exr", spec));
  TempDir dir;
  auto write = [&](const std::string& name, const std::string& bytes) {
    const std::string path = dir / name;
    std::ofstream(path, std::ios::binary) << bytes;
    return path;
  };
  std::string huge = whole;
  // The data window's right edge (after "dataWindow\0box2i\0" and the size).
  const std::size_t box = huge.find(std::string("dataWindow\0box2i\0", 17));
  ASSERT_NE(box, std::string::npos);
  huge[box + 17 + 4 + 8 + 3] = 0x7F;
  const std::string paths[] = {
      write("cut.exr", whole.substr(0, whole.size() * 2 / 3)),
      write("header_only.exr", whole.substr(0, 40)),
      write("huge.exr", huge),
      write("magic_only.exr", whole.substr(0, 4)),
  };
  HelperProcess helper;
  for (const std::string& path : paths) {
    SCOPED_TRACE(path);
    HelperReply reply = image(helper, path);
    EXPECT_EQ(reply.header["ok"], false);
    EXPECT_EQ(reply.header["error"], "message(\"ImageIO cannot decode this still\")");
    try {
      decodeStill(path);
      ADD_FAILURE() << "decoded";
    } catch (const PlatformError& error) {
      EXPECT_EQ(std::string(error.what()).rfind("Cannot decode " + path + ": ", 0), 0u) << error.what();
    }
  }
  EXPECT_EQ(helper.finish(), 0);
  EXPECT_EQ(helper.errors(), "");
}

} // namespace
