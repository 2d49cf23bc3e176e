// Exact-time frames, checked against what ffprobe and ffmpeg decode of the
// same fixtures.

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <fstream>
#include <random>

#include "inspect/rgba.h"
#include "platform/error.h"
#include "platform/process/logging.h"
#include "platform/reading/asset.h"
#include "platform/reading/frame_source.h"
#include "support/media_oracle.h"

namespace {

// 50 frames at 25 fps, 64 × 48, frame N a flat grey of luma 16 + 4N, so each
// frame is told apart by its level.
const std::string kGrey = "-f lavfi -i color=black:s=64x48:r=25:d=2 -vf \"geq=lum='16+4*N':cb=128:cr=128";
const std::string kLossless264 = " -c:v libx264 -qp 0 -bf 3 -g 12 -pix_fmt yuv420p";

std::string greyH264() { return makeFixture("grey_h264.mp4", kGrey + "\"" + kLossless264); }

struct Clip {
  std::string name;
  std::string arguments; // for makeFixture; empty: made by a function
  std::string (*make)() = nullptr;
};

std::string clipPath(const Clip& clip) { return clip.make ? clip.make() : makeFixture(clip.name, clip.arguments); }

// A clip, its frames' times and the oracle's decoding of its frames.
struct ClipFrames {
  std::string path;
  std::vector<double> times;
  RgbaFrames oracle;
};

ClipFrames framesOf(const Clip& clip) {
  ClipFrames frames{clipPath(clip), {}, {}};
  frames.times = ffprobeFrameTimes(frames.path);
  frames.oracle = ffmpegFrames(frames.path, 64, 48);
  return frames;
}

const Clip kClips[] = {
    {"h264 with B-frames in MP4", "", greyH264},
    {"HEVC open GOP in Matroska", "", [] {
       return makeFixture("grey_hevc_open_gop.mkv",
                          kGrey + "\" -c:v libx265 -pix_fmt yuv420p -x265-params "
                                  "lossless=1:keyint=12:min-keyint=12:open-gop=1:bframes=3:scenecut=0:log-level=error");
     }},
    {"grey_h264.ts", kGrey + "\"" + kLossless264 + " -f mpegts"},
    {"edit list after a cut inside a GOP",
     "", [] { return makeFixture("grey_cut.mp4", "-ss 0.5 -i " + shellQuote(greyH264()) + " -c copy"); }},
    {"grey_vfr.mp4", kGrey + ",setpts='if(lt(N,20),N*0.04,0.8+(N-20)*0.1)/TB'\"" + kLossless264 +
                         " -fps_mode passthrough"},
    {"grey_offset.mov", kGrey + "\"" + kLossless264 + " -output_ts_offset 3"},
    {"grey_intra.mov", kGrey + "\" -c:v libx264 -qp 0 -g 1 -pix_fmt yuv420p"}, // every frame a key frame
};

int levelAt(FrameSource& source, double t) {
  Raster raster = rgba(source.frameAt(t));
  EXPECT_EQ(raster.width, 64);
  EXPECT_EQ(raster.height, 48);
  return raster.data()[0];
}

// Every frame time, the points between them, and the edges, first in order
// and then shuffled, so that forward steps, jumps across key frames and jumps
// back all meet the oracle.
TEST(FrameSource, ShowsTheLastFrameAtOrBeforeTheTime) {
  for (const Clip& clip : kClips) {
    SCOPED_TRACE(clip.name);
    const auto [path, times, oracle] = framesOf(clip);
    ASSERT_GT(times.size(), 20u);
    ASSERT_EQ(oracle.frames.size(), times.size());

    std::vector<double> asks = {0, 0.119, 0.12, 0.5, 99, 1e300};
    for (double time : times) {
      double offset = time - times[0];
      asks.insert(asks.end(), {offset, offset + 0.001, offset + 0.02, std::max(0.0, offset - 0.002)});
    }
    std::vector<double> shuffled = asks;
    std::shuffle(shuffled.begin(), shuffled.end(), std::mt19937(4));
    asks.insert(asks.end(), shuffled.begin(), shuffled.end());

    FrameSource source(path);
    for (double t : asks) {
      SCOPED_TRACE("t = " + std::to_string(t));
      std::size_t index = shownFrameIndex(times, std::min(t, 1e6));
      EXPECT_NEAR(levelAt(source, t), oracle.pixel(index, 0, 0)[0], 1) << "expected frame " << index;
    }
  }
}

// A source whose first request lies past the start learns where the first
// frame lies from the packets at the start, where they settle it, instead of
// decoding it: every frame is still the oracle's, byte for byte what a source
// opened by decoding gives.
TEST(FrameSource, ShowsTheSameFramesWhenFirstAskedPastTheStart) {
  for (const Clip& clip : kClips) {
    SCOPED_TRACE(clip.name);
    const auto [path, times, oracle] = framesOf(clip);
    ASSERT_EQ(oracle.frames.size(), times.size());
    const std::size_t count = times.size();
    for (std::size_t first : {count / 2 + 1, count - 2}) {
      FrameSource fromHeaders(path), decoded(path, std::make_unique<MovieAsset>(path));
      for (std::size_t i : {first, first - 1, first + 1, std::size_t{0}, count - 1}) {
        SCOPED_TRACE("first " + std::to_string(first) + ", frame " + std::to_string(i));
        const double t = times[i] - times[0];
        const Raster raster = rgba(fromHeaders.frameAt(t));
        ASSERT_EQ(raster.size(), oracle.frames[i].size());
        EXPECT_LE(maxDifference(raster.data(), oracle.pixel(i, 0, 0), raster.size()), 1);
        const Raster same = rgba(decoded.frameAt(t));
        EXPECT_TRUE(std::equal(raster.data(), raster.data() + raster.size(), same.data()));
      }
      EXPECT_EQ(fromHeaders.counters().opens, 1);
    }
  }
}

// Matroska stores times in whole milliseconds, so at 29.97 fps frame i lies up
// to half a millisecond after i / fps. Asking at i / fps, as a host stepping
// through frames does, must still give frame i.
TEST(FrameSource, FindsFrameIAtIOverFpsInMillisecondTimeBases) {
  std::string path = makeFixture("grey_ntsc.mkv", "-f lavfi -i color=black:s=64x48:r=30000/1001:d=1 -vf "
                                                  "\"geq=lum='16+4*N':cb=128:cr=128\"" + kLossless264);
  RgbaFrames oracle = ffmpegFrames(path, 64, 48);
  ASSERT_GT(oracle.frames.size(), 20u);
  FrameSource source(path);
  for (std::size_t i = 0; i < oracle.frames.size(); ++i)
    EXPECT_NEAR(levelAt(source, static_cast<double>(i) * 1001 / 30000), oracle.pixel(i, 0, 0)[0], 1) << "frame " << i;
}

// MPEG-TS seeks by decoding times, and with B-frames the first packet's comes
// before the first frame's presentation time: a seek to that time lands past
// the only key frame, inside its packets. Back at the start, the source must
// still find the first frame.
TEST(FrameSource, ReturnsToTheStartOfAnMpegTsWithOneKeyFrame) {
  std::string path = makeFixture("pattern_one_key.ts", "-f lavfi -i testsrc2=s=64x48:r=25:d=1 -c:v libx264 -bf 3 "
                                                       "-pix_fmt yuv420p -f mpegts");
  RgbaFrames oracle = ffmpegFrames(path, 64, 48);
  ASSERT_EQ(oracle.frames.size(), 25u);
  std::vector<double> times = ffprobeFrameTimes(path);
  FrameSource source(path);
  for (double t : {0.5, 0.0}) {
    SCOPED_TRACE("t = " + std::to_string(t));
    Raster raster = rgba(source.frameAt(t));
    const std::string& expected = oracle.frames[shownFrameIndex(times, t)];
    ASSERT_EQ(raster.size(), expected.size());
    EXPECT_LE(maxDifference(raster.data(), reinterpret_cast<const std::uint8_t*>(expected.data()), expected.size()), 1);
  }
}

// Stepping back frame by frame from the last frame to the first, then
// scrubbing over the start: every frame is the one the oracle shows, and
// each is decoded about twice (playing forward, and once on the way back),
// not once for every step back behind it in its group of pictures.
TEST(FrameSource, StepsBackThroughKeptFrames) {
  for (const Clip& clip : kClips) {
    SCOPED_TRACE(clip.name);
    const auto [path, times, oracle] = framesOf(clip);
    ASSERT_EQ(oracle.frames.size(), times.size());
    FrameSource source(path);
    for (double time : times) levelAt(source, time - times[0]);
    for (std::size_t i = times.size(); i-- > 0;)
      EXPECT_NEAR(levelAt(source, times[i] - times[0]), oracle.pixel(i, 0, 0)[0], 1) << "frame " << i;
    const FrameSource::Counters back = source.counters();
    EXPECT_LE(back.framesDecoded, static_cast<std::int64_t>(times.size() * 5 / 2));
    EXPECT_GE(back.framesKept, static_cast<std::int64_t>(times.size() / 2));
    for (std::size_t i : {1, 2, 3, 4, 5, 4, 3, 2, 1, 0})
      EXPECT_NEAR(levelAt(source, times[i] - times[0]), oracle.pixel(i, 0, 0)[0], 1) << "frame " << i;
    EXPECT_EQ(source.counters().framesDecoded, back.framesDecoded);
  }
}

TEST(FrameSource, StepsForwardWithoutSeekingAndRepeatsForFree) {
  FrameSource source(greyH264());
  for (int i = 0; i < 50; ++i) levelAt(source, i / 25.0);
  FrameSource::Counters after = source.counters();
  EXPECT_EQ(after.opens, 1);
  EXPECT_EQ(after.seeks, 0);
  EXPECT_LE(after.framesDecoded, 50);

  levelAt(source, 49 / 25.0);
  levelAt(source, 99);
  EXPECT_EQ(source.counters().framesDecoded, after.framesDecoded);
  EXPECT_EQ(source.counters().seeks, 0);
}

// In an intra-only movie every frame is a key frame: playing on from a jump
// reads on rather than seeking to each next frame, and keeps what it shows,
// so the first step back finds its frame kept.
TEST(FrameSource, PlaysOnFromAJumpInAnIntraOnlyMovieWithoutSeeking) {
  const std::string path = clipPath(kClips[std::size(kClips) - 1]); // every frame a key frame
  std::vector<double> times = ffprobeFrameTimes(path);
  ASSERT_GT(times.size(), 30u);
  FrameSource source(path);
  levelAt(source, times[20] - times[0]);
  const std::int64_t seeks = source.counters().seeks;
  for (int i = 21; i < 30; ++i) levelAt(source, times[i] - times[0]);
  EXPECT_EQ(source.counters().seeks, seeks);
  const FrameSource::Counters played = source.counters();
  levelAt(source, times[28] - times[0]);
  EXPECT_EQ(source.counters().framesDecoded, played.framesDecoded);
  EXPECT_EQ(source.counters().framesKept, played.framesKept + 1);
}

TEST(FrameSource, SeeksOnlyForJumpsBackOrAcrossKeyFrames) {
  FrameSource source(greyH264()); // key frames every 12 frames
  EXPECT_EQ(levelAt(source, 0.2), levelAt(source, 0.2));
  EXPECT_EQ(source.counters().seeks, 0);

  std::int64_t decoded = source.counters().framesDecoded;
  int ahead = levelAt(source, 1.5); // frame 37, just past the key frame at 36
  EXPECT_EQ(source.counters().seeks, 1);
  EXPECT_LE(source.counters().framesDecoded - decoded, 8);

  // Back to a frame shown before: kept, so nothing is sought or decoded.
  decoded = source.counters().framesDecoded;
  EXPECT_EQ(levelAt(source, 0.2), levelAt(source, 0.2));
  EXPECT_EQ(source.counters().seeks, 1);
  EXPECT_EQ(source.counters().framesDecoded, decoded);

  int back = levelAt(source, 0.6);
  EXPECT_EQ(source.counters().seeks, 2);
  EXPECT_NE(ahead, back);
}

// Matroska and WebM files read their index of key frames only when first
// sought in: a jump ahead across a key frame seeks to it there too, rather
// than decoding everything before it.
TEST(FrameSource, SeeksAcrossKeyFramesInMatroska) {
  const std::string path =
      makeFixture("gop12_vp9.webm", "-f lavfi -i testsrc2=s=64x48:r=25:d=3 -c:v libvpx-vp9 -deadline realtime -g 12");
  const RgbaFrames oracle = ffmpegFrames(path, 64, 48);
  ASSERT_EQ(oracle.frames.size(), 75u);
  FrameSource source(path);
  rgba(source.frameAt(0));
  const std::int64_t decoded = source.counters().framesDecoded;
  const Raster raster = rgba(source.frameAt(62 / 25.0)); // two frames past the key frame at 60
  EXPECT_EQ(maxDifference(raster.data(), oracle.pixel(62, 0, 0), raster.size()), 0);
  EXPECT_EQ(source.counters().seeks, 1);
  EXPECT_LE(source.counters().framesDecoded - decoded, 8);
}

// Decoding toward a frame deep in a group of pictures skips the B-frames
// before it that no other frame refers to, and shows exactly the frame the
// ffmpeg program decodes there; the skipped frames are never needed later,
// and stepping on from there decodes every frame again.
TEST(FrameSource, DecodesOnlyWhatTheFrameAskedForNeeds) {
  const std::string graph = "-f lavfi -i testsrc2=s=64x48:r=25:d=2 -g 50 -bf 3 -pix_fmt yuv420p";
  const struct {
    std::string name, path;
  } cases[] = {
      {"H.264", makeFixture("gop50_h264.mp4", graph + " -c:v libx264")},
      {"HEVC", makeFixture("gop50_hevc.mp4", graph + " -c:v libx265 -x265-params bframes=3:log-level=error")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const RgbaFrames oracle = ffmpegFrames(c.path, 64, 48);
    ASSERT_EQ(oracle.frames.size(), 50u);
    FrameSource source(c.path);
    for (int frame : {47, 48, 49}) {
      Raster raster = rgba(source.frameAt(frame / 25.0));
      ASSERT_EQ(raster.size(), oracle.frames[static_cast<size_t>(frame)].size());
      EXPECT_EQ(maxDifference(raster.data(), oracle.pixel(static_cast<size_t>(frame), 0, 0), raster.size()), 0)
          << "frame " << frame;
    }
    // Frame 0 on opening, then toward frame 47: not every one of the 48.
    EXPECT_LT(source.counters().framesDecoded, 40);
    EXPECT_EQ(source.counters().seeks, 0);
  }
}

// A packet the decoder refuses in the middle of a movie costs the frames that
// depend on it, not the rest of the movie: every later request is answered,
// and the groups of pictures before and after the damaged one show exactly
// what they show in the undamaged file.
TEST(FrameSource, GoesOnPastAPacketTheDecoderRefuses) {
  silenceMediaLibraries(); // the damage would otherwise be logged to this test's standard error
  TempDir dir;
  std::string bytes = readFile(greyH264());
  // Packet 30 in decoding order lies in the third group of pictures (frames
  // 24 to 35); its first 4 bytes give the length of its first NAL unit, and
  // all ones is longer than any packet.
  bytes.replace(packetPlaces(greyH264(), "v:0").at(30).pos, 4, 4, '\xFF');
  std::ofstream(dir / "damaged.mp4", std::ios::binary) << bytes;
  RgbaFrames oracle = ffmpegFrames(greyH264(), 64, 48);
  ASSERT_EQ(oracle.frames.size(), 50u);

  FrameSource source(dir / "damaged.mp4");
  for (int i = 0; i < 50; ++i) {
    int level = 0;
    ASSERT_NO_THROW(level = levelAt(source, i / 25.0)) << "frame " << i;
    if (i < 24 || i >= 36) {
      EXPECT_NEAR(level, oracle.pixel(static_cast<size_t>(i), 0, 0)[0], 1) << "frame " << i;
    }
  }
}

TEST(FrameSource, ReportsTheOpeningErrorAndMissingVideo) {
  TempDir dir;
  FrameSource missing(dir / "none.mov");
  try {
    missing.frameAt(0);
    FAIL() << "no error";
  } catch (const PlatformError& error) {
    EXPECT_EQ(std::string(error.what()), "Cannot open " + (dir / "none.mov") + ": No such file or directory");
  }
  // A later request tries the file again.
  EXPECT_THROW(missing.frameAt(0), PlatformError);
  EXPECT_EQ(missing.counters().opens, 2);

  std::string sound = makeFixture("tone.m4a", "-f lavfi -i sine=d=0.2 -c:a aac");
  FrameSource noVideo(sound);
  try {
    noVideo.frameAt(0);
    FAIL() << "no error";
  } catch (const PlatformError& error) {
    EXPECT_EQ(std::string(error.what()), "Cannot read a frame of " + sound + ": no video track");
  }
}

// testsrc2 has a distinct picture in every corner; ffmpeg shows rotated
// movies turned, which is the oracle for size and placement.
TEST(FrameSource, TurnsFramesAsTheDisplayMatrixSays) {
  // ffmpeg writes the rotation tag as a display matrix only when copying.
  std::string upright = makeFixture("upright.mp4", "-f lavfi -i testsrc2=s=64x48:r=25:d=0.2 -c:v libx264 -qp 0 "
                                                   "-pix_fmt yuv444p");
  for (int rotation : {90, 180, 270}) {
    SCOPED_TRACE(rotation);
    std::string path = makeFixture("turned_" + std::to_string(rotation) + ".mov",
                                   "-i " + shellQuote(upright) + " -c copy -metadata:s:v:0 rotate=" +
                                       std::to_string(rotation));
    bool swapped = rotation % 180 != 0;
    int width = swapped ? 48 : 64, height = swapped ? 64 : 48;
    FrameSource frames(path);
    Raster raster = rgba(frames.frameAt(0));
    ASSERT_EQ(raster.width, width);
    ASSERT_EQ(raster.height, height);
    RgbaFrames oracle = ffmpegFrames(path, width, height);
    ASSERT_FALSE(oracle.frames.empty());
    EXPECT_LE(maxDifference(raster.data(), oracle.pixel(0, 0, 0), raster.size()), 2);
  }
}

// Mirroring matrices, which ffmpeg's own turning does not show: the oracle
// is the upright frame read through the matrix.
TEST(FrameSource, MirrorsFramesAsTheDisplayMatrixSays) {
  std::string upright = makeFixture("upright.mp4", "-f lavfi -i testsrc2=s=64x48:r=25:d=0.2 -c:v libx264 -qp 0 "
                                                   "-pix_fmt yuv444p");
  RgbaFrames plain = ffmpegFrames(upright, 64, 48);
  ASSERT_FALSE(plain.frames.empty());
  struct Case {
    std::string name;
    DisplayMatrix matrix;
  };
  const Case cases[] = {
      {"mirrored_x.mp4", {-1, 0, 0, 1}},
      {"mirrored_y.mp4", {1, 0, 0, -1}},
      {"transposed.mp4", {0, 1, 1, 0}},
      {"antitransposed.mp4", {0, -1, -1, 0}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const DisplayMatrix& m = c.matrix;
    FrameSource frames(makeTransformedFixture(c.name, upright, m));
    Raster raster = rgba(frames.frameAt(0));
    bool swapped = m.a == 0;
    ASSERT_EQ(raster.width, swapped ? 48 : 64);
    ASSERT_EQ(raster.height, swapped ? 64 : 48);
    int worst = 0;
    for (int y = 0; y < 48; ++y)
      for (int x = 0; x < 64; ++x) {
        // Where the stored pixel (x, y) is shown: along a mirrored axis the
        // coordinate counts back from the far edge's last pixel.
        int shownX = m.a * x + m.c * y, shownY = m.b * x + m.d * y;
        if (m.a + m.c < 0) shownX += static_cast<int>(raster.width) - 1;
        if (m.b + m.d < 0) shownY += static_cast<int>(raster.height) - 1;
        const std::uint8_t* shown = raster.data() + (std::size_t(shownY) * raster.width + shownX) * 4;
        worst = std::max(worst, maxDifference(shown, plain.pixel(0, x, y), 4));
      }
    EXPECT_LE(worst, 2);
  }
}

TEST(FrameSource, AppliesTheSampleAspectRatio) {
  std::string wide = makeFixture("sar2.mp4", "-f lavfi -i testsrc2=s=64x48:r=25:d=0.2 -vf setsar=2/1 -c:v libx264 "
                                             "-pix_fmt yuv420p");
  FrameSource frames(wide);
  Picture picture = frames.frameAt(0);
  EXPECT_EQ(picture.width(), 128);
  EXPECT_EQ(picture.height(), 48);

}

} // namespace
