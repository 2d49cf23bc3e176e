// "probe": through the built helper, on fixtures made by ffmpeg and checked
// against what ffprobe says of the same files.

#include <gtest/gtest.h>

#include <cmath>
#include <fstream>

#include "inspect/probe.h"
#include "support/fixtures.h"
#include "support/helper_process.h"

namespace {

// Sends probe requests to a helper process and compares single header fields or the whole reply
// line. For playable files the expected size, rate and duration are read from ffprobe while the
// test runs, so only the codec codes are written down here. Files without a usable video track
// must all give this one line, whatever the reason. Several paths usually share one helper, so a
// refused file must also leave the session able to answer the next request. The last test calls
// fourcc directly, without a helper.
const std::string kNoVideo = R"x({"bytes":0,"error":"message(\"No native video track\")","ok":false})x";

std::string probeLine(const std::string& path) { return requestLine({{"op", "probe"}, {"path", path}}); }

// One value of ffprobe's view of the first video stream.
std::string ffprobeValue(const std::string& path, const std::string& entry) {
  // These output options leave the bare value without section marks or its key; the line break
  // after it is stripped so that the text can be compared with "N/A" or parsed as a number.
  std::string value = runCommand("ffprobe -v error -select_streams v:0 -show_entries stream=" + entry +
                                 " -of default=nw=1:nk=1 " + shellQuote(path));
  while (!value.empty() && (value.back() == '\n' || value.back() == '\r')) value.pop_back();
  return value;
}

// Reads "30000/1001" as the quotient, about 29.97, and a text without a slash as a plain number.
double rational(const std::string& text) {
  auto slash = text.find('/');
  if (slash == std::string::npos) return std::stod(text);
  return std::stod(text.substr(0, slash)) / std::stod(text.substr(slash + 1));
}

// The codec text goes onto the command line as it is, right after -c:v, so callers append encoder
// options and even filters to it.
std::string clip(const std::string& name, const std::string& source, const std::string& codec) {
  return makeFixture(name, "-f lavfi -i " + source + " -c:v " + codec);
}

// Two seconds, 50 frames. Other fixtures are derived from it by stream copy or take their cover
// picture from it.
std::string plainClip() { return clip("probe-h264.mp4", "testsrc2=s=64x48:r=25:d=2", "libx264 -pix_fmt yuv420p"); }

// When rotated is set, the reply must give the stored width and height swapped.
struct ProbeCase {
  std::string path;
  std::string codec;
  bool rotated;
};

TEST(Probe, ReportsSizeRateDurationAndCodecAsFfprobeSeesThem) {
  const std::string base = plainClip();
  // The expected codes do not depend on the container: Matroska and WebM name codecs by their own
  // IDs, yet H.264 must still read avc1 and VP9 vp09. For ProRes the profile decides, with 2
  // giving apcn, 3 apch and 4 ap4h.
  const ProbeCase cases[] = {
      {base, "avc1", false},
      {makeFixture("probe-rot90.mp4", "-i " + shellQuote(base) + " -c copy -metadata:s:v:0 rotate=90"), "avc1", true},
      {makeFixture("probe-rot270.mov", "-i " + shellQuote(base) + " -c copy -metadata:s:v:0 rotate=270"), "avc1", true},
      {clip("probe-ntsc.mov", "testsrc2=s=64x48:r=30000/1001:d=1", "libx264 -pix_fmt yuv420p"), "avc1", false},
      {clip("probe-hevc.mp4", "testsrc2=s=64x48:r=25:d=1", "libx265 -x265-params log-level=none -tag:v hvc1"), "hvc1", false},
      {clip("probe-prores.mov", "testsrc2=s=64x48:r=24:d=1", "prores_ks -profile:v 2"), "apcn", false},
      {clip("probe-prores4444.mov", "testsrc2=s=64x48:r=24:d=1", "prores_ks -profile:v 4 -pix_fmt yuva444p10le"), "ap4h", false},
      {clip("probe-h264.mkv", "testsrc2=s=64x48:r=25:d=1", "libx264 -pix_fmt yuv420p"), "avc1", false},
      {clip("probe-prores.mkv", "testsrc2=s=64x48:r=25:d=1", "prores_ks -profile:v 3"), "apch", false},
      {clip("probe-vp9.webm", "testsrc2=s=64x48:r=25:d=1", "libvpx-vp9 -deadline realtime"), "vp09", false},
  };
  HelperProcess helper;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    HelperReply reply = helper.request(probeLine(c.path));
    ASSERT_EQ(reply.header["ok"], true) << reply.line;
    // A successful probe has exactly bytes, codec, duration, fps, h, ok and w.
    EXPECT_EQ(reply.header.size(), 7u);
    int width = std::stoi(ffprobeValue(c.path, "width"));
    int height = std::stoi(ffprobeValue(c.path, "height"));
    // A file stored as 64 × 48 and marked as turned by 90° or 270° is reported as 48 wide and 64
    // high.
    EXPECT_EQ(reply.header["w"], c.rotated ? height : width);
    EXPECT_EQ(reply.header["h"], c.rotated ? width : height);
    // The rate travels as a 32-bit float widened without rounding.
    EXPECT_EQ(reply.header["fps"].get<double>(), static_cast<double>(static_cast<float>(rational(ffprobeValue(c.path, "avg_frame_rate")))));
    std::string streamDuration = ffprobeValue(c.path, "duration");
    // Matroska and WebM streams may have no duration of their own; for those only the check for a
    // positive value remains.
    if (streamDuration != "N/A") {
      EXPECT_NEAR(reply.header["duration"].get<double>(), std::stod(streamDuration), 1e-6);
    }
    EXPECT_GT(reply.header["duration"].get<double>(), 0);
    EXPECT_EQ(reply.header["codec"], c.codec);
  }
  EXPECT_EQ(helper.finish(), 0);
  EXPECT_EQ(helper.errors(), "");
}

