// "encode" through the built helper: every codec and container, both modes,
// colours, alpha, frame times, sound cut to the video, and every refusal in
// the order the steps make them. Outputs are read back with ffprobe and by
// decoding them with the ffmpeg program.

#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <optional>

#include "encode/write_video.h"
#include "platform/writing/frame_rate.h"
#include "support/fixtures.h"
#include "support/helper_process.h"
#include "support/media_oracle.h"
#include "support/sound_checks.h"

namespace {

using nlohmann::json;

// Quoted as one word, because filter graphs hold parentheses, commas and backslashes that the
// shell would otherwise read.
std::string lavfi(const std::string& graph) { return "-f lavfi -i " + shellQuote(graph); }

// Writes the graph's first frame as a picture. Callers that need transparency must ask for rgba,
// as the default rgb24 has no alpha.
std::string picture(const std::string& name, const std::string& graph, const std::string& pixelFormat = "rgb24") {
  return makeFixture(name, lavfi(graph) + " -frames:v 1 -pix_fmt " + pixelFormat);
}

// Five distinct 64 × 48 frames.
std::vector<std::string> renderedFrames() {
  std::vector<std::string> frames;
  // select lets through the frame numbered i. The comma inside eq() is escaped because a bare one
  // would start the next filter in the graph.
  for (int i = 0; i < 5; ++i)
    frames.push_back(picture("enc_frame" + std::to_string(i) + ".png",
                             "testsrc2=s=64x48:r=25:d=1,select=eq(n\\," + std::to_string(i) + ")"));
  return frames;
}

// 50 frames at 25 fps, frame N a flat grey of luma 16 + 4N.
std::string greySource() {
  // Quantizer 0 keeps the luma exact, so a decoded level names its frame: 16 is frame 0 and 212 is
  // frame 49. The B-frames and the 12-frame key interval mean that reaching a given time takes
  // reordering and decoding from an earlier key frame.
  return makeFixture("grey_h264.mp4", "-f lavfi -i color=black:s=64x48:r=25:d=2 -vf \"geq=lum='16+4*N':cb=128:cr=128\""
                                      " -c:v libx264 -qp 0 -bf 3 -g 12 -pix_fmt yuv420p");
}

// The rate is 44.1 kHz on purpose: outputs are expected at 48 kHz, so this sound must be
// resampled.
std::string sound(const std::string& name, double seconds) {
  return makeFixture(name, lavfi("sine=frequency=440:sample_rate=44100:duration=" + std::to_string(seconds)) +
                               " -ac 2 -c:a aac");
}

json ffprobe(const std::string& path) {
  return json::parse(runCommand("ffprobe -v error -print_format json -show_streams -show_format " + shellQuote(path)));
}

// Returns the first stream of the type, or null when there is none. The pointer leads into probe,
// so the caller must keep that object alive while using it.
const json* streamOf(const json& probe, const std::string& type) {
  for (const json& stream : probe["streams"])
    if (stream["codec_type"] == type) return &stream;
  return nullptr;
}

// ffprobe prints durations and start times as strings but sizes as numbers; this reads both.
double number(const json& value) { return value.is_string() ? std::stod(value.get<std::string>()) : value.get<double>(); }

// dump() sorts the keys as the helper does, so the lines can be compared whole. The message must
// hold no slash: the helper writes it as \/ and dump() does not.
std::string failure(const std::string& message) {
  return json{{"ok", false}, {"bytes", 0}, {"error", "message(\"" + message + "\")"}}.dump();
}

// Adds the op and returns the raw reply line, for comparison with failure().
std::string replyLine(HelperProcess& helper, const json& request) {
  json line = request;
  line["op"] = "encode";
  return helper.request(requestLine(line)).line;
}

TEST(Encode, RefusesInTheOrderOfItsChecksLeavingNothingOnDisk) {
  TempDir dir;
  const std::vector<std::string> frames = renderedFrames();
  const std::string out = dir / "out.mov";
  const json one = {frames[0]};
  const json good = {{"output", out}, {"codec", "h264"}, {"width", 64}, {"height", 48}, {"frames", one}};
  auto with = [&](json changes) {
    json request = good;
    for (auto& [key, value] : changes.items()) {
      if (value.is_null()) request.erase(key);
      else request[key] = value;
    }
    return request;
  };
  const std::string geometry = "Invalid video geometry or empty frame list";
  const std::string silent = makeFixture("enc_silent.mp4", lavfi("testsrc2=s=64x48:r=25:d=0.2") + " -c:v libx264");
  struct Case {
    json request;
    std::string message;
  };
  const Case cases[] = {
      {with({{"output", nullptr}, {"codec", nullptr}}), "Missing output"},
      {with({{"codec", nullptr}}), "Missing codec"},
      {with({{"codec", 7}}), "Missing codec"},
      {with({{"width", 1920.5}}), geometry},
      {with({{"width", "64"}}), geometry},
      {with({{"width", 0}}), geometry},
      {with({{"height", -48}}), geometry},
      {with({{"fps", 0}}), geometry},
      {with({{"fps", -25}}), geometry},
      {with({{"frames", json::array()}}), geometry},
      {with({{"frames", nullptr}}), geometry},
      {with({{"frames", {frames[0], 5}}}), geometry},
      {with({{"source", greySource()}}), geometry}, // no sourceFrames; the frame list does not count
      {with({{"codec", "H264"}}), "No Apple encoder for H264"},
      {with({{"codec", "prores4444"}, {"output", dir / "out.mp4"}}), "ProRes requires MOV"},
      {with({{"codec", "prores422"}, {"output", dir / "out"}}), "ProRes requires MOV"},
      {with({{"width", 63}, {"height", 47}}), "Apple encoder cannot apply these settings"},
      {with({{"codec", "hevc"}, {"width", 63}}), "Apple encoder cannot apply these settings"},
      {with({{"bitrate", 1}}), "Apple encoder cannot apply these settings"},
      {with({{"bitrate", -5000000}}), "Apple encoder cannot apply these settings"},
      {with({{"width", 4000000000LL}, {"height", 4000000000LL}}), "Apple encoder cannot apply these settings"},
      // Beyond the largest picture of H.264's levels (8192 × 4352, in whole
      // macroblocks) and of HEVC's (35651584 luma samples, also 8192 × 4352).
      {with({{"width", 8192}, {"height", 4354}}), "Apple encoder cannot apply these settings"},
      {with({{"width", 8192}, {"height", 8192}, {"bitrate", 50000000}}), "Apple encoder cannot apply these settings"},
      {with({{"codec", "hevc"}, {"width", 8192}, {"height", 4354}}), "Apple encoder cannot apply these settings"},
      {with({{"codec", "hevc"}, {"width", 8192}, {"height", 8192}}), "Apple encoder cannot apply these settings"},
      {with({{"fps", 1e300}}), "Apple encoder cannot apply these settings"}, // the default bit rate does not fit
      {with({{"audio", silent}}), "Mux source has no audio"},
      {with({{"audio", sound("enc_sound2.m4a", 2)}, {"audioCodec", "pcm"}, {"output", dir / "out.mp4"}}),
       "PCM mux requires MOV"},
  };
  HelperProcess helper;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.request.dump());
    EXPECT_EQ(replyLine(helper, c.request), failure(c.message));
    EXPECT_TRUE(std::filesystem::is_empty(dir.path()));
  }
  // Something at the output is refused before the codec is looked at.
  for (const std::string& existing : {dir / "taken.mov", dir / "folder.mov"}) {
    if (existing == dir / "taken.mov") std::ofstream(existing) << "keep";
    else std::filesystem::create_directory(existing);
    EXPECT_EQ(replyLine(helper, with({{"output", existing}, {"codec", "x"}})), failure("Video output already exists"));
  }
  EXPECT_EQ(readFile(dir / "taken.mov"), "keep");
  EXPECT_EQ(helper.finish(), 0);
  EXPECT_EQ(helper.errors(), "");
}

