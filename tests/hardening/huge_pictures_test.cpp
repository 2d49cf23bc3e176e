// Files that declare pictures far too large to hold, in the picture header,
// the video stream or the container, or that a pixel aspect ratio or display
// matrix would blow up to such a size. Every operation answers with an error,
// probe included, and the helper's peak resident memory stays far below what
// one such picture would take.

#include <gtest/gtest.h>

#include <chrono>

#include "hardening/hostile_files.h"
#include "support/fixtures.h"
#include "support/heif_fixtures.h"
#include "support/helper_process.h"

namespace {

using nlohmann::json;

// Well above what the helper needs for small files, encoders included, and
// below any one refused picture: 16000 × 16000 in 8-bit 4:2:0 is 384 MB, as
// RGBA 1 GB. (Opening a stream that claims 16000 × 16000 still costs the
// H.264 decoder's per-macroblock tables, about 130 MB, before it looks at the
// picture size.) Under AddressSanitizer freed memory stays resident in its
// quarantine (up to 256 MB) and every block has red zones, so the sanitized
// build checks only that no refused picture is held as RGBA.
#if defined(__SANITIZE_ADDRESS__)
constexpr std::int64_t kPeakLimitBytes = std::int64_t{640} << 20;
#else
constexpr std::int64_t kPeakLimitBytes = std::int64_t{256} << 20;
#endif

const std::string kStill = "-f lavfi -i testsrc2=s=64x48:d=0.04 -frames:v 1";

std::string smallClip() {
  return makeFixture("huge_small.mp4", "-f lavfi -i testsrc2=s=64x48:r=25:d=0.2 -c:v libx264 -pix_fmt yuv420p");
}

// A short H.264 stream of 64 × 48 pictures whose parameter sets say 16000 ×
// 16000, in MP4. The ffmpeg program may not decode it to remux it, so its own
// decoders get a pixel limit too.
std::string h264Claiming16000() {
  const std::string raw = makeFixture("huge_source.h264", "-f lavfi -i testsrc2=s=64x48:r=25:d=0.2 -c:v libx264 "
                                                          "-pix_fmt yuv420p -bsf:v h264_mp4toannexb -f h264");
  const std::string rewritten = makeFixtureFile("huge_sps_16000.h264", [&] {
    return h264WithPictureSize(readFile(raw), 16000, 16000);
  });
  return makeFixture("huge_sps_16000.mp4", "-max_pixels 4096 -i " + shellQuote(rewritten) + " -c copy");
}

using Claim = std::string (*)(std::string, std::uint32_t, std::uint32_t);

// A still of the format whose header claims width × height.
std::string claimedStill(const std::string& extension, Claim claim, std::uint32_t width, std::uint32_t height) {
  return makeFixtureFile("huge_" + std::to_string(width) + "x" + std::to_string(height) + "." + extension, [&] {
    return claim(readFile(makeFixture("huge_source." + extension, kStill)), width, height);
  });
}

// A HEIC whose primary image claims width × height: a grid of two coded
// 64 × 64 tiles whose canvas says so while its size property says 128 × 64
// (libheif allocates the canvas the grid says before it decodes a tile), or
// one picture whose size property says so.
HevcPicture smallHevc() {
  makeFixture("huge_source_64.png", "-f lavfi -i testsrc2=s=64x64:d=0.04 -frames:v 1");
  return hevcPictureOf(readFile(makeHeifFixture("huge_source_64.heic", "huge_source_64.png", "-q 50")), 64, 64);
}

std::string heicGridClaiming(std::uint32_t width, std::uint32_t height) {
  return makeFixtureFile("huge_grid_" + std::to_string(width) + "x" + std::to_string(height) + ".heic", [&] {
    HevcPicture tile = smallHevc();
    return heicGrid({tile, tile}, 2, 1, width, height, {128, 64});
  });
}

std::string mjpegClaiming30000() {
  return makeFixtureFile("huge_mjpeg_30000.mkv", [] {
    const std::string mkv = makeFixture("huge_mjpeg.mkv", "-f lavfi -i testsrc2=s=256x256:d=0.04 -frames:v 1 -c:v mjpeg");
    return matroskaClaiming(jpegClaiming(readFile(mkv), 30000, 30000), 256, 256, 0, 0);
  });
}

// Few pixels (960000 × 32 is below the pixel limit), but stretched further
// than any scaler stretches.
std::string widePixels() {
  const std::string square =
      makeFixture("huge_square.mp4", "-f lavfi -i testsrc2=s=32x32:r=25:d=0.2 -c:v libx264 -pix_fmt yuv420p");
  return makeFixtureFile("huge_wide_30000.mp4", [&] { return mp4WithPixelAspect(readFile(square), 30000, 1); });
}

struct HugeFile {
  std::string name;
  std::string (*path)(); // makes the file unless it is there
};

const HugeFile kHugeFiles[] = {
    {"PNG 60000 x 60000", [] { return claimedStill("png", pngClaiming, 60000, 60000); }},
    {"PNG 16000 x 16000", [] { return claimedStill("png", pngClaiming, 16000, 16000); }},
    {"GIF 60000 x 60000", [] { return claimedStill("gif", gifClaiming, 60000, 60000); }},
    {"GIF 16000 x 16000", [] { return claimedStill("gif", gifClaiming, 16000, 16000); }},
    {"BMP 60000 x 60000", [] { return claimedStill("bmp", bmpClaiming, 60000, 60000); }},
    {"BMP 16000 x 16000", [] { return claimedStill("bmp", bmpClaiming, 16000, 16000); }},
    {"TIFF 60000 x 60000", [] { return claimedStill("tiff", tiffClaiming, 60000, 60000); }},
    {"TIFF 16000 x 16000", [] { return claimedStill("tiff", tiffClaiming, 16000, 16000); }},
    {"JPEG 16000 x 16000", [] { return claimedStill("jpg", jpegClaiming, 16000, 16000); }},
    {"WebP 16383 x 12000", [] { return claimedStill("webp", webpClaiming, 16383, 12000); }},
    {"HEIC grid 60000 x 60000", [] { return heicGridClaiming(60000, 60000); }},
    {"HEIC grid 16000 x 16000", [] { return heicGridClaiming(16000, 16000); }},
    {"HEIC grid 30000 x 30000 (below libheif's own side limit)", [] { return heicGridClaiming(30000, 30000); }},
    {"HEIC picture whose size property says 60000 x 60000", [] {
       return makeFixtureFile("huge_ispe_60000.heic", [] {
         HevcPicture claimed = smallHevc();
         claimed.width = claimed.height = 60000;
         return heicOf(claimed);
       });
     }},
    {"H.264 in MP4 whose stream says 16000 x 16000", h264Claiming16000},
    {"the same, its MP4 track saying 40000 x 40000", [] {
       return makeFixtureFile("huge_sps_16000_claims_40000.mp4",
                              [] { return mp4Claiming(readFile(h264Claiming16000()), 40000, 40000); });
     }},
    {"the same in Matroska, its track saying 40000 x 40000", [] {
       const std::string mkv =
           makeFixture("huge_sps_16000.mkv", "-max_pixels 4096 -i " + shellQuote(h264Claiming16000()) + " -c copy");
       return makeFixtureFile("huge_sps_16000_claims_40000.mkv",
                              [&] { return matroskaClaiming(readFile(mkv), 16000, 16000, 40000, 40000); });
     }},
    {"64 x 2048 H.264 with 1100:1 pixels, shown 70400 x 2048", [] {
       const std::string tall =
           makeFixture("huge_tall.mp4", "-f lavfi -i testsrc2=s=64x2048:r=25:d=0.2 -c:v libx264 -pix_fmt yuv420p");
       return makeFixtureFile("huge_wide_pixels.mp4", [&] { return mp4WithPixelAspect(readFile(tall), 1100, 1); });
     }},
    {"64 x 48 H.264 whose display matrix scales it to 16000 x 12000",
     [] { return makeTransformedFixture("huge_scaled_250.mp4", smallClip(), {250, 0, 0, 250}); }},
    {"Motion-JPEG whose frame says 30000 x 30000, in a Matroska track that states no size", mjpegClaiming30000},
    {"32 x 32 H.264 with 30000:1 pixels, shown 960000 x 32", widePixels},
};

std::vector<json> requestsFor(const std::string& path, const TempDir& outputs) {
  return {
      {{"op", "probe"}, {"path", path}},
      {{"op", "frame"}, {"path", path}, {"time", 0}},
      {{"op", "image"}, {"path", path}},
      {{"op", "audio"}, {"path", path}, {"output", outputs / "audio.wav"}},
      {{"op", "encode"}, {"frames", {path}}, {"width", 64}, {"height", 48}, {"codec", "h264"},
       {"output", outputs / "frames.mp4"}},
      {{"op", "encode"}, {"source", path}, {"sourceFrames", 2}, {"width", 64}, {"height", 48}, {"codec", "h264"},
       {"output", outputs / "source.mp4"}},
      {{"op", "resolve-source"}, {"path", path}, {"output", outputs / "export.mov"}},
      {{"op", "resolve-source"}, {"path", path}, {"output", outputs / "constant.mov"}, {"constantFrames", true}},
  };
}

TEST(HugePictures, AreRefusedWithoutTakingTheirMemory) {
  HelperProcess helper;
  helper.setReplyTimeout(std::chrono::seconds(60));
  for (const HugeFile& file : kHugeFiles) {
    SCOPED_TRACE(file.name);
    const std::string path = file.path();
    TempDir outputs;
    for (const json& request : requestsFor(path, outputs)) {
      SCOPED_TRACE(request.dump());
      HelperReply reply = helper.request(requestLine(request));
      EXPECT_EQ(reply.header["ok"], false) << reply.line;
      ASSERT_LT(helper.peakResidentBytes(), kPeakLimitBytes) << "first over the limit";
    }
  }
  // A request for a huge encode of a small movie is refused before anything is made.
  TempDir outputs;
  HelperReply reply = helper.request(requestLine({{"op", "encode"}, {"source", smallClip()}, {"sourceFrames", 2},
                                                  {"width", 60000}, {"height", 60000}, {"codec", "prores422"},
                                                  {"output", outputs / "huge.mov"}}));
  EXPECT_EQ(reply.header["ok"], false) << reply.line;
  EXPECT_FALSE(pathExists(outputs / "huge.mov"));
  EXPECT_LT(helper.peakResidentBytes(), kPeakLimitBytes);
  EXPECT_EQ(helper.finish(), 0);
  EXPECT_EQ(helper.errors(), "");
}

// A movie whose pictures cannot be decoded or drawn at the size it says:
// "probe" refuses it as "frame" does, rather than describe a picture that no
// frame will have (0 × 0 when the container states no size).
TEST(HugePictures, AreRefusedByProbeAsByFrame) {
  HelperProcess helper;
  for (const std::string& path : {mjpegClaiming30000(), widePixels()}) {
    SCOPED_TRACE(path);
    EXPECT_EQ(helper.request(requestLine({{"op", "probe"}, {"path", path}})).header["error"],
              "message(\"Unsupported video picture size\")");
    EXPECT_EQ(helper.request(requestLine({{"op", "frame"}, {"path", path}})).header["error"],
              "Cannot read a frame of " + path + ": the picture size is not supported");
  }
  EXPECT_EQ(helper.finish(), 0);
  EXPECT_EQ(helper.errors(), "");
}

} // namespace
