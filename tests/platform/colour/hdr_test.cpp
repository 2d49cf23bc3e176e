// The HDR tone map on its own: the table against the exact conversion, the
// anchors of the conversion (reference white, the source's peak, the knee),
// reading the description from frames and streams, and a 16-bit R'G'B'
// still drawn through a surface.

#include <gtest/gtest.h>

#include <cmath>
#include <random>

extern "C" {
#include <libavformat/avformat.h>
#include <libavutil/mastering_display_metadata.h>
}

#include "platform/av_ptr.h"
#include "platform/colour/hdr.h"
#include "platform/pictures/picture_frame.h"
#include "platform/pictures/pixel_memory.h"
#include "platform/pictures/surface.h"

namespace {

HdrColour colourOf(HdrColour::Transfer transfer, double masteringPeak = 0) {
  HdrColour colour;
  colour.transfer = transfer;
  colour.masteringPeak = masteringPeak;
  return colour;
}

double pqOf(double nits) {
  const double m1 = 2610.0 / 16384, m2 = 2523.0 / 4096 * 128, c1 = 3424.0 / 4096, c2 = 2413.0 / 4096 * 32,
               c3 = 2392.0 / 4096 * 32;
  const double p = std::pow(nits / 10000, m1);
  return std::pow((c1 + c2 * p) / (1 + c3 * p), m2);
}

double srgbOf(double linear) { return linear <= 0.0031308 ? 12.92 * linear : 1.055 * std::pow(linear, 1 / 2.4) - 0.055; }

struct TableCase {
  const char* label;
  HdrColour colour;
  SdrEncoding encoding;
};

// Pixels read through the table follow the exact conversion: greys, on the
// cube's diagonal, within one level; all colours within a small mean. (Cells
// that straddle the edge of BT.709, where the gamut mapping bends, are
// interpolated across the bend and may miss by more, so no bound per pixel
// is set for colours.)
TEST(ToneMap, TableFollowsTheExactConversion) {
  const TableCase cases[] = {
      {"HLG to sRGB", colourOf(HdrColour::Transfer::hlg), SdrEncoding::srgb},
      {"PQ to BT.709", colourOf(HdrColour::Transfer::pq), SdrEncoding::bt709},
      {"PQ 4000 cd/m² to sRGB", colourOf(HdrColour::Transfer::pq, 4000), SdrEncoding::srgb},
  };
  constexpr int kSamples = 4096;
  std::mt19937 random(17);
  std::uniform_int_distribution<int> level(0, 65535);
  std::vector<std::uint16_t> planes[3];
  for (int i = 0; i < kSamples; ++i) {
    const bool grey = i % 4 == 0;
    const int g = level(random);
    for (int p = 0; p < 3; ++p) planes[p].push_back(static_cast<std::uint16_t>(grey ? g : level(random)));
  }
  for (const TableCase& c : cases) {
    SCOPED_TRACE(c.label);
    const ToneMap map(c.colour, c.encoding);
    // One row of kSamples pixels; gbrp16 order: green, blue, red.
    const ToneMap::Planes source{{reinterpret_cast<const std::uint8_t*>(planes[1].data()),
                                  reinterpret_cast<const std::uint8_t*>(planes[2].data()),
                                  reinterpret_cast<const std::uint8_t*>(planes[0].data()), nullptr},
                                 {0, 0, 0, 0}};
    std::vector<std::uint8_t> out(kSamples * 4);
    map.apply(source, kSamples, 1, out.data(), 0, false);
    int worstGrey = 0;
    double total = 0;
    for (int i = 0; i < kSamples; ++i) {
      const auto exact = map.convert({planes[0][i] / 65535.0, planes[1][i] / 65535.0, planes[2][i] / 65535.0});
      for (int ch = 0; ch < 3; ++ch) {
        const int error = std::abs(out[i * 4 + ch] - static_cast<int>(std::lround(exact[ch] * 255)));
        if (i % 4 == 0) worstGrey = std::max(worstGrey, error);
        total += error;
      }
      ASSERT_EQ(out[i * 4 + 3], 255);
    }
    EXPECT_LE(worstGrey, 1);
    EXPECT_LE(total / (kSamples * 3), 0.6);
  }
}

// Reference white (HLG 75 %, PQ at 203 cd/m²) is the same SDR grey in both;
// the source's peak is SDR white; below the knee light passes unchanged;
// and the roll-off between never turns back.
TEST(ToneMap, AnchorsOfTheConversion) {
  const ToneMap hlg(colourOf(HdrColour::Transfer::hlg), SdrEncoding::srgb);
  const ToneMap pq(colourOf(HdrColour::Transfer::pq), SdrEncoding::srgb);
  const ToneMap pq4000(colourOf(HdrColour::Transfer::pq, 4000), SdrEncoding::srgb);
  const double white = pqOf(203);
  EXPECT_NEAR(hlg.convert({0.75, 0.75, 0.75})[1], pq.convert({white, white, white})[1], 0.5 / 255);
  EXPECT_DOUBLE_EQ(hlg.convert({1, 1, 1})[0], 1);
  EXPECT_DOUBLE_EQ(pq.convert({pqOf(1000), pqOf(1000), pqOf(1000)})[0], 1);
  EXPECT_DOUBLE_EQ(pq4000.convert({pqOf(4000), pqOf(4000), pqOf(4000)})[0], 1);
  EXPECT_LT(pq4000.convert({pqOf(1000), pqOf(1000), pqOf(1000)})[0], 1);
  for (double nits : {0.5, 10.0, 50.0, 80.0}) {
    SCOPED_TRACE(nits);
    EXPECT_NEAR(pq.convert({pqOf(nits), pqOf(nits), pqOf(nits)})[2], srgbOf(nits / 203), 1e-9);
  }
  double previous = -1;
  for (int i = 0; i <= 1000; ++i) {
    const double v = i / 1000.0;
    const double out = pq.convert({v, v, v})[0];
    ASSERT_GE(out, previous) << v;
    previous = out;
  }
  // BT.709 OETF for the encoder's input: linear 0.1 is 1.099 · 0.1^0.45 − 0.099.
  const ToneMap pq709(colourOf(HdrColour::Transfer::pq), SdrEncoding::bt709);
  EXPECT_NEAR(pq709.convert({pqOf(20.3), pqOf(20.3), pqOf(20.3)})[0], 1.099 * std::pow(0.1, 0.45) - 0.099, 1e-9);
}

// ---------------------------------------------------------------- the description

struct FormatDeleter {
  void operator()(AVFormatContext* f) const { avformat_free_context(f); }
};

struct DescriptionCase {
  const char* label;
  int frameTransfer, streamTransfer;
  int framePrimaries, streamPrimaries;
  double frameMastering, streamMastering; // 0: no side data
  unsigned streamMaxCll;
  std::optional<HdrColour::Transfer> transfer;
  double peakPrimaryRedX;
  double masteringPeak, contentPeak;
};

TEST(HdrColourOf, FrameFirstThenStream) {
  const double bt2020RedX = 0.708, p3RedX = 0.680;
  const DescriptionCase cases[] = {
      {"SDR", AVCOL_TRC_BT709, AVCOL_TRC_BT709, AVCOL_PRI_BT709, AVCOL_PRI_BT709, 0, 0, 0, std::nullopt, 0, 0, 0},
      {"stream HLG", AVCOL_TRC_UNSPECIFIED, AVCOL_TRC_ARIB_STD_B67, AVCOL_PRI_UNSPECIFIED, AVCOL_PRI_BT2020, 0, 0,
       0, HdrColour::Transfer::hlg, bt2020RedX, 0, 0},
      {"frame HLG over stream BT.2020 SDR", AVCOL_TRC_ARIB_STD_B67, AVCOL_TRC_BT2020_10, AVCOL_PRI_BT2020,
       AVCOL_PRI_BT2020, 0, 0, 0, HdrColour::Transfer::hlg, bt2020RedX, 0, 0},
      {"frame SDR over stream PQ", AVCOL_TRC_BT709, AVCOL_TRC_SMPTE2084, AVCOL_PRI_BT2020, AVCOL_PRI_BT2020, 0, 0, 0,
       std::nullopt, 0, 0, 0},
      {"PQ in P3-D65", AVCOL_TRC_SMPTE2084, AVCOL_TRC_SMPTE2084, AVCOL_PRI_SMPTE432, AVCOL_PRI_UNSPECIFIED, 0, 0, 0,
       HdrColour::Transfer::pq, p3RedX, 0, 0},
      {"PQ without primaries", AVCOL_TRC_SMPTE2084, AVCOL_TRC_UNSPECIFIED, AVCOL_PRI_UNSPECIFIED,
       AVCOL_PRI_UNSPECIFIED, 0, 0, 0, HdrColour::Transfer::pq, bt2020RedX, 0, 0},
      {"frame side data over stream's", AVCOL_TRC_SMPTE2084, AVCOL_TRC_SMPTE2084, AVCOL_PRI_BT2020, AVCOL_PRI_BT2020,
       4000, 1000, 600, HdrColour::Transfer::pq, bt2020RedX, 4000, 600},
      {"stream side data", AVCOL_TRC_SMPTE2084, AVCOL_TRC_SMPTE2084, AVCOL_PRI_BT2020, AVCOL_PRI_BT2020, 0, 1000, 0,
       HdrColour::Transfer::pq, bt2020RedX, 1000, 0},
  };
  for (const DescriptionCase& c : cases) {
    SCOPED_TRACE(c.label);
    std::unique_ptr<AVFormatContext, FormatDeleter> format(avformat_alloc_context());
    AVStream* stream = avformat_new_stream(format.get(), nullptr);
    ASSERT_NE(stream, nullptr);
    stream->codecpar->color_trc = static_cast<AVColorTransferCharacteristic>(c.streamTransfer);
    stream->codecpar->color_primaries = static_cast<AVColorPrimaries>(c.streamPrimaries);
    if (c.streamMastering > 0) {
      auto* mastering = reinterpret_cast<AVMasteringDisplayMetadata*>(
          av_stream_new_side_data(stream, AV_PKT_DATA_MASTERING_DISPLAY_METADATA, sizeof(AVMasteringDisplayMetadata)));
      *mastering = {};
      mastering->has_luminance = 1;
      mastering->max_luminance = av_make_q(static_cast<int>(c.streamMastering), 1);
    }
    if (c.streamMaxCll > 0) {
      auto* light = reinterpret_cast<AVContentLightMetadata*>(
          av_stream_new_side_data(stream, AV_PKT_DATA_CONTENT_LIGHT_LEVEL, sizeof(AVContentLightMetadata)));
      *light = {c.streamMaxCll, 0};
    }
    av::FramePtr frame = av::makeFrame();
    frame->color_trc = static_cast<AVColorTransferCharacteristic>(c.frameTransfer);
    frame->color_primaries = static_cast<AVColorPrimaries>(c.framePrimaries);
    if (c.frameMastering > 0) {
      AVMasteringDisplayMetadata* mastering = av_mastering_display_metadata_create_side_data(frame.get());
      mastering->has_luminance = 1;
      mastering->max_luminance = av_make_q(static_cast<int>(c.frameMastering), 1);
    }
    const std::optional<HdrColour> colour = hdrColourOf(frame.get(), stream);
    ASSERT_EQ(colour.has_value(), c.transfer.has_value());
    if (!colour) continue;
    EXPECT_EQ(colour->transfer, *c.transfer);
    EXPECT_NEAR(colour->primaries[0], c.peakPrimaryRedX, 1e-3);
    EXPECT_EQ(colour->masteringPeak, c.masteringPeak);
    EXPECT_EQ(colour->contentPeak, c.contentPeak);
  }
}

// ---------------------------------------------------------------- a still through a surface

// The entry point for HDR stills: a 16-bit R'G'B' picture that carries an
// HDR description is tone-mapped when drawn, scaled, into either layout.
TEST(ToneMap, DrawsA16BitStillIntoBothSurfaces) {
  av::FramePtr frame = av::makeFrame();
  frame->format = AV_PIX_FMT_RGB48;
  frame->width = 4;
  frame->height = 1;
  ASSERT_GE(av_frame_get_buffer(frame.get(), 0), 0);
  // Left half: PQ grey at 50 cd/m²; right half: PQ red at 40 cd/m² in BT.2020.
  auto* pixels = reinterpret_cast<std::uint16_t*>(frame->data[0]);
  const auto level = [](double v) { return static_cast<std::uint16_t>(std::lround(v * 65535)); };
  const std::uint16_t grey = level(pqOf(50)), red = level(pqOf(40));
  const std::uint16_t values[12] = {grey, grey, grey, grey, grey, grey, red, 0, 0, red, 0, 0};
  std::copy(values, values + 12, pixels);

  auto data = std::make_shared<Picture::Data>();
  data->width = 8;
  data->height = 2;
  data->hdr = colourOf(HdrColour::Transfer::pq);
  data->frame = shareFrame(std::move(frame));
  const Picture picture(data);

  const HdrColour colour = colourOf(HdrColour::Transfer::pq);
  for (SurfaceLayout layout : {SurfaceLayout::rgbaPremultiplied, SurfaceLayout::bgraPremultiplied}) {
    const bool bgra = layout == SurfaceLayout::bgraPremultiplied;
    const ColorSpace::Kind space = bgra ? ColorSpace::Kind::itur709 : ColorSpace::Kind::srgb;
    SCOPED_TRACE(bgra ? "BGRA 709" : "RGBA sRGB");
    std::optional<PixelMemory> memory = PixelMemory::allocate(8, 2, true);
    ASSERT_TRUE(memory);
    std::optional<Surface> surface = Surface::over(memory->data(), 8, 2, memory->layout().bytesPerRow, layout, space);
    ASSERT_TRUE(surface);
    surface->draw(picture);
    const ToneMap exact(colour, bgra ? SdrEncoding::bt709 : SdrEncoding::srgb);
    const std::array<double, 3> expectGrey = exact.convert({pqOf(50), pqOf(50), pqOf(50)});
    const std::array<double, 3> expectRed = exact.convert({pqOf(40), 0, 0});
    const std::uint8_t* leftmost = memory->data();
    const std::uint8_t* rightmost = memory->data() + memory->layout().bytesPerRow + 7 * 4;
    const int r = bgra ? 2 : 0, b = bgra ? 0 : 2;
    EXPECT_NEAR(leftmost[1], expectGrey[1] * 255, 1.5);
    EXPECT_NEAR(rightmost[r], expectRed[0] * 255, 1.5);
    EXPECT_NEAR(rightmost[1], expectRed[1] * 255, 1.5);
    EXPECT_NEAR(rightmost[b], expectRed[2] * 255, 1.5);
    EXPECT_EQ(rightmost[3], 255);
  }
}

} // namespace