TEST(Encode, DefaultBitRateFollowsTheFrameSizeAndWholeRate) {
  struct Case {
    std::int64_t width, height;
    double fps;
    std::optional<std::int64_t> expected;
  };
  // The expected rates equal width × height × whole fps ÷ 6: 1920 × 1080 × 30 ÷ 6 = 10368000, and
  // 29.97 counts as 29, giving 10022400. Small results rise to 200000. There is no value when the
  // numbers leave 64 bits: 4000000000 squared is 1.6 × 10^19, and 2^63 is one past the largest
  // signed value.
  const Case cases[] = {
      {1920, 1080, 30, 10368000},       {1920, 1080, 29.97, 10022400},
      {1280, 720, 25, 3840000},         {64, 64, 24, 200000},
      {1, 1, 0.5, 200000},              {4000000000LL, 4000000000LL, 30, std::nullopt},
      {1920, 1080, 1e300, std::nullopt}, {1920, 1080, 9223372036854775808.0, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.width) + "x" + std::to_string(c.height) + "@" + std::to_string(c.fps));
    EXPECT_EQ(defaultBitRate(c.width, c.height, c.fps), c.expected);
  }
}

// The first two fields go into the request; the last two are what ffprobe must report for the
// written stream.
struct CodecCase {
  std::string codec, extension, codecName, tag;
};

