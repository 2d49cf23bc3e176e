// Stills and movie frames of awkward sizes and pixel formats, drawn by the
// helper running under valgrind's memcheck: any read or write of FFmpeg's
// past our buffers fails the run, and every pixel, to the last column, must
// be what the ffmpeg program's own conversion makes of the same picture
// (of a JPEG, what djpeg makes of it).
// Sound resampled into the sample reader's chunks, and movies encoded and
// exported from these pictures, run in the same session.

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>

#include "support/fixtures.h"
#include "support/heif_fixtures.h"
#include "support/helper_process.h"
#include "support/media_oracle.h"

namespace {

std::string lavfi(const std::string& graph) { return "-f lavfi -i " + shellQuote(graph); }

// A picture with detail up to its edges, and a ramp of alpha where asked.
std::string pattern(int width, int height) {
  // testsrc2 draws nothing smaller than a few pixels; tiny pictures are cut out of a larger one.
  return "testsrc2=s=" + std::to_string(std::max(width, 64)) + "x" + std::to_string(std::max(height, 64)) +
         ":d=0.12:r=25,format=rgb24,crop=" + std::to_string(width) + ":" + std::to_string(height) + ":0:0";
}

std::string movie(const std::string& name, int width, int height, const std::string& pixelFormat,
                  const std::string& codec) {
  return makeFixture(name, lavfi(pattern(width, height)) + " -pix_fmt " + pixelFormat + " -colorspace bt709 " + codec);
}

std::string still(const std::string& name, int width, int height, const std::string& filters,
                  const std::string& pixelFormat) {
  return makeFixture(name, lavfi(pattern(width, height)) + " -frames:v 1 -vf " + shellQuote(filters) + " -pix_fmt " +
                               pixelFormat);
}

const std::string kAlphaRamp = "format=rgba,geq=r='r(X,Y)':g='g(X,Y)':b='b(X,Y)':a='mod(X*7+Y*3,256)'";
const std::string kFfv1 = "-c:v ffv1";
const std::string kX264 = "-c:v libx264 -qp 0";

struct Case {
  std::string label;
  std::string op;
  std::string path;
  int width, height; // as shown
  // The oracle's picture is the upright one read through this matrix (the
  // ffmpeg program turns rotations itself but shows no mirroring).
  DisplayMatrix readThrough{};
  std::string oracleSource{}; // when it differs from path
  std::string oracleDecoder{}; // ffmpeg's input options, when its default decoder will not do
  int tolerance = 0; // HEIF's lossless coding keeps R'G'B' within a level only
  bool byDjpeg = false; // JPEG: libjpeg-turbo's own program is the oracle
};

// The still name (a PNG) coded by heif-enc, lossless, as heifName.
std::string heif(const std::string& heifName, const std::string& png, const std::string& arguments = "") {
  return makeHeifFixture(heifName, std::filesystem::path(png).filename(), "-L -p chroma=444 " + arguments);
}

std::vector<Case> cases() {
  std::string wide264 = movie("mc_h264_1000x16.mp4", 1000, 16, "yuv420p", kX264);
  std::vector<Case> all = {
      {"1 × 1 still", "image", still("mc_1x1.png", 1, 1, "null", "rgb24"), 1, 1},
      {"odd still with alpha", "image", still("mc_rgba_33x17.png", 33, 17, kAlphaRamp, "rgba"), 33, 17},
      {"palette still", "image", still("mc_pal_45x21.png", 45, 21, "null", "pal8"), 45, 21},
      {"grey still", "image", still("mc_grey_1001x9.png", 1001, 9, "null", "gray"), 1001, 9},
      // Rounded to the nearest level, where the ffmpeg program's scaler may truncate.
      {"16-bit still", "image", still("mc_rgb48_103x5.png", 103, 5, "null", "rgb48be"), 103, 5, {}, {}, {}, 1},
      {"JPEG 4:2:0", "image", still("mc_1800x24.jpg", 1800, 24, "null", "yuvj420p"), 1800, 24, {}, {}, {}, 0, true},
      {"JPEG 4:4:4", "image", still("mc_1000x16.jpg", 1000, 16, "null", "yuvj444p"), 1000, 16, {}, {}, {}, 0, true},
      // heif-enc stores sides that are not whole 64-pixel blocks as a
      // cropped grid of 64-pixel tiles: libheif assembles and crops them.
      {"HEIC with alpha", "image", heif("mc_rgba_33x17.heic", still("mc_rgba_33x17.png", 33, 17, kAlphaRamp, "rgba")),
       33, 17, {}, still("mc_rgba_33x17.png", 33, 17, kAlphaRamp, "rgba"), {}, 1},
      {"HEIC 10-bit", "image", heif("mc_rgb48_1001x9.heic", still("mc_rgb48_1001x9.png", 1001, 9, "null", "rgb48be"), "-b 10"),
       1001, 9, {}, still("mc_rgb48_1001x9.png", 1001, 9, "null", "rgb48be"), {}, 1},
      {"AVIF with alpha", "image", heif("mc_rgba_45x21.avif", still("mc_rgba_45x21.png", 45, 21, kAlphaRamp, "rgba")),
       45, 21, {}, still("mc_rgba_45x21.png", 45, 21, kAlphaRamp, "rgba"), {}, 1},
      {"1 × 1 frame", "frame", movie("mc_1x1.mkv", 1, 1, "yuv444p", kFfv1), 1, 1},
      {"H.264 1000 wide", "frame", wide264, 1000, 16},
      {"H.264 1800 wide", "frame", movie("mc_h264_1800x16.mp4", 1800, 16, "yuv420p", kX264), 1800, 16},
      {"HEVC 854 wide", "frame",
       movie("mc_hevc_854x48.mp4", 854, 48, "yuv420p", "-c:v libx265 -x265-params lossless=1:log-level=error"), 854,
       48},
      {"4:2:2 odd", "frame", movie("mc_422_999x11.mkv", 999, 11, "yuv422p", kFfv1), 999, 11},
      {"4:4:4 odd", "frame", movie("mc_444_37x23.mkv", 37, 23, "yuv444p", kFfv1), 37, 23},
      {"10-bit 4:2:0", "frame", movie("mc_10bit_1366x8.mkv", 1366, 8, "yuv420p10le", kFfv1), 1366, 8},
      {"grey frame", "frame", movie("mc_grey_31x7.mkv", 31, 7, "gray", kFfv1), 31, 7},
      {"VP9 with alpha", "frame",
       makeFixture("mc_vp9_alpha_50x20.webm", lavfi(pattern(50, 20)) + " -vf " + shellQuote(kAlphaRamp) +
                                                  " -c:v libvpx-vp9 -pix_fmt yuva420p -lossless 1"),
       50, 20, {}, {}, "-c:v libvpx-vp9"},
      {"rotated", "frame",
       makeFixture("mc_rot90_1000x16.mov", "-i " + shellQuote(wide264) + " -c copy -metadata:s:v:0 rotate=90"), 16,
       1000},
      {"mirrored", "frame", makeTransformedFixture("mc_mirror_1000x16.mp4", wide264, {-1, 0, 0, 1}), 1000, 16,
       {-1, 0, 0, 1}, wide264},
  };
  return all;
}

// The oracle's frame 0 read through matrix (see Case), as the helper shows it.
std::string oracleFrame(const Case& c) {
  if (c.byDjpeg) return runCommand("djpeg -pnm " + shellQuote(c.path) + " | convert pnm:- -depth 8 rgba:- 2>/dev/null");
  const DisplayMatrix& m = c.readThrough;
  bool swapped = m.a == 0;
  int storedW = swapped ? c.height : c.width, storedH = swapped ? c.width : c.height;
  RgbaFrames upright =
      ffmpegFrames(c.oracleSource.empty() ? c.path : c.oracleSource, storedW, storedH, c.oracleDecoder);
  if (upright.frames.empty()) return {};
  std::string shown(upright.frames[0].size(), '\0');
  for (int y = 0; y < storedH; ++y)
    for (int x = 0; x < storedW; ++x) {
      int shownX = m.a * x + m.c * y, shownY = m.b * x + m.d * y;
      if (m.a + m.c < 0) shownX += c.width - 1;
      if (m.b + m.d < 0) shownY += c.height - 1;
      std::copy_n(upright.pixel(0, x, y), 4, shown.begin() + (std::ptrdiff_t(shownY) * c.width + shownX) * 4);
    }
  return shown;
}

// Opaque pixels must match exactly. Where alpha is partial, the helper
// stores colour premultiplied on the way (as drawing does) and divides it
// out again, so colours compare premultiplied, within one level.
int worstDifference(const std::uint8_t* helper, const std::uint8_t* oracle, std::size_t pixels) {
  int worst = 0;
  for (std::size_t i = 0; i < pixels; ++i, helper += 4, oracle += 4) {
    int alpha = oracle[3];
    worst = std::max(worst, std::abs(helper[3] - alpha));
    for (int c = 0; c < 3; ++c) {
      int difference = alpha == 255 ? std::abs(helper[c] - oracle[c])
                                    : std::abs(helper[c] * alpha - oracle[c] * alpha) / 255;
      if (alpha == 255 || difference > 1) worst = std::max(worst, difference);
    }
  }
  return worst;
}

TEST(DrawingUnderMemcheck, EveryAwkwardSizeAndFormatIsDrawnInBoundsAndWhole) {
  std::vector<Case> table = cases(); // fixtures first, so that the helper runs only while drawing
  TempDir dir;
  const std::string log = dir / "valgrind.log";
  HelperProcess helper(dir.path(), "",
                       {"env", std::string("LD_PRELOAD=") + QNM_VALGRIND_SHIM, "valgrind", "-q", "--error-exitcode=99",
                        "--leak-check=no", "--log-file=" + log});
  // Twice over, in one session: what a run of pictures leaves behind in the
  // scaler and scratch memory must not harm the next.
  for (int round = 0; round < 2; ++round) {
    for (const Case& c : table) {
      SCOPED_TRACE(c.label + " (" + c.path + ")");
      HelperReply reply =
          helper.request(requestLine({{"op", c.op}, {"path", c.path}, {"time", 0}}));
      ASSERT_EQ(reply.header.value("ok", false), true) << reply.line;
      ASSERT_EQ(reply.header["w"], c.width);
      ASSERT_EQ(reply.header["h"], c.height);
      if (round > 0) continue;
      std::string expected = oracleFrame(c);
      ASSERT_EQ(reply.payload.size(), expected.size());
      EXPECT_LE(worstDifference(reply.payload.data(), reinterpret_cast<const std::uint8_t*>(expected.data()),
                                expected.size() / 4),
                c.tolerance);
    }
  }
  // The resampler writes into the sample reader's chunks the same way.
  std::string sound = makeFixture("mc_sound.m4a", lavfi("sine=frequency=440:sample_rate=44100:duration=1") +
                                                      " -ac 1 -c:a aac");
  HelperReply audio = helper.request(requestLine({{"op", "audio"}, {"path", sound}, {"output", dir / "out.wav"}}));
  EXPECT_EQ(audio.header.value("ok", false), true) << audio.line;
  // The writer's conversions read pooled BGRA buffers and decoded frames,
  // and the exporter feeds decoded frames and sound: each runs once here.
  auto pathOf = [&](const std::string& label) {
    return std::find_if(table.begin(), table.end(), [&](const Case& c) { return c.label == label; })->path;
  };
  const std::string rgba = pathOf("odd still with alpha"), palette = pathOf("palette still");
  const std::string odd = pathOf("4:2:2 odd"), wide = pathOf("H.264 1000 wide");
  const nlohmann::json encodes[] = {
      {{"op", "encode"}, {"output", dir / "drawn.mp4"}, {"codec", "h264"}, {"width", 34}, {"height", 18},
       {"frames", {rgba, palette}}},
      {{"op", "encode"}, {"output", dir / "alpha.mov"}, {"codec", "prores4444"}, {"width", 33}, {"height", 17},
       {"frames", {rgba, rgba}}},
      {{"op", "encode"}, {"output", dir / "direct.mov"}, {"codec", "prores422"}, {"width", 1000}, {"height", 16},
       {"source", wide}, {"sourceFrames", 2}, {"audio", sound}, {"audioCodec", "pcm"}},
      {{"op", "encode"}, {"output", dir / "scaled.mov"}, {"codec", "prores422"}, {"width", 37}, {"height", 9},
       {"source", odd}, {"sourceFrames", 2}},
      {{"op", "resolve-source"}, {"path", wide}, {"output", dir / "export.mov"}},
  };
  // HDR: 16-bit planar scratch, the tone map's two bands (the picture is
  // large enough to be split) and odd sizes, shown and drawn scaled.
  const std::string hdr = makeFixture(
      "mc_hlg_444p10_1001x67.mkv",
      lavfi(pattern(1001, 67)) +
          " -pix_fmt yuv444p10le -color_primaries bt2020 -color_trc arib-std-b67 -colorspace bt2020nc " + kFfv1);
  HelperReply hdrFrame = helper.request(requestLine({{"op", "frame"}, {"path", hdr}, {"time", 0}}));
  EXPECT_EQ(hdrFrame.header.value("ok", false), true) << hdrFrame.line;
  EXPECT_EQ(hdrFrame.payload.size(), 1001u * 67 * 4);
  // Turned HDR frames are tone-mapped in bands of rows, on two threads, and
  // turned in registers: a side that fills no whole group of rows or columns.
  const std::string hdrUpright = makeFixture(
      "mc_hlg_420p10_998x140.mp4",
      lavfi(pattern(998, 140)) + " -pix_fmt yuv420p10le -color_primaries bt2020 -color_trc arib-std-b67 "
                                "-colorspace bt2020nc " + kX264);
  const std::string hdrTurned = makeFixture("mc_hlg_rot90_998x140.mp4",
                                            "-i " + shellQuote(hdrUpright) + " -c copy -metadata:s:v:0 rotate=90");
  HelperReply turned = helper.request(requestLine({{"op", "frame"}, {"path", hdrTurned}, {"time", 0}}));
  EXPECT_EQ(turned.line, R"({"bytes":558880,"h":998,"ok":true,"w":140})");
  for (const nlohmann::json& request : encodes) {
    SCOPED_TRACE(request.dump());
    HelperReply reply = helper.request(requestLine(request));
    EXPECT_EQ(reply.header.value("ok", false), true) << reply.line;
  }
  HelperReply hdrEncode = helper.request(requestLine({{"op", "encode"}, {"output", dir / "hdr.mov"},
                                                      {"codec", "prores422"}, {"width", 499}, {"height", 31},
                                                      {"source", hdr}, {"sourceFrames", 1}}));
  EXPECT_EQ(hdrEncode.header.value("ok", false), true) << hdrEncode.line;
  EXPECT_EQ(helper.finish(), 0) << readFile(log);
  EXPECT_EQ(helper.errors(), "");
}

} // namespace
