// Deep YCbCr to 16-bit R'G'B' on its own, against the exact conversion of
// the same frames: every layout and depth it reads, both ranges, the matrices
// of HDR and SDR movies, where chroma is sited, odd sizes, and converted in
// two runs of rows as the two threads do.

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdlib>
#include <vector>

extern "C" {
#include <libavutil/frame.h>
#include <libavutil/pixdesc.h>
}

#include "platform/av_ptr.h"
#include "platform/colour/deep_ycbcr.h"

namespace {

// A frame of ramps across and down, luma and chroma, within the range's code
// values: steep enough at small sizes that chroma taken from the wrong place
// shows.
av::FramePtr smoothFrame(AVPixelFormat format, int width, int height, bool fullRange) {
  av::FramePtr frame = av::makeFrame();
  frame->format = format;
  frame->width = width;
  frame->height = height;
  frame->color_range = fullRange ? AVCOL_RANGE_JPEG : AVCOL_RANGE_MPEG;
  EXPECT_EQ(av_frame_get_buffer(frame.get(), 0), 0);
  const AVPixFmtDescriptor* desc = av_pix_fmt_desc_get(format);
  const int depth = desc->comp[0].depth, unit = 1 << (depth - 8);
  for (int plane = 0; plane < 3; ++plane) {
    const int w = plane ? -((-width) >> desc->log2_chroma_w) : width;
    const int h = plane ? -((-height) >> desc->log2_chroma_h) : height;
    const int low = fullRange ? 0 : 16 * unit, high = fullRange ? (1 << depth) - 1 : (plane ? 240 : 235) * unit;
    for (int y = 0; y < h; ++y) {
      auto* row = reinterpret_cast<std::uint16_t*>(frame->data[plane] + y * frame->linesize[plane]);
      for (int x = 0; x < w; ++x) {
        const double across = double(x) / std::max(1, w - 1), down = double(y) / std::max(1, h - 1);
        const double mix = plane == 0 ? 0.7 * across + 0.3 * down : plane == 1 ? 0.3 + 0.4 * down : 0.7 - 0.4 * across;
        row[x] = static_cast<std::uint16_t>(std::lround(low + mix * (high - low)));
      }
    }
  }
  return frame;
}

// The exact conversion of one pixel, from the matrix's luma weights: chroma
// taken where the pixel lies between the chroma samples around it (linear
// in both directions, edges held), as sited.
struct Reference {
  const AVFrame* frame;
  double kr, kb;
  bool fullRange;
  double sitingX, sitingY;

  double sample(int plane, double x, double y) const {
    const AVPixFmtDescriptor* desc = av_pix_fmt_desc_get(static_cast<AVPixelFormat>(frame->format));
    const int w = -((-frame->width) >> desc->log2_chroma_w), h = -((-frame->height) >> desc->log2_chroma_h);
    auto at = [&](int i, int j) {
      i = std::clamp(i, 0, w - 1);
      j = std::clamp(j, 0, h - 1);
      return double(reinterpret_cast<const std::uint16_t*>(frame->data[plane] + j * frame->linesize[plane])[i]);
    };
    const double cx = desc->log2_chroma_w ? (x - sitingX) / 2 : x, cy = desc->log2_chroma_h ? (y - sitingY) / 2 : y;
    const int i = int(std::floor(cx)), j = int(std::floor(cy));
    const double fx = cx - i, fy = cy - j;
    return (1 - fy) * ((1 - fx) * at(i, j) + fx * at(i + 1, j)) + fy * ((1 - fx) * at(i, j + 1) + fx * at(i + 1, j + 1));
  }