// The uppercase MOV shows that the extension's case does not matter to the container choice.
const CodecCase kCodecCases[] = {
    {"h264", "mov", "h264", "avc1"},      {"h264", "mp4", "h264", "avc1"},
    {"h264", "mkv", "h264", "avc1"}, // any other name: an MPEG-4 file
    {"hevc", "mp4", "hevc", "hvc1"},      {"hevc", "MOV", "hevc", "hvc1"},
    {"prores422", "mov", "prores", "apcn"}, {"prores4444", "mov", "prores", "ap4h"},
};

TEST(Encode, WritesEveryCodecInEveryContainerAtTheFrameTimes) {
  TempDir dir;
  const std::vector<std::string> frames = renderedFrames();
  HelperProcess helper;
  for (const CodecCase& c : kCodecCases) {
    SCOPED_TRACE(c.codec + "." + c.extension);
    // Codec and extension together make each name unique, which matters because an existing output
    // is refused.
    const std::string out = dir / (c.codec + "." + c.extension);
    HelperReply reply = helper.request(requestLine(
        {{"op", "encode"}, {"output", out}, {"codec", c.codec}, {"width", 64}, {"height", 48}, {"fps", 25},
         {"frames", frames}}));
    // The whole object is compared, so an extra or missing key fails too, not just a wrong value.
    EXPECT_EQ(reply.header, (json{{"ok", true}, {"bytes", 0}, {"frames", 5}, {"fps", 25}, {"audio", false},
                                  {"path", out}, {"codec", c.codec}}));
    json probe = ffprobe(out);
    const json* video = streamOf(probe, "video");
    ASSERT_NE(video, nullptr);
    EXPECT_EQ((*video)["codec_name"], c.codecName);
    EXPECT_EQ((*video)["codec_tag_string"], c.tag);
    EXPECT_EQ((*video)["width"], 64);
    EXPECT_EQ((*video)["height"], 48);
    EXPECT_EQ((*video)["color_primaries"], "bt709");
    EXPECT_EQ((*video)["color_transfer"], "bt709");
    EXPECT_EQ((*video)["color_space"], "bt709");
    EXPECT_EQ(streamOf(probe, "audio"), nullptr);
    // Five frames at 25 fps last 0.2 s, which includes the full duration of the last frame.
    EXPECT_NEAR(number(probe["format"]["duration"]), 0.2, 1e-6);
    EXPECT_NEAR(number((*video)["duration"]), 0.2, 1e-6);
    std::vector<double> times = ffprobeFrameTimes(out);
    ASSERT_EQ(times.size(), 5u);
    EXPECT_NEAR(times[3], 0.12, 1e-6); // 7200 ticks of 1/60000 s
    // The frames come back as they went in.
    RgbaFrames decoded = ffmpegFrames(out, 64, 48);
    // Checked before the loop below, which indexes the decoded frames by number.
    ASSERT_EQ(decoded.frames.size(), 5u);
    for (size_t i = 0; i < 5; ++i) {
      // The source picture is decoded by the same program to the same size and layout, so the two
      // buffers match byte for byte in position.
      RgbaFrames source = ffmpegFrames(frames[i], 64, 48);
      double total = 0;
      for (size_t b = 0; b < source.frames[0].size(); ++b)
        total += std::abs(int(std::uint8_t(source.frames[0][b])) - int(std::uint8_t(decoded.frames[i][b])));
      // The mean difference per byte over all four components. The codecs are lossy, so equality
      // is not expected; 12 out of 255 still tells the right picture from a wrong or badly
      // coloured one.
      EXPECT_LT(total / static_cast<double>(source.frames[0].size()), 12) << "frame " << i;
    }
  }
  EXPECT_EQ(helper.finish(), 0);
  EXPECT_EQ(helper.errors(), "");
}

// ffprobe's "num/den" as a fraction.
Rational fractionOf(const json& text) {
  // Expects a slash in the text: "30000/1001" splits into 30000 and 1001.
  const std::string s = text.get<std::string>();
  const size_t slash = s.find('/');
  return {std::stoi(s.substr(0, slash)), std::stoi(s.substr(slash + 1))};
}

bool sameFraction(Rational a, Rational b) {
  // Cross-multiplying makes unreduced fractions equal, so 50/2 matches 25/1. The products are
  // taken in 64 bits because two large int values could overflow 32.
  return std::int64_t{a.num} * b.den == std::int64_t{b.num} * a.den;
}