TEST(Probe, AppliesTheSampleAspectRatioToTheWidth) {
  std::string anamorphic = clip("probe-anamorphic.mov", "testsrc2=s=64x48:r=25:d=1", "libx264 -pix_fmt yuv420p -vf setsar=4/3");
  HelperProcess helper;
  HelperReply reply = helper.request(probeLine(anamorphic));
  // ffprobe writes the ratio as "4:3"; replacing the character at index 1 gives "4/3" for
  // rational, which works only while the first number has one digit.
  double sar = rational(ffprobeValue(anamorphic, "sample_aspect_ratio").replace(1, 1, "/"));
  EXPECT_EQ(reply.header["w"], static_cast<std::int64_t>(std::trunc(64 * sar))); // 85.33 truncated
  EXPECT_EQ(reply.header["h"], 48);
}

// The probe and frame replies of a 1920 by 1080 movie, byte for byte.
TEST(Probe, WritesTheReplyByteForByte) {
  std::string hd = makeFixture("probe-1080p.mov", "-f lavfi -i color=c=gray:s=1920x1080:r=25:d=2 -c:v libx264 -preset ultrafast -pix_fmt yuv420p");
  HelperProcess helper;
  EXPECT_EQ(helper.request(probeLine(hd)).line,
            R"x({"bytes":0,"codec":"avc1","duration":2,"fps":25,"h":1080,"ok":true,"w":1920})x");
  // The time equals the duration, past the start of the last frame at 1.96 s, and still gets a
  // full picture of 1920 × 1080 × 4 bytes.
  HelperReply frame = helper.request(requestLine({{"op", "frame"}, {"path", hd}, {"time", 2}}));
  EXPECT_EQ(frame.line, R"x({"bytes":8294400,"h":1080,"ok":true,"w":1920})x");
  EXPECT_EQ(frame.payload.size(), 8294400u);
  EXPECT_EQ(helper.finish(), 0);
  EXPECT_EQ(helper.rest(), "");
}

TEST(Probe, FindsNoVideoTrackInFilesWithoutOne) {
  TempDir dir;
  std::ofstream(dir / "notes.txt") << "not a movie\n";
  std::ofstream(dir / "empty.mov");
  // Cover art is stored as a video stream marked attached_pic, and such a stream must not count as
  // a video track.
  std::string cover = makeFixture("probe-cover.mp3", "-f lavfi -i sine=d=1 -i " + shellQuote(plainClip()) +
                                                         " -map 0:a -map 1:v:0 -frames:v 1 -c:a libmp3lame -c:v mjpeg -disposition:v attached_pic");
  std::string coverM4a = makeFixture("probe-cover.m4a", "-f lavfi -i sine=d=1 -i " + shellQuote(plainClip()) +
                                                            " -map 0:a -map 1:v:0 -frames:v 1 -c:a aac -c:v mjpeg -disposition:v attached_pic");
  const std::string paths[] = {
      makeFixture("probe-audio.m4a", "-f lavfi -i sine=d=1 -c:a aac"),
      cover,
      coverM4a,
      dir / "notes.txt",
      dir / "empty.mov",
      dir / "missing.mov",
      dir.path(),
      "",
  };
  HelperProcess helper;
  for (const auto& path : paths) EXPECT_EQ(helper.request(probeLine(path)).line, kNoVideo) << path;
  EXPECT_EQ(helper.finish(), 0);
  EXPECT_EQ(helper.errors(), "");
}

