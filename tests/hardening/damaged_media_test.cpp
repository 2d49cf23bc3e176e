// Every kind of file the helper is handed, cut short at many lengths and with
// bytes flipped, sent through every operation, one helper process per kind.
// Whatever the damage, each request gets exactly one well-formed reply, the
// damaged file stays as it was, and the helper ends with status 0 and nothing
// on standard error. The whole file goes through the same requests first, so
// that a table that reaches no decoder cannot pass unnoticed.

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <fstream>

#include "hardening/hostile_files.h"
#include "support/fixtures.h"
#include "support/heif_fixtures.h"
#include "support/helper_process.h"
#include "support/reply_checks.h"

namespace {

using nlohmann::json;

enum class Role { movie, still, sound };

struct Kind {
  std::string id; // the test's name
  std::string fixture, ffmpegArguments;
  Role role;
  bool hasSound;
  // When given, the fixture is heif-enc's output with these arguments, from
  // the PNG that ffmpegArguments make.
  std::string heifEncArguments{};
  // When given, the fixture is this command line's output ({png}: the PNG
  // that ffmpegArguments make; {out}: the fixture).
  std::string toolCommand{};
};

// For test names and failure messages.
void PrintTo(const Kind& kind, std::ostream* out) { *out << kind.fixture; }

const std::string kVideo = "-f lavfi -i testsrc2=s=64x48:r=25:d=1";
const std::string kSound = "-f lavfi -i sine=frequency=440:sample_rate=44100:duration=1";
const std::string kStill = "-f lavfi -i testsrc2=s=64x48:d=0.04 -frames:v 1";

// A drawing with shapes, a gradient, a filter and text, for the SVG and PDF
// kinds (shell-quoted).
constexpr const char* kDrawing =
    "'<svg xmlns=\"http://www.w3.org/2000/svg\" width=\"64\" height=\"48\"><defs><linearGradient id=\"g\">"
    "<stop offset=\"0\" stop-color=\"red\"/><stop offset=\"1\" stop-color=\"blue\" stop-opacity=\"0.5\"/>"
    "</linearGradient><filter id=\"b\"><feGaussianBlur stdDeviation=\"2\"/></filter></defs>"
    "<rect x=\"4\" y=\"4\" width=\"40\" height=\"30\" fill=\"url(#g)\"/>"
    "<circle cx=\"40\" cy=\"24\" r=\"12\" fill=\"green\" filter=\"url(#b)\"/>"
    "<text x=\"6\" y=\"44\" font-size=\"10\">Aa</text></svg>'";

const Kind kKinds[] = {
    {"Mp4H264Aac", "hard_h264_aac.mp4", kVideo + " " + kSound + " -c:v libx264 -pix_fmt yuv420p -c:a aac", Role::movie, true},
    {"MovH264Aac", "hard_h264_aac.mov", kVideo + " " + kSound + " -c:v libx264 -pix_fmt yuv420p -c:a aac", Role::movie, true},
    {"Mp4Hevc", "hard_hevc.mp4", kVideo + " -c:v libx265 -x265-params log-level=none -tag:v hvc1 -pix_fmt yuv420p",
     Role::movie, false},
    {"MovProRes", "hard_prores.mov", kVideo + " " + kSound + " -c:v prores_ks -c:a pcm_s16le", Role::movie, true},
    {"MkvH264Opus", "hard_h264_opus.mkv", kVideo + " " + kSound + " -c:v libx264 -pix_fmt yuv420p -c:a libopus",
     Role::movie, true},
    // With alpha, so that the libvpx decoder is the one that meets the damage.
    {"WebmVp9Alpha", "hard_vp9_alpha.webm",
     kVideo + " " + kSound + " -vf format=yuva420p -c:v libvpx-vp9 -deadline realtime -pix_fmt yuva420p -c:a libopus",
     Role::movie, true},
    {"MpegTs", "hard_h264_aac.ts", kVideo + " " + kSound + " -c:v libx264 -pix_fmt yuv420p -c:a aac", Role::movie, true},
    {"Png", "hard_still.png", kStill, Role::still, false},
    {"Jpeg", "hard_still.jpg", kStill, Role::still, false},
    {"Gif", "hard_still.gif", kStill, Role::still, false},
    {"Webp", "hard_still.webp", kStill, Role::still, false},
    {"Tiff", "hard_still.tiff", kStill, Role::still, false},
    {"Heic", "hard_still.heic", kStill, Role::still, false, "-q 80"},
    {"Avif", "hard_still.avif", kStill, Role::still, false, "-q 80"},
    // Alpha comes as a second coded picture, 10 bits through the deep path.
    {"HeicAlphaTenBit", "hard_still_alpha10.heic", kStill + " -vf \"format=gbrap16le,geq=r='r(X,Y)':g='g(X,Y)':b='b(X,Y)':a='X*1000'\" -pix_fmt rgba64be",
     Role::still, false, "-q 80 -b 10"},
    {"JpegXl", "hard_still.jxl", kStill, Role::still, false, "", "cjxl --quiet -d 1 {png} {out} 2>/dev/null"},
    {"Svg", "hard_still.svg", kStill, Role::still, false, "", "printf '%s' " + std::string(kDrawing) + " > {out}"},
    {"Pdf", "hard_still.pdf", kStill, Role::still, false, "",
     "printf '%s' " + std::string(kDrawing) + " | rsvg-convert -f pdf -o {out}"},
    {"Mp3", "hard_sound.mp3", kSound + " -c:a libmp3lame", Role::sound, true},
    {"Wav", "hard_sound.wav", kSound, Role::sound, true},
    {"Flac", "hard_sound.flac", kSound, Role::sound, true},
    {"OggOpus", "hard_sound.opus", kSound + " -c:a libopus", Role::sound, true},
};

struct Damaged {
  std::string name, bytes;
};

// The file cut to lengths from nothing through the first headers to all but
// its last byte, then with 1 to 64 bytes flipped in its first kilobyte (where
// most formats keep their headers), its last kilobyte (MP4's index when it
// comes last, MP3's tag, Ogg's last page) and anywhere.
std::vector<Damaged> damagedCopies(const std::string& whole) {
  struct Cut {
    const char* name;
    double fraction;
    std::int64_t bytes; // added to fraction × size
  };
  const Cut cuts[] = {{"empty", 0, 0},      {"4 bytes", 0, 4},  {"16 bytes", 0, 16}, {"64 bytes", 0, 64},
                      {"512 bytes", 0, 512}, {"10%", 0.1, 0},    {"50%", 0.5, 0},     {"90%", 0.9, 0},
                      {"all but one byte", 1, -1}};
  const auto size = static_cast<std::int64_t>(whole.size());
  std::vector<Damaged> copies;
  for (const Cut& cut : cuts) {
    const auto length = static_cast<std::int64_t>(cut.fraction * static_cast<double>(size)) + cut.bytes;
    if (length < size) copies.push_back({cut.name, whole.substr(0, static_cast<std::size_t>(length))});
  }
  const std::size_t kilobyte = std::min<std::size_t>(1024, whole.size());
  const struct {
    const char* name;
    std::size_t from, to;
  } regions[] = {{"head", 0, kilobyte}, {"tail", whole.size() - kilobyte, whole.size()}, {"anywhere", 0, whole.size()}};
  std::uint64_t seed = 1;
  for (int count : {1, 4, 16, 64})
    for (const auto& region : regions)
      copies.push_back({std::to_string(count) + " flipped " + region.name + " (seed " + std::to_string(seed) + ")",
                        withFlippedBytes(whole, seed++, region.from, region.to, count)});
  return copies;
}

struct Ask {
  json request;
  bool okWhenWhole; // what the undamaged file must get
};

// Every operation on path, with fresh outputs named after tag. Movies are
// encoded in source mode (with their own sound), stills as a frame list, and
// sounds muxed beside a good frame.
std::vector<Ask> asksFor(const Kind& kind, const std::string& path, const std::string& outputs) {
  const bool movie = kind.role == Role::movie;
  json encode = {{"op", "encode"}, {"width", 32}, {"height", 24}, {"fps", 25}, {"codec", "h264"},
                 {"output", outputs + "-encode.mp4"}};
  if (movie) {
    encode["source"] = path;
    encode["sourceFrames"] = 3;
  } else {
    encode["frames"] = kind.role == Role::still ? json{path, path} : json{makeFixture("hard_frame.png", kStill)};
  }
  if (kind.hasSound) encode["audio"] = path;
  return {
      {{{"op", "probe"}, {"path", path}}, movie},
      {{{"op", "frame"}, {"path", path}, {"time", 0.5}}, movie},
      {{{"op", "frame"}, {"path", path}, {"time", 0}}, movie}, // back again: a seek
      {{{"op", "frame"}, {"path", path}, {"time", 1e9}}, movie},
      {{{"op", "image"}, {"path", path}}, kind.role == Role::still},
      {{{"op", "audio"}, {"path", path}, {"output", outputs + "-audio.wav"}}, kind.hasSound},
      {encode, true},
      {{{"op", "resolve-source"}, {"path", path}, {"output", outputs + "-export.mov"}}, movie},
      {{{"op", "resolve-source"}, {"path", path}, {"output", outputs + "-constant.mov"}, {"constantFrames", true}},
       movie},
  };
}

void writeFile(const std::string& path, const std::string& bytes) { std::ofstream(path, std::ios::binary) << bytes; }

std::string fixtureOf(const Kind& kind) {
  if (!kind.toolCommand.empty()) {
    std::string command = kind.toolCommand;
    if (const auto at = command.find("{png}"); at != std::string::npos)
      command.replace(at, 5, shellQuote(makeFixture(kind.fixture + ".png", kind.ffmpegArguments)));
    return makeToolFixture(kind.fixture, command);
  }
  if (kind.heifEncArguments.empty()) return makeFixture(kind.fixture, kind.ffmpegArguments);
  const std::string png = kind.fixture + ".png";
  makeFixture(png, kind.ffmpegArguments);
  return makeHeifFixture(kind.fixture, png, kind.heifEncArguments);
}

class DamagedMedia : public ::testing::TestWithParam<Kind> {};

TEST_P(DamagedMedia, EveryRequestGetsOneWellFormedReply) {
  const Kind& kind = GetParam();
  const std::string whole = readFile(fixtureOf(kind));
  ASSERT_FALSE(whole.empty());
  const std::string extension = kind.fixture.substr(kind.fixture.rfind('.')); // it chooses the audio route
  TempDir dir;
  HelperProcess helper;
  helper.setReplyTimeout(std::chrono::seconds(60));

  std::vector<Damaged> files = damagedCopies(whole);
  files.insert(files.begin(), Damaged{"whole", whole});
  for (std::size_t i = 0; i < files.size(); ++i) {
    const Damaged& file = files[i];
    SCOPED_TRACE(kind.fixture + ", " + file.name);
    // A path of its own for each copy: the frame sources kept by path come
    // and go as in an editor's session.
    const std::string path = dir / ("copy" + std::to_string(i) + extension);
    writeFile(path, file.bytes);
    for (const Ask& ask : asksFor(kind, path, dir / ("out" + std::to_string(i)))) {
      SCOPED_TRACE(ask.request.dump());
      HelperReply reply = helper.request(requestLine(ask.request));
      expectWellFormed(reply);
      if (i == 0 && ask.okWhenWhole) {
        EXPECT_EQ(reply.header["ok"], true) << reply.line;
      }
    }
    EXPECT_TRUE(readFile(path) == file.bytes) << "the helper changed its source";
  }
  EXPECT_EQ(helper.finish(), 0);
  EXPECT_EQ(helper.errors(), "");
  EXPECT_EQ(helper.rest(), "") << "bytes beyond the last reply";
}

INSTANTIATE_TEST_SUITE_P(AllKinds, DamagedMedia, ::testing::ValuesIn(kKinds),
                         [](const ::testing::TestParamInfo<Kind>& row) { return row.param.id; });

} // namespace