// At every rate, common or not, every frame lasts exactly as long: the file's
// nominal and average rates are the fraction the fps stands for, and the
// movie lasts the frame count over the rate.
TEST(Encode, GivesEveryFrameTheSameDurationAtAnyRate) {
  TempDir dir;
  const std::vector<std::string> frames = renderedFrames();
  // The familiar decimals stand for fractions over 1001, while 59.96 is exactly 1499/25. For
  // 7.2202139 the expected fraction comes from constantFrameRate itself, so that case checks that
  // the file follows the function, not which fraction it picks.
  const struct {
    double fps;
    Rational rate;
  } cases[] = {{23.976, {24000, 1001}}, {24, {24, 1}},     {25, {25, 1}},     {29.97, {30000, 1001}},
               {30, {30, 1}},           {50, {50, 1}},     {59.94, {60000, 1001}}, {59.96, {1499, 25}},
               {60, {60, 1}},           {7.2202139, constantFrameRate(7.2202139)}, {0.5, {1, 2}}};
  HelperProcess helper;
  int index = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.fps));
    // Even cases go to ProRes in MOV and odd ones to H.264 in MP4, so both writers meet several
    // rates. This must be read before index is advanced in the next statement.
    const bool mov = index % 2 == 0;
    const std::string out = dir / ("rate" + std::to_string(index++) + (mov ? ".mov" : ".mp4"));
    HelperReply reply = helper.request(requestLine({{"op", "encode"}, {"output", out}, {"codec", mov ? "prores422" : "h264"},
                                                    {"width", 64}, {"height", 48}, {"fps", c.fps}, {"frames", frames}}));
    ASSERT_EQ(reply.header["ok"], true) << reply.line;
    // The reply repeats the requested number, not the fraction used in the file.
    EXPECT_EQ(reply.header["fps"], c.fps);
    json probe = ffprobe(out);
    const json* video = streamOf(probe, "video");
    ASSERT_NE(video, nullptr);
    EXPECT_TRUE(sameFraction(fractionOf((*video)["avg_frame_rate"]), c.rate)) << (*video)["avg_frame_rate"];
    EXPECT_TRUE(sameFraction(fractionOf((*video)["r_frame_rate"]), c.rate)) << (*video)["r_frame_rate"];
    // The tolerance is relative because 5 / fps uses the rounded decimal: 5 ÷ 23.976 and 5 × 1001
    // ÷ 24000 differ by about one part in a million.
    EXPECT_NEAR(number((*video)["duration"]), 5 / c.fps, 5 / c.fps * 1e-5);
    const std::vector<std::string> durations = packetDurations(out, "v:0");
    ASSERT_EQ(durations.size(), 5u);
    // The durations are compared as text, so a difference of a single tick in one frame is not
    // hidden by a tolerance.
    for (const std::string& d : durations) EXPECT_EQ(d, durations[0]);
  }
  EXPECT_EQ(helper.finish(), 0);
  EXPECT_EQ(helper.errors(), "");
}

// The timing an H.264 stream's sequence parameter set states, as FFmpeg's
// header tracer reads it from the file.
struct StreamTiming {
  // -1 marks a field that the trace did not mention.
  long long unitsInTick = -1, timeScale = -1, fixedRate = -1;
};

StreamTiming h264Timing(const std::string& path) {
  // The stream is copied, not encoded again, so the headers are those in the file. The tracer
  // writes to ffmpeg's log on standard error, which 2>&1 brings into the returned text.
  const std::string trace = runCommand("ffmpeg -nostdin -v verbose -i " + shellQuote(path) +
                                       " -map 0:v:0 -c copy -bsf:v trace_headers -f null - 2>&1");
  // Each field's line ends in "= value"; the first sequence parameter set counts.
  auto field = [&](const std::string& name) {
    // The spaces around the name keep it from matching inside a longer field name.
    const size_t at = trace.find(" " + name + " ");
    if (at == std::string::npos) return -1LL;
    const size_t equals = trace.find("= ", at);
    // Skips the equals sign and its space; stoll then stops at the first character that is not a
    // digit.
    return std::stoll(trace.substr(equals + 2));
  };
  return {field("num_units_in_tick"), field("time_scale"), field("fixed_frame_rate_flag")};
}

// A constant-rate H.264 movie says so in its own stream, whichever mode and
// container: a fixed frame rate, and timing at the rate its track is written
// at (a tick is half a frame: H.264 counts fields).
TEST(Encode, StatesAConstantRateInsideTheH264Stream) {
  TempDir dir;
  const std::vector<std::string> frames = renderedFrames();
  const std::string source = greySource();
  // The source runs at 25 fps, so in source mode the cases at 23.976 and 59.94 show that the
  // stream states the requested rate and not the source's.
  const struct {
    double fps;
    Rational rate;
    std::string extension;
    bool sourceMode;
  } cases[] = {{23.976, {24000, 1001}, "mp4", false}, {23.976, {24000, 1001}, "mov", true},
               {25, {25, 1}, "mov", false},           {25, {25, 1}, "mp4", true},
               {59.94, {60000, 1001}, "mp4", true},   {59.94, {60000, 1001}, "mov", false}};
  HelperProcess helper;
  int index = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.fps) + " " + c.extension + (c.sourceMode ? " source" : " frames"));
    const std::string out = dir / ("cfr" + std::to_string(index++) + "." + c.extension);
    json request = {{"op", "encode"}, {"output", out}, {"codec", "h264"}, {"width", 64}, {"height", 48}, {"fps", c.fps}};
    if (c.sourceMode) {
      request["source"] = source;
      request["sourceFrames"] = 5;
    } else {
      request["frames"] = frames;
    }
    HelperReply reply = helper.request(requestLine(request));
    ASSERT_EQ(reply.header["ok"], true) << reply.line;
    const StreamTiming timing = h264Timing(out);
    EXPECT_EQ(timing.fixedRate, 1);
    EXPECT_EQ(timing.unitsInTick, c.rate.den);
    // At 25 fps this means 1 unit in a tick and a time scale of 50; at 23.976 it means 1001 and
    // 48000.
    EXPECT_EQ(timing.timeScale, 2LL * c.rate.num);
  }
  EXPECT_EQ(helper.finish(), 0);
  EXPECT_EQ(helper.errors(), "");
}

