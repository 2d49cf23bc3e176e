// HDR sources encoded as SDR: a source-mode H.264 encode of the HLG chart is
// tagged ITU-R 709 and, decoded as its tags say, shows the pictures "frame"
// shows; "resolve-source" exports keep the HDR values and tags, while its
// constant-frame path tone-maps like any encode.

#include <gtest/gtest.h>

#include <cmath>

#include "support/fixtures.h"
#include "support/hdr_chart.h"
#include "support/helper_process.h"

namespace {

using nlohmann::json;

constexpr int kFrames = 3;

json videoStream(const std::string& path) {
  json probe = json::parse(runCommand("ffprobe -v error -select_streams v:0 -print_format json -show_streams " +
                                      shellQuote(path)));
  return probe["streams"].at(0);
}

// Every frame of path as 8-bit sRGB RGBA: BT.709 R'G'B' read through the
// inverse of the BT.709 OETF, as FFmpeg's colorspace filter reads that tag,
// and encoded with the sRGB curve.
std::string srgbFramesOf(const std::string& path) {
  return runCommand("ffmpeg -nostdin -v error -i " + shellQuote(path) +
                    " -vf colorspace=all=bt709:trc=srgb:format=yuv444p,format=rgba -f rawvideo - 2>/dev/null");
}

TEST(HdrEncode, SourceModeMatchesTheFramesShown) {
  TempDir dir;
  const std::string source = chartMovie(ChartMovie::hlg, kFrames);
  const std::string output = dir / "sdr.mp4";
  HelperProcess helper;
  HelperReply reply = helper.request(requestLine({{"op", "encode"}, {"source", source}, {"sourceFrames", kFrames},
                                                  {"width", chartWidth()}, {"height", chartHeight()}, {"fps", 25},
                                                  {"codec", "h264"}, {"output", output}}));
  ASSERT_EQ(reply.header["ok"], true) << reply.line;
  std::vector<std::vector<std::uint8_t>> shown;
  for (int i = 0; i < kFrames; ++i)
    shown.push_back(helper.request(requestLine({{"op", "frame"}, {"path", source}, {"time", i / 25.0}})).payload);
  EXPECT_EQ(helper.finish(), 0);

  const json stream = videoStream(output);
  EXPECT_EQ(stream["color_transfer"], "bt709");
  EXPECT_EQ(stream["color_primaries"], "bt709");
  EXPECT_EQ(stream["color_space"], "bt709");

  const std::string decoded = srgbFramesOf(output);
  const std::size_t frameBytes = std::size_t(chartWidth()) * chartHeight() * 4;
  ASSERT_EQ(decoded.size(), frameBytes * kFrames);
  // Compared patch by patch, inside each patch: the edges are where the
  // encode's own 4:2:0 chroma differs, which is no matter of colour.
  for (int i = 0; i < kFrames; ++i) {
    SCOPED_TRACE(i);
    ASSERT_EQ(shown[i].size(), frameBytes);
    const std::vector<std::uint8_t> frame(decoded.begin() + i * frameBytes, decoded.begin() + (i + 1) * frameBytes);
    double sum = 0;
    for (std::size_t patch = 0; patch < chartPatches().size(); ++patch) {
      const Rgb want = patchMean(shown[i], patch), got = patchMean(frame, patch);
      for (int c = 0; c < 3; ++c) sum += std::abs(want[c] - got[c]);
    }
    const double mean = sum / (3.0 * static_cast<double>(chartPatches().size()));
    EXPECT_LE(mean, 2);
    if (i == 0) std::printf("HLG chart, source-mode H.264 against \"frame\": mean difference %.2f levels\n", mean);
  }
}

// The export keeps what a grading application wants: the HDR tags and the
// 10-bit values (ProRes loses next to nothing of a flat chart); the
// constant-frame path is an encode, tone-mapped and tagged ITU-R 709.
TEST(HdrEncode, ResolveExportKeepsHdrConstantFramesToneMap) {
  TempDir dir;
  const std::string source = chartMovie(ChartMovie::hlg, kFrames);
  HelperProcess helper;
  const std::string exported = dir / "export.mov", constant = dir / "constant.mov";
  ASSERT_EQ(helper.request(requestLine({{"op", "resolve-source"}, {"path", source}, {"output", exported}}))
                .header["ok"],
            true);
  ASSERT_EQ(helper.request(requestLine({{"op", "resolve-source"}, {"path", source}, {"output", constant},
                                        {"constantFrames", true}}))
                .header["ok"],
            true);
  EXPECT_EQ(helper.finish(), 0);

  const json kept = videoStream(exported);
  EXPECT_EQ(kept["color_transfer"], "arib-std-b67");
  EXPECT_EQ(kept["color_primaries"], "bt2020");
  EXPECT_EQ(kept["color_space"], "bt2020nc");
  auto planesOf = [](const std::string& path) {
    return runCommand("ffmpeg -nostdin -v error -i " + shellQuote(path) +
                      " -frames:v 1 -f rawvideo -pix_fmt yuv444p10le - 2>/dev/null");
  };
  const std::string before = planesOf(source), after = planesOf(exported);
  ASSERT_EQ(before.size(), after.size());
  ASSERT_FALSE(before.empty());
  double sum = 0;
  const auto* a = reinterpret_cast<const std::uint16_t*>(before.data());
  const auto* b = reinterpret_cast<const std::uint16_t*>(after.data());
  const std::size_t count = before.size() / 2;
  for (std::size_t i = 0; i < count; ++i) sum += std::abs(int(a[i]) - int(b[i]));
  EXPECT_LE(sum / static_cast<double>(count), 2.0); // in 10-bit levels

  const json toneMapped = videoStream(constant);
  EXPECT_EQ(toneMapped["color_transfer"], "bt709");
  EXPECT_EQ(toneMapped["color_primaries"], "bt709");
}

} // namespace
