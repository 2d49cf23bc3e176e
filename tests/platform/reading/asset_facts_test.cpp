// The facts of a movie's first video track, learnt from the container's
// headers alone where they state them all, against the same facts learnt by
// decoding: equal for every kind of stream a probe meets, and learnt without
// decoding where the headers are complete.

#include <gtest/gtest.h>

#include "platform/reading/asset.h"
#include "support/fixtures.h"

namespace {

// Encodes small generated clips with ffmpeg and opens each one twice as a MovieAsset: once with
// the default setting, which has to decode, and once allowed to rely on the headers. The table in
// the test pairs each clip with whether the second opening may do without decoding. Where it may
// not, the test expects it to fall back to decoding and still report equal facts.
std::string lavfi(const std::string& graph) { return "-f lavfi -i " + shellQuote(graph); }

// 66 × 52 does not fill whole macroblocks or coding blocks: the streams crop.
std::string source(const std::string& filters = "") {
  // 0.4 s at 25 fps gives ten frames. Encoder options are appended straight after this string, so
  // they must begin with a space.
  return lavfi("testsrc2=s=66x52:r=25:d=0.4") + (filters.empty() ? "" : " -vf " + shellQuote(filters));
}

void expectSameFacts(const VideoTrack& a, const VideoTrack& b) {
  EXPECT_EQ(a.naturalSize.width, b.naturalSize.width);
  EXPECT_EQ(a.naturalSize.height, b.naturalSize.height);
  EXPECT_EQ(a.preferredTransform.a, b.preferredTransform.a);
  EXPECT_EQ(a.preferredTransform.b, b.preferredTransform.b);
  EXPECT_EQ(a.preferredTransform.c, b.preferredTransform.c);
  EXPECT_EQ(a.preferredTransform.d, b.preferredTransform.d);
  EXPECT_EQ(a.nominalFrameRate, b.nominalFrameRate);
  EXPECT_EQ(a.formatSubtypes, b.formatSubtypes);
  EXPECT_EQ(a.timeRangeDuration.value, b.timeRangeDuration.value);
  EXPECT_EQ(a.timeRangeDuration.timescale, b.timeRangeDuration.timescale);
  EXPECT_EQ(a.timeRangeDuration.state, b.timeRangeDuration.state);
  EXPECT_EQ(a.hasSupportedPictureSize, b.hasSupportedPictureSize);
}

TEST(TrackFacts, StatedByTheHeadersAreTheDecodedOnes) {
  const std::string x264 = " -c:v libx264 -x264-params log-level=none";
  const std::string x265 = " -c:v libx265 -x265-params log-level=none";
  const std::string anamorphicH264 = makeFixture("facts_sar_h264.mp4", source("setsar=4/3") + x264);
  const std::string anamorphicHevc = makeFixture("facts_sar_hevc.mp4", source("setsar=16/11") + x265 + " -tag:v hvc1");
  const struct {
    std::string name, path;
    bool stated;
  } cases[] = {
      {"H.264 High, cropped", makeFixture("facts_h264.mp4", source() + x264), true},
      {"H.264 Baseline", makeFixture("facts_baseline.mov", source() + x264 + " -profile:v baseline"), true},
      {"H.264 4:2:2 10-bit", makeFixture("facts_h264_422.mov", source("format=yuv422p10le") + x264), true},
      {"H.264 4:4:4", makeFixture("facts_h264_444.mp4", source("format=yuv444p") + x264), true},
      {"H.264 interlaced", makeFixture("facts_h264_interlaced.mp4", source() + x264 + " -flags +ildct+ilme"), true},
      {"H.264 scaling matrices", makeFixture("facts_h264_cqm.mp4", source() + x264 + ":cqm=jvt"), true},
      {"H.264 pixel shape in the container", anamorphicH264, true},
      {"H.264 pixel shape in the stream alone", makeUnshapedFixture("facts_sar_h264_bare.mp4", anamorphicH264, 66),
       true},
      {"H.264 turned", makeTransformedFixture("facts_h264_turned.mp4", makeFixture("facts_h264.mp4", ""), {0, 1, -1, 0}),
       true},
      {"HEVC, cropped", makeFixture("facts_hevc.mp4", source() + x265 + " -tag:v hvc1"), true},
      {"HEVC 4:2:2 10-bit, scaling lists", makeFixture("facts_hevc_422.mov", source("format=yuv422p10le") + x265 +
                                                                                  ":scaling-list=default"),
       true},
      {"HEVC pixel shape in the stream alone", makeUnshapedFixture("facts_sar_hevc_bare.mp4", anamorphicHevc, 66),
       true},
      {"H.264 in Matroska", makeFixture("facts_h264.mkv", source() + x264), true},
      // Its parameter sets do not say how far pictures are reordered.
      {"H.264 High intra in Matroska", makeFixture("facts_h264_intra.mkv", source() + x264 + " -g 1"), false},
      {"H.264 in live Matroska (no duration)", makeFixture("facts_h264_live.mkv", source() + x264 + " -live 1"),
       false},
      {"HEVC in Matroska", makeFixture("facts_hevc.mkv", source() + x265), true},
      {"ProRes", makeFixture("facts_prores.mov", source() + " -c:v prores_ks"), true},
      {"ProRes 4444 in Matroska", makeFixture("facts_prores.mkv", source() + " -c:v prores_ks -profile:v 4"), true},
      {"VP9 in MPEG-4", makeFixture("facts_vp9.mp4", source() + " -c:v libvpx-vp9"), true},
      {"VP9 in WebM", makeFixture("facts_vp9.webm", source() + " -c:v libvpx-vp9"), true},
      {"AV1 in MPEG-4", makeFixture("facts_av1.mp4", source() + " -c:v libaom-av1 -cpu-used 8"), true},
      {"AV1 in Matroska", makeFixture("facts_av1.mkv", source() + " -c:v libaom-av1 -cpu-used 8"), true},
      {"MPEG-4 part 2", makeFixture("facts_mpeg4.mp4", source() + " -c:v mpeg4"), false},
      {"H.264 in MPEG-TS", makeFixture("facts_h264.ts", source() + x264), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    MovieAsset decoded(c.path), stated(c.path, TrackFacts::statedWhereComplete);
    EXPECT_TRUE(decoded.decodedForFacts());
    EXPECT_EQ(stated.decodedForFacts(), !c.stated);
    ASSERT_EQ(decoded.videoTracks().size(), 1u);
    ASSERT_EQ(stated.videoTracks().size(), 1u);
    expectSameFacts(stated.videoTracks()[0], decoded.videoTracks()[0]);
    EXPECT_EQ(stated.duration().value, decoded.duration().value);
    EXPECT_EQ(stated.duration().state, decoded.duration().state);
  }
}

} // namespace