// The pixel at (x, y) of frame index of a decoded output.
std::array<int, 4> pixelOf(const RgbaFrames& frames, size_t index, int x, int y) {
  // Widened to int so that differences can be negative and failures print as numbers, not
  // characters.
  const std::uint8_t* p = frames.pixel(index, x, y);
  return {p[0], p[1], p[2], p[3]};
}

void expectNear(std::array<int, 4> actual, std::array<int, 4> expected, int tolerance) {
  for (int c = 0; c < 4; ++c) EXPECT_NEAR(actual[c], expected[c], tolerance) << "component " << c;
}

TEST(Encode, KeepsColoursAndAlphaOnlyWhereTheCodecHasIt) {
  TempDir dir;
  struct Colour {
    std::string name;
    std::array<int, 4> rgba;
  };
  // lime is used because the colour named green is only half as bright. These opaque pictures
  // become frames 0 to 4 of the movie; the two added below become 5 and 6.
  const Colour colours[] = {{"red", {255, 0, 0, 255}}, {"lime", {0, 255, 0, 255}}, {"blue", {0, 0, 255, 255}},
                            {"gray", {128, 128, 128, 255}}, {"white", {255, 255, 255, 255}}};
  std::vector<std::string> frames;
  for (const Colour& colour : colours)
    frames.push_back(picture("enc_" + colour.name + ".png", "color=c=" + colour.name + ":s=64x48,format=rgb24"));
  // Half-transparent red, then fully transparent: the frame before must not
  // show through the second.
  frames.push_back(picture("enc_half_red.png", "color=c=red@0.5:s=64x48,format=rgba", "rgba"));
  frames.push_back(picture("enc_clear.png", "color=c=black@0:s=64x48,format=rgba", "rgba"));
  // Half-transparent red over black has about half of 255 in red. When alpha is kept, the red
  // stays at 255 beside an alpha of 127, so the colour is not multiplied by the alpha.
  const std::array<int, 4> halfRedOnBlack = {128, 0, 0, 255}, halfRed = {255, 0, 0, 127}, clear = {0, 0, 0, 0};

  HelperProcess helper;
  for (std::string codec : {"h264", "prores422", "prores4444"}) {
    SCOPED_TRACE(codec);
    const std::string out = dir / (codec + ".mov");
    HelperReply reply = helper.request(requestLine({{"op", "encode"}, {"output", out}, {"codec", codec},
                                                    {"width", 64}, {"height", 48}, {"frames", frames}}));
    ASSERT_EQ(reply.header["ok"], true) << reply.line;
    RgbaFrames decoded = ffmpegFrames(out, 64, 48);
    ASSERT_EQ(decoded.frames.size(), frames.size());
    for (size_t i = 0; i < std::size(colours); ++i) {
      SCOPED_TRACE(colours[i].name);
      // The middle of a flat 64 × 48 picture, away from the edges.
      expectNear(pixelOf(decoded, i, 32, 24), colours[i].rgba, 3);
    }
    // H.264 and ProRes 422 have no alpha here, so transparent pictures must arrive flattened onto
    // opaque black.
    const bool keepsAlpha = codec == "prores4444";
    expectNear(pixelOf(decoded, 5, 32, 24), keepsAlpha ? halfRed : halfRedOnBlack, 3);
    expectNear(pixelOf(decoded, 6, 32, 24), keepsAlpha ? clear : std::array<int, 4>{0, 0, 0, 255}, 2);
  }
  EXPECT_EQ(helper.finish(), 0);
}