// A raw elementary stream has neither a track nor a container duration.
TEST(Probe, RefusesAMovieWithoutAnyDuration) {
  std::string raw = makeFixture("probe-raw.h264", "-i " + shellQuote(plainClip()) + " -c copy -f h264");
  HelperProcess helper;
  // The error differs from kNoVideo: the video is found here, and the missing duration is what
  // refuses it.
  EXPECT_EQ(helper.request(probeLine(raw)).line, R"x({"bytes":0,"error":"message(\"Invalid duration\")","ok":false})x");
}

// The helper opens exactly the file it is named: no protocols, no playlists
// or lists that name other files, no file-name patterns.
TEST(Probe, OpensNothingButTheNamedFile) {
  TempDir dir;
  std::string movie = dir / "real.mp4";
  std::ofstream(movie, std::ios::binary) << readFile(plainClip());
  ASSERT_TRUE(pathExists(movie));
  // The lists in this directory point at a movie that plays, so following one of them would give a
  // successful probe instead of kNoVideo.
  std::ofstream(dir / "list.m3u8") << "#EXTM3U\n#EXT-X-TARGETDURATION:2\n#EXTINF:2.0,\nreal.mp4\n#EXT-X-ENDLIST\n";
  std::ofstream(dir / "list.ffconcat") << "ffconcat version 1.0\nfile 'real.mp4'\n";
  std::ofstream(dir / "list.txt") << "ffconcat version 1.0\nfile '" << movie << "'\n";
  std::ofstream(dir / "clip.mpd") << "<?xml version=\"1.0\"?><MPD xmlns=\"urn:mpeg:dash:schema:mpd:2011\"><Period><AdaptationSet>"
                                     "<Representation id=\"1\" bandwidth=\"1\"><BaseURL>real.mp4</BaseURL></Representation>"
                                     "</AdaptationSet></Period></MPD>\n";
  // Bare names resolve against the helper's working directory. Even "file:real.mp4", which
  // FFmpeg's file protocol would lead to the readable movie, must be refused, since the text is
  // taken as a literal file name.
  const std::string paths[] = {
      "list.m3u8",
      "list.ffconcat",
      dir / "list.txt",
      "clip.mpd",
      "concat:real.mp4|real.mp4",
      "concat:" + movie,
      "file:real.mp4",
      "subfile:,start,0,end,0,:real.mp4",
      "pipe:0",
      "real%d.mp4",
  };
  HelperProcess helper(dir.path());
  // Without this check a wrong working directory would make the relative names below fail for the
  // wrong reason.
  ASSERT_EQ(helper.request(probeLine("real.mp4")).header["ok"], true); // the movie itself is readable
  for (const auto& path : paths) EXPECT_EQ(helper.request(probeLine(path)).line, kNoVideo) << path;
  EXPECT_EQ(helper.finish(), 0);
  EXPECT_EQ(helper.errors(), "");
}

TEST(Fourcc, WritesFourBytesMostSignificantFirst) {
  // Bytes up to 0x7F are kept, control characters and zeros included; a single byte from 0x80 up,
  // first or last, turns the whole result into "unknown". The zero case needs a counted string
  // because a literal would end at its first zero.
  const std::pair<std::uint32_t, std::string> cases[] = {
      {0x61766331, "avc1"},
      {0x68766331, "hvc1"},
      {0x6170636E, "apcn"},
      {0x61616320, "aac "},
      {0x00000000, std::string(4, '\0')},
      {0x0A7F0120, "\n\x7F\x01 "},
      {0x80766331, "unknown"},
      {0x617663FF, "unknown"},
  };
  for (const auto& [code, text] : cases) EXPECT_EQ(fourcc(code), text) << std::hex << code;
}

} // namespace
