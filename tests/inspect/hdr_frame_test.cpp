// HDR movies through "frame": the chart in HLG and in PQ comes back as the
// SDR picture it stands for. Patches up to reference white keep their
// colours, highlights stay bright and in order without turning hue, and
// BT.2020 colours outside BT.709 become saturated BT.709 colours of their hue.

#include <filesystem>

#include <gtest/gtest.h>

#include "support/fixtures.h"
#include "support/hdr_chart.h"
#include "support/helper_process.h"

namespace {

std::vector<std::uint8_t> frameOf(HelperProcess& helper, const std::string& path) {
  HelperReply reply = helper.request(requestLine({{"op", "frame"}, {"path", path}, {"time", 0}}));
  EXPECT_EQ(reply.header["w"], chartWidth());
  EXPECT_EQ(reply.header["h"], chartHeight());
  return reply.payload;
}

struct Movie {
  const char* label;
  ChartMovie movie;
};

class HdrFrame : public testing::TestWithParam<Movie> {};

TEST_P(HdrFrame, ShowsTheChartAsSdr) {
  HelperProcess helper;
  const std::vector<std::uint8_t> rgba = frameOf(helper, chartMovie(GetParam().movie));
  ASSERT_EQ(rgba.size(), std::size_t(chartWidth()) * chartHeight() * 4);
  const auto& patches = chartPatches();

  // Where each colour stands at reference white, as shown: highlights must be brighter.
  auto shownAtReferenceWhite = [&](const Rgb& srgb) {
    for (std::size_t i = 0; i < patches.size(); ++i)
      if (patches[i].kind == ChartPatch::Kind::chart && (patches[i].srgb == srgb || patches[i].name == "white 9.5"))
        if (patches[i].srgb == srgb || srgb == Rgb{255, 255, 255}) return labOfSrgb(patchMean(rgba, i)).l;
    return 100.0;
  };
  double sum = 0;
  int counted = 0;
  double previousWhiteL = 0;
  for (std::size_t i = 0; i < patches.size(); ++i) {
    const ChartPatch& patch = patches[i];
    SCOPED_TRACE(patch.name);
    const Rgb got = patchMean(rgba, i);
    const Lab lab = labOfSrgb(got);
    switch (patch.kind) {
    case ChartPatch::Kind::chart:
      sum += deltaE76(lab, labOfSrgb(patch.srgb));
      ++counted;
      break;
    case ChartPatch::Kind::highlight:
      EXPECT_GT(lab.l, shownAtReferenceWhite(patch.srgb) + 1);
      if (patch.srgb == Rgb{255, 255, 255}) {
        EXPECT_GT(lab.l, previousWhiteL); // in order of brightness
        previousWhiteL = lab.l;
      } else {
        EXPECT_LE(hueDifference(lab, labOfSrgb(patch.srgb)), 5);
      }
      break;
    case ChartPatch::Kind::outsideBt709:
      EXPECT_LE(hueDifference(lab, labOfBt2020(patch.light)), 5);
      // Saturated: on the edge of BT.709, one component (nearly) off.
      EXPECT_LE(std::min({got[0], got[1], got[2]}), 12) << got[0] << " " << got[1] << " " << got[2];
      EXPECT_GE(std::max({got[0], got[1], got[2]}), 150) << got[0] << " " << got[1] << " " << got[2];
      break;
    }
  }
  const double meanDeltaE = sum / counted;
  EXPECT_LE(meanDeltaE, 3);
  RecordProperty("meanDeltaE76", std::to_string(meanDeltaE));
  std::printf("%s: mean ΔE76 %.2f over the %d chart patches\n", GetParam().label, meanDeltaE, counted);
  EXPECT_EQ(helper.finish(), 0);
  EXPECT_EQ(helper.errors(), "");
}

std::string movieName(const testing::TestParamInfo<Movie>& movie) {
  switch (movie.param.movie) {
  case ChartMovie::hlg: return "Hlg";
  case ChartMovie::pq: return "Pq";
  case ChartMovie::pqMastered2000: return "PqMastered2000";
  }
  return "";
}

INSTANTIATE_TEST_SUITE_P(Chart, HdrFrame,
                         testing::Values(Movie{"HLG", ChartMovie::hlg}, Movie{"PQ", ChartMovie::pq},
                                         Movie{"PQ mastered at 2000 cd/m²", ChartMovie::pqMastered2000}),
                         movieName);

// PQ's peak comes from the stream's light-level metadata: with 2000 cd/m²
// declared, the same highlights are rolled off further than under the 1000
// cd/m² assumed without it.
TEST(HdrFrame, PqPeakFollowsTheMasteringMetadata) {
  HelperProcess helper;
  const std::vector<std::uint8_t> assumed = frameOf(helper, chartMovie(ChartMovie::pq));
  const std::vector<std::uint8_t> declared = frameOf(helper, chartMovie(ChartMovie::pqMastered2000));
  const auto& patches = chartPatches();
  for (std::size_t i = 0; i < patches.size(); ++i) {
    if (patches[i].kind != ChartPatch::Kind::highlight || patches[i].srgb != Rgb{255, 255, 255}) continue;
    SCOPED_TRACE(patches[i].name);
    EXPECT_LT(patchMean(declared, i)[1], patchMean(assumed, i)[1] - 1);
  }
  EXPECT_EQ(helper.finish(), 0);
}

// Dolby Vision profile 5 has no picture that anything but Dolby's reshaping
// shows right; such a movie is read as its stream's tags say, as if the mark
// were not there, and every operation answers. Here the PQ chart so marked.
TEST(HdrFrame, ReadsDolbyVisionProfile5AsItsTagsSay) {
  const std::string pq = chartMovie(ChartMovie::pq);
  const std::string marked = makeDolbyVisionProfile5Fixture("hdr_chart_pq_dv5.mp4", pq);
  ASSERT_NE(runCommand("ffprobe -v error -show_streams " + shellQuote(marked)).find("dv_profile=5"),
            std::string::npos);
  HelperProcess helper;
  EXPECT_EQ(frameOf(helper, marked), frameOf(helper, pq));
  HelperReply probe = helper.request(requestLine({{"op", "probe"}, {"path", marked}}));
  EXPECT_EQ(probe.header["ok"], true) << probe.line;
  const std::string output = fixtureDir() + "/hdr_chart_pq_dv5_encode.mp4";
  std::filesystem::remove(output);
  HelperReply encode = helper.request(requestLine({{"op", "encode"}, {"source", marked}, {"sourceFrames", 1},
                                                   {"width", chartWidth()}, {"height", chartHeight()},
                                                   {"fps", 25}, {"codec", "h264"}, {"output", output}}));
  EXPECT_EQ(encode.header["ok"], true) << encode.line;
  EXPECT_EQ(helper.finish(), 0);
  EXPECT_EQ(helper.errors(), "");
}

// An HDR still (a PQ BT.2020 AVIF, as cameras and phones write them) is
// tone-mapped as the same picture in a movie is: the chart in AVIF, coded
// losslessly from the PQ movie's own samples, comes back through "image" as
// the movie's frame does, up to the rounding of libheif's conversion to R'G'B'.
TEST(HdrStill, ShowsAPqAvifAsThePqMovieShowsIt) {
  const std::string movie = chartMovie(ChartMovie::pq);
  const std::string still = makeFixture("hdr_chart_pq.avif", "-i " + shellQuote(movie) +
                                                                 " -frames:v 1 -c:v libaom-av1 -aom-params lossless=1"
                                                                 " -still-picture 1");
  HelperProcess helper;
  const std::vector<std::uint8_t> shown = frameOf(helper, movie);
  HelperReply reply = helper.request(requestLine({{"op", "image"}, {"path", still}}));
  ASSERT_EQ(reply.header["w"], chartWidth()) << reply.line;
  ASSERT_EQ(reply.payload.size(), shown.size());
  const auto& patches = chartPatches();
  for (std::size_t i = 0; i < patches.size(); ++i) {
    SCOPED_TRACE(patches[i].name);
    const Rgb a = patchMean(reply.payload, i), b = patchMean(shown, i);
    for (int c = 0; c < 3; ++c) EXPECT_NEAR(a[c], b[c], 3);
  }
  EXPECT_EQ(helper.finish(), 0);
  EXPECT_EQ(helper.errors(), "");
}

} // namespace