TEST(Encode, StretchesEachPictureOverTheWholeFrame) {
  TempDir dir;
  // 32 × 24: red on the left half, blue on the right; a 1 × 1 picture too.
  const std::string small = picture("enc_split.png", "color=c=red:s=32x24,drawbox=x=16:y=0:w=16:h=24:color=blue:t=fill");
  // Drawn at 2 × 2 and cropped to its first pixel.
  const std::string dot = picture("enc_dot.png", "color=c=lime:s=2x2,format=rgb24,crop=1:1:0:0");
  const std::string out = dir / "stretched.mov";
  HelperProcess helper;
  HelperReply reply = helper.request(requestLine({{"op", "encode"}, {"output", out}, {"codec", "prores422"},
                                                  {"width", 63}, {"height", 47}, {"frames", {small, dot}}}));
  ASSERT_EQ(reply.header["ok"], true) << reply.line;
  json probe = ffprobe(out);
  EXPECT_EQ((*streamOf(probe, "video"))["width"], 63); // ProRes holds odd sizes exactly
  RgbaFrames decoded = ffmpegFrames(out, 63, 47);
  ASSERT_EQ(decoded.frames.size(), 2u);
  // The top, middle and bottom rows. The colour border falls at column 31.5 of 63, so columns 28
  // and 34 leave a few pixels for the blur of scaling and shared colour samples.
  for (int y : {0, 23, 46}) {
    expectNear(pixelOf(decoded, 0, 0, y), {255, 0, 0, 255}, 4);
    expectNear(pixelOf(decoded, 0, 28, y), {255, 0, 0, 255}, 4);
    expectNear(pixelOf(decoded, 0, 34, y), {0, 0, 255, 255}, 4);
    expectNear(pixelOf(decoded, 0, 62, y), {0, 0, 255, 255}, 4);
    // A square picture fitted without stretching would be 47 wide and cover about columns 8 to 54,
    // leaving column 62 empty.
    expectNear(pixelOf(decoded, 1, 62, y), {0, 255, 0, 255}, 4);
  }
  EXPECT_EQ(helper.finish(), 0);
}

// The stored luma at the middle of every frame of a decoded output.
std::vector<int> lumaLevels(const std::string& path, int width, int height) {
  std::string all = runCommand("ffmpeg -nostdin -v error -i " + shellQuote(path) + " -f rawvideo -pix_fmt yuv420p -");
  std::vector<int> levels;
  // In yuv420p the two colour planes add half the luma size: 64 × 48 is 3072 luma bytes in a frame
  // of 4608. Width and height must be even for this to hold.
  const size_t lumaSize = size_t(width) * height, frameSize = lumaSize * 3 / 2;
  // Offset 1536 of a 64 × 48 frame is the start of row 24, as good as any other place in a flat
  // grey picture. An incomplete frame at the end is not counted.
  for (size_t at = 0; at + frameSize <= all.size(); at += frameSize) levels.push_back(std::uint8_t(all[at + lumaSize / 2]));
  return levels;
}

TEST(Encode, TakesSourceFramesAtTheirTimes) {
  TempDir dir;
  const std::string source = greySource();
  HelperProcess helper;
  // At 12.5 frames per second, frame i is the source's frame at i ÷ 12.5 s,
  // that is its frame 2i; a frame list beside the source is ignored.
  for (std::string codec : {"prores422", "h264"}) {
    SCOPED_TRACE(codec);
    const std::string out = dir / (codec + ".mov");
    HelperReply reply = helper.request(requestLine({{"op", "encode"}, {"output", out}, {"codec", codec},
                                                    {"width", 64}, {"height", 48}, {"fps", 12.5},
                                                    {"source", source}, {"sourceFrames", 10},
                                                    {"frames", renderedFrames()}}));
    // The ignored list holds five pictures, so a count of 10 shows that sourceFrames was used.
    ASSERT_EQ(reply.header["frames"], 10) << reply.line;
    std::vector<int> levels = lumaLevels(out, 64, 48);
    ASSERT_EQ(levels.size(), 10u);
    // Source frame 2i has luma 16 + 4 × 2i. Neighbouring source frames differ by 4, so a tolerance
    // of 2 still catches a choice that is one frame off.
    for (int i = 0; i < 10; ++i) EXPECT_NEAR(levels[size_t(i)], 16 + 8 * i, 2) << "frame " << i;
  }
  EXPECT_EQ(helper.finish(), 0);
  EXPECT_EQ(helper.errors(), "");
}