  // Green, blue, red in 0…65535.
  std::array<double, 3> at(int x, int y) const {
    const int depth = av_pix_fmt_desc_get(static_cast<AVPixelFormat>(frame->format))->comp[0].depth;
    const double unit = 1 << (depth - 8), top = (1 << depth) - 1;
    const double luma = double(reinterpret_cast<const std::uint16_t*>(frame->data[0] + y * frame->linesize[0])[x]);
    const double l = fullRange ? luma / top : (luma - 16 * unit) / (219 * unit);
    auto chroma = [&](int plane) {
      const double c = sample(plane, x, y) - 128 * unit;
      return fullRange ? c / top : c / (224 * unit);
    };
    const double cb = chroma(1), cr = chroma(2), kg = 1 - kr - kb;
    const double r = l + 2 * (1 - kr) * cr, b = l + 2 * (1 - kb) * cb, g = (l - kr * r - kb * b) / kg;
    auto level = [](double v) { return std::clamp(v, 0.0, 1.0) * 65535; };
    return {level(g), level(b), level(r)};
  }
};

TEST(DeepYCbCr, ConvertsExactlyAsSited) {
  const struct {
    AVPixelFormat format;
    int matrix;
    double kr, kb;
    bool fullRange;
    AVChromaLocation location;
    double sitingX, sitingY;
    int width, height;
  } cases[] = {
      {AV_PIX_FMT_YUV420P10LE, AVCOL_SPC_BT2020_NCL, 0.2627, 0.0593, false, AVCHROMA_LOC_LEFT, 0, 0.5, 1920, 1080},
      {AV_PIX_FMT_YUV420P10LE, AVCOL_SPC_BT709, 0.2126, 0.0722, true, AVCHROMA_LOC_UNSPECIFIED, 0, 0.5, 37, 23},
      {AV_PIX_FMT_YUV420P10LE, AVCOL_SPC_BT2020_NCL, 0.2627, 0.0593, false, AVCHROMA_LOC_TOPLEFT, 0, 0, 38, 22},
      {AV_PIX_FMT_YUV420P12LE, AVCOL_SPC_BT470BG, 0.299, 0.114, false, AVCHROMA_LOC_CENTER, 0.5, 0.5, 21, 13},
      {AV_PIX_FMT_YUV422P10LE, AVCOL_SPC_BT2020_NCL, 0.2627, 0.0593, false, AVCHROMA_LOC_LEFT, 0, 0.5, 65, 9},
      {AV_PIX_FMT_YUV444P12LE, AVCOL_SPC_UNSPECIFIED, 0.299, 0.114, false, AVCHROMA_LOC_UNSPECIFIED, 0, 0, 31, 17},
      {AV_PIX_FMT_YUV444P16LE, AVCOL_SPC_BT2020_NCL, 0.2627, 0.0593, true, AVCHROMA_LOC_LEFT, 0, 0, 19, 3},
      {AV_PIX_FMT_YUV420P10LE, AVCOL_SPC_BT709, 0.2126, 0.0722, false, AVCHROMA_LOC_LEFT, 0, 0.5, 2, 2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(av_get_pix_fmt_name(c.format)) + " matrix " + std::to_string(c.matrix) + " siting " +
                 std::to_string(c.location) + " " + std::to_string(c.width) + "x" + std::to_string(c.height));
    av::FramePtr frame = smoothFrame(c.format, c.width, c.height, c.fullRange);
    frame->chroma_location = c.location;
    std::optional<DeepYCbCr> converter = DeepYCbCr::of(frame.get(), c.matrix, c.fullRange);
    ASSERT_TRUE(converter);

    // Converted in two runs of rows, as the two threads do.
    const std::ptrdiff_t stride = c.width + 3;
    std::vector<std::uint16_t> planes(3 * std::size_t(stride) * c.height);
    std::uint16_t* green = planes.data();
    std::uint16_t* blue = green + stride * c.height;
    std::uint16_t* red = blue + stride * c.height;
    const int split = c.height / 2;
    converter->convert(0, split, green, blue, red, stride * 2);
    converter->convert(split, c.height, green + split * stride, blue + split * stride, red + split * stride,
                       stride * 2);

    const Reference reference{frame.get(), c.kr, c.kb, c.fullRange, c.sitingX, c.sitingY};
    double worst = 0;
    for (int y = 0; y < c.height; ++y)
      for (int x = 0; x < c.width; ++x) {
        const std::array<double, 3> exact = reference.at(x, y);
        for (int plane = 0; plane < 3; ++plane)
          worst = std::max(worst, std::abs(planes[(plane * c.height + y) * std::size_t(stride) + x] - exact[plane]));
      }
    // Rounding, and the matrix's weights as swscale tabulates them (to 1/65536).
    EXPECT_LT(worst, 4);
  }
}

TEST(DeepYCbCr, LeavesOtherLayoutsAndMatricesAlone) {
  for (AVPixelFormat format : {AV_PIX_FMT_YUV420P, AV_PIX_FMT_YUVA420P10LE, AV_PIX_FMT_YUV420P10BE, AV_PIX_FMT_P010LE,
                               AV_PIX_FMT_GBRP10LE, AV_PIX_FMT_YUV410P}) {
    SCOPED_TRACE(av_get_pix_fmt_name(format));
    av::FramePtr frame = av::makeFrame();
    frame->format = format;
    frame->width = 16;
    frame->height = 16;
    EXPECT_FALSE(DeepYCbCr::of(frame.get(), AVCOL_SPC_BT709, false));
  }
  av::FramePtr frame = smoothFrame(AV_PIX_FMT_YUV420P10LE, 16, 16, false);
  for (int matrix : {AVCOL_SPC_BT2020_CL, AVCOL_SPC_ICTCP, AVCOL_SPC_YCGCO, AVCOL_SPC_RGB})
    EXPECT_FALSE(DeepYCbCr::of(frame.get(), matrix, false)) << matrix;
}

} // namespace