TEST(Encode, MuxesSoundCutToTheVideo) {
  TempDir dir;
  const std::string source = greySource(); // 2 seconds of pictures
  // One sound outlasts the 2 seconds of video and must be cut; the other ends early and must keep
  // its own length.
  const std::string longSound = sound("enc_sound10.m4a", 10), shortSound = sound("enc_sound1.m4a", 1);
  struct Case {
    std::string name, audio, audioCodec, extension;
    double audioSeconds; // how long the sound track lasts
    double tolerance;
  };
  // AAC is stored in frames of 1024 samples, about 21 ms at 48 kHz, so its length can miss the cut
  // by up to one of them.
  const double aacFrame = 1024.0 / 48000;
  // PCM can be cut at any sample, so its long cases allow no difference. The uppercase "PCM" is
  // expected to give AAC: the text is matched exactly.
  const Case cases[] = {
      {"long AAC", longSound, "", "mp4", 2, aacFrame},
      {"long AAC, any other codec text", longSound, "PCM", "mov", 2, aacFrame},
      {"long PCM", longSound, "pcm", "mov", 2, 0},
      {"short PCM", shortSound, "pcm", "mov", 1, 4.0 / 48000}, // resampled from 44.1 kHz
      {"short AAC", shortSound, "", "mov", 1, aacFrame},
      {"the source's own sound", makeFixture("enc_with_sound.mov", "-i " + shellQuote(source) + " " +
                                                 lavfi("sine=d=3:sample_rate=48000") + " -c:v copy -c:a aac"),
       "pcm", "mov", 2, 0},
  };
  HelperProcess helper;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The case names hold spaces and an apostrophe, so the commands that read this path need it
    // quoted.
    const std::string out = dir / (c.name + "." + c.extension);
    json request = {{"op", "encode"}, {"output", out}, {"codec", "h264"}, {"width", 64}, {"height", 48}, {"fps", 25},
                    {"source", source}, {"sourceFrames", 50}, {"audio", c.audio}};
    // An empty text stands for leaving the field out, which selects AAC.
    if (!c.audioCodec.empty()) request["audioCodec"] = c.audioCodec;
    HelperReply reply = helper.request(requestLine(request));
    ASSERT_EQ(reply.header["audio"], true) << reply.line;
    json probe = ffprobe(out);
    const json* audio = streamOf(probe, "audio");
    ASSERT_NE(audio, nullptr);
    EXPECT_EQ((*audio)["codec_name"], c.audioCodec == "pcm" ? "pcm_s16le" : "aac");
    EXPECT_EQ((*audio)["sample_rate"], "48000");
    EXPECT_EQ((*audio)["channels"], 2);
    // The samples an AAC encoder puts before the real sound must not shift the track's start.
    EXPECT_NEAR(number((*audio)["start_time"]), 0, 1e-9);
    EXPECT_NEAR(number((*audio)["duration"]), c.audioSeconds, c.tolerance + 1e-9);
    // The movie lasts 2 seconds even where its sound lasts 1.
    EXPECT_NEAR(number(probe["format"]["duration"]), 2, aacFrame);
    // Decoded, the sound holds exactly its stated length.
    std::string samples = runCommand("ffmpeg -nostdin -v error -i " + shellQuote(out) + " -f s16le -ac 2 -");
    // Two channels of 16 bits take 4 bytes per sample frame, so 2 seconds are 96000 frames in
    // 384000 bytes. The extra 0.5 is less than one frame, so PCM cut to length must match exactly.
    EXPECT_NEAR(static_cast<double>(samples.size()) / 4, c.audioSeconds * 48000, c.tolerance * 48000 + 0.5);
  }
  HelperReply none = helper.request(requestLine({{"op", "encode"}, {"output", dir / "none.mov"}, {"codec", "h264"},
                                                 {"width", 64}, {"height", 48}, {"source", source},
                                                 {"sourceFrames", 5}, {"audio", ""}}));
  // An empty audio path counts as no sound, not as a file that cannot be opened.
  EXPECT_EQ(none.header["audio"], false);
  EXPECT_EQ(streamOf(ffprobe(dir / "none.mov"), "audio"), nullptr);
  EXPECT_EQ(helper.finish(), 0);
  EXPECT_EQ(helper.errors(), "");
}

// A 4K encode of a movie's frames keeps the encoder's own pictures to what
// fits in 700 MB of the whole helper, and an 8K HEVC encode of rendered
// frames to 2.5 GB: the encoders' look-ahead and threads are sized by the
// picture. (Under the sanitizers memory is not comparable.)
TEST(Encode, Keeps4KAnd8KEncodesWithinTheirMemory) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  GTEST_SKIP() << "peak memory is not comparable under a sanitizer";
#endif
  TempDir dir;
  // Past the look-ahead and the B-frames: the peak is reached by then. A
  // phone's upright movie is stored turned, and drawn upright for the encoder.
  const std::string stored = lavfi("testsrc2=s=3840x2160:r=25:d=1.2") + " -c:v libx264 -preset ultrafast -pix_fmt yuv420p";
  const std::string eightK = "testsrc2=s=7680x4320:r=25:d=1";
  // One 8K frame: x265 has made its pictures by the end of the first, and a
  // second would wait on the first's encoding, which on two busy cores can
  // outlast the feed's 30-second stall limit.
  const json rendered8K = {picture("enc_8k_0.png", eightK)};
  const struct {
    std::string name;
    json request;
    std::int64_t limitMegabytes;
    std::size_t frames;
  } cases[] = {
      {"4K landscape",
       {{"codec", "h264"}, {"width", 3840}, {"height", 2160}, {"source", makeFixture("enc_4k.mp4", stored)},
        {"sourceFrames", 30}},
       700, 30},
      {"4K upright",
       {{"codec", "h264"}, {"width", 2160}, {"height", 3840},
        {"source", makeFixture("enc_4k_upright.mp4", stored + " -metadata:s:v:0 rotate=90")}, {"sourceFrames", 30}},
       700, 30},
      {"8K HEVC", {{"codec", "hevc"}, {"width", 7680}, {"height", 4320}, {"frames", rendered8K}}, 2560, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    HelperProcess helper;
    const std::string output = dir / (c.name + ".mp4");
    json request = c.request;
    request["op"] = "encode";
    request["output"] = output;
    request["fps"] = 25;
    HelperReply reply = helper.request(requestLine(request));
    ASSERT_EQ(reply.header["ok"], true) << reply.line;
    EXPECT_LT(helper.peakResidentBytes(), c.limitMegabytes << 20) << (helper.peakResidentBytes() >> 20) << " MB";
    EXPECT_EQ(packetDurations(output, "v:0").size(), c.frames);
    EXPECT_EQ(helper.finish(), 0);
    EXPECT_EQ(helper.errors(), "");
  }
}

TEST(Encode, LeavesThePartialFileOfAFailedEncodeAndRefusesTheRepeat) {
  TempDir dir;
  const std::vector<std::string> frames = renderedFrames();
  const std::string out = dir / "partial.mov";
  // The first picture can be read and the second does not exist, so the encode fails after the
  // output has been started.
  const json request = {{"op", "encode"}, {"output", out},  {"codec", "prores422"}, {"width", 64},
                        {"height", 48},   {"fps", 25},      {"frames", {frames[0], dir / "missing.png", frames[1]}}};
  HelperProcess helper;
  EXPECT_EQ(helper.request(requestLine(request)).line, failure("Cannot read rendered video frame"));
  EXPECT_TRUE(pathExists(out));
  EXPECT_GT(readFile(out).size(), 0u);
  // The file left by the failure now blocks the same request, so a host has to remove it or choose
  // another name before trying again. For the same reason the failures below use names of their
  // own.
  EXPECT_EQ(helper.request(requestLine(request)).line, failure("Video output already exists"));
  // A frame from a source that cannot be read: the frame source's own words.
  HelperReply missingSource = helper.request(requestLine({{"op", "encode"}, {"output", dir / "src.mov"},
                                                          {"codec", "h264"}, {"width", 64}, {"height", 48},
                                                          {"source", dir / "nothing.mov"}, {"sourceFrames", 3}}));
  // This text has no message( wrapper, since it is a platform error passed on unchanged. The path
  // is joined before the strings are added, as / binds tighter than +.
  EXPECT_EQ(missingSource.header["error"], "Cannot open " + dir / "nothing.mov" + ": No such file or directory");
  // Sound that breaks off halfway fails the encode instead of going silent.
  const std::string broken = dir / "broken.m4a";
  // Fifty frames at 12.5 fps ask for 4 seconds, the full length of this sound, so the cut to the
  // video cannot end before the damaged part.
  writeAlacFailingMidway(makeFixture("enc_alac.m4a", lavfi("sine=sample_rate=48000:duration=4") + " -ac 2 -c:a alac"),
                         broken);
  HelperReply brokenSound = helper.request(requestLine({{"op", "encode"}, {"output", dir / "sound.mov"},
                                                        {"codec", "h264"}, {"width", 64}, {"height", 48},
                                                        {"fps", 12.5}, {"source", greySource()},
                                                        {"sourceFrames", 50}, {"audio", broken}}));
  // Only the start of the text is compared; what follows the path is left open and may name the
  // decoder's reason.
  EXPECT_EQ(brokenSound.header["error"].get<std::string>().rfind("message(\"Cannot decode audio of " + broken, 0), 0u)
      << brokenSound.line;
  // Sound that the file declares and the demuxer never hands out fails too.
  const std::string empty = flacDeclaringSoundWithoutFrames();
  HelperReply noSound = helper.request(requestLine({{"op", "encode"}, {"output", dir / "nosound.mov"},
                                                    {"codec", "prores422"}, {"width", 64}, {"height", 48},
                                                    {"source", greySource()}, {"sourceFrames", 5}, {"audio", empty}}));
  EXPECT_EQ(noSound.header["error"], "message(\"Cannot decode audio of " + empty + ": no sound could be decoded\")");
  // None of these failures ends the helper or changes its exit status; they are reported in the
  // replies alone.
  EXPECT_EQ(helper.finish(), 0);
  EXPECT_EQ(helper.errors(), "");
}

} // namespace
