// "resolve-source" through the built helper, both paths, with the outputs
// read back by ffprobe; the frame-count arithmetic and the encode request of
// the constant-frame path directly.

#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <fstream>
#include <tuple>

#include "resolve/transcode_for_resolve.h"
#include "support/fixtures.h"
#include "support/helper_process.h"
#include "support/media_oracle.h"
#include "support/sound_checks.h"

namespace {

using nlohmann::json;

std::string lavfi(const std::string& graph) { return "-f lavfi -i " + shellQuote(graph); }

// Output that is not JSON makes json::parse throw, which fails the calling test.
json ffprobe(const std::string& path) {
  return json::parse(runCommand("ffprobe -v error -print_format json -show_streams -show_format " + shellQuote(path)));
}

// The matches are copied out, so the result stays valid when the probe passed in is a temporary,
// as in streamsOf(ffprobe(out), "audio").
std::vector<json> streamsOf(const json& probe, const std::string& type) {
  std::vector<json> found;
  for (const json& stream : probe["streams"])
    if (stream["codec_type"] == type) found.push_back(stream);
  return found;
}

// ffprobe prints durations as strings such as "3.000000" but sizes as numbers; both forms are
// accepted here.
double number(const json& value) { return value.is_string() ? std::stod(value.get<std::string>()) : value.get<double>(); }

// Gives the reply as text, for comparison with a whole reply line. The json type sorts its keys,
// so the order is bytes, error, ok whatever order they are listed in, and dump escapes the quotes
// inside message("...").
std::string failure(const std::string& message) {
  return json{{"ok", false}, {"bytes", 0}, {"error", "message(\"" + message + "\")"}}.dump();
}

// 3 seconds of 320 × 240 H.264 at 25 fps with AAC sound.
std::string h264WithSound() {
  return makeFixture("rs_h264_aac.mp4", lavfi("testsrc2=s=320x240:r=25:d=3") + " " +
                                            lavfi("sine=frequency=440:sample_rate=44100:duration=3") +
                                            " -c:v libx264 -pix_fmt yuv420p -c:a aac");
}

TEST(ResolveSource, CountsTheFramesOfAConstantRateCopy) {
  struct Case {
    double fps, duration;
    bool clock;
    std::optional<std::int64_t> frames;
  };
  // A part frame counts as a whole one unless it is tiny: 23.976 x 1 gives 24 and 30 x 2.00001 =
  // 60.0003 gives 61, but 30 x 2.0000000001 = 60.000000003 stays 60. Near zero, 0.000003 of a
  // frame still counts as one, while 0.0000003 leaves no frame and so no count.
  const Case cases[] = {
      {25, 4, true, 100},           {30, 2.0000000001, true, 60}, {23.976, 1, true, 24},
      // a probe's 32-bit rate times the duration of a 63-frame recording: 63.0000014
      {static_cast<double>(7.2202139f), 8.7255035, true, 63},
      {30, 2.00001, true, 61}, // a frame's tenth over a whole number is a frame more
      {30, 0.0000001, true, 1},     {30, 0.00000001, true, std::nullopt},
      {0, 4, false, std::nullopt},  {25, 0, false, std::nullopt}, {-25, 4, false, std::nullopt},
      {NAN, 4, false, std::nullopt}, {INFINITY, 4, false, std::nullopt},
      {1e300, 1e300, true, std::nullopt}, // beyond 2^63 frames
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.fps) + " x " + std::to_string(c.duration));
    // The two answers are checked apart because a usable clock does not guarantee a count: 1e300 x
    // 1e300 passes as a clock although its product overflows to infinity.
    EXPECT_EQ(isUsableClock(c.fps, c.duration), c.clock);
    EXPECT_EQ(constantFrameCount(c.fps, c.duration), c.frames);
  }
}

TEST(ResolveSource, BuildsTheEncodeRequestWithExactlyItsKeys) {
  Reply probed = successReply();
  probed["w"] = std::int64_t{1080};
  probed["h"] = std::int64_t{1920};
  probed["fps"] = 29.969999313354492;
  probed["duration"] = 2.5;
  const json silent = constantFrameRequest("/in/clip.mp4", "/out/clip.mov", probed, 29.969999313354492, 75, false);
  // Comparing whole objects makes an additional key fail as surely as a missing one. The probe's
  // duration, for instance, must not show up in the request.
  EXPECT_EQ(silent, (json{{"source", "/in/clip.mp4"}, {"output", "/out/clip.mov"}, {"codec", "prores422"},
                          {"width", 1080}, {"height", 1920}, {"fps", 29.969999313354492}, {"sourceFrames", 75}}));
  // Starting from the silent request pins down that sound adds these two keys and changes nothing
  // else.
  json withSound = silent;
  withSound["audio"] = "/in/clip.mp4";
  withSound["audioCodec"] = "pcm";
  EXPECT_EQ(constantFrameRequest("/in/clip.mp4", "/out/clip.mov", probed, 29.969999313354492, 75, true), withSound);
}

TEST(ResolveSource, BothPathsWriteProResAndPcmWithTheSourcesFramesAndSound) {
  TempDir dir;
  const std::string source = h264WithSound();
  // One helper process serves both requests, so the second also shows that the first left it able
  // to go on.
  HelperProcess helper;
  for (bool constantFrames : {false, true}) {
    SCOPED_TRACE(constantFrames ? "constant frames" : "export");
    const std::string out = dir / (constantFrames ? "constant.mov" : "export.mov");
    HelperReply reply = helper.request(requestLine(
        {{"op", "resolve-source"}, {"path", source}, {"output", out}, {"constantFrames", constantFrames}}));
    if (constantFrames) {
      // The whole header is compared. The constant-frame reply reports what was encoded, 3 s x 25
      // fps = 75 frames, while the export's reply names only the path.
      EXPECT_EQ(reply.header, (json{{"ok", true}, {"bytes", 0}, {"frames", 75}, {"fps", 25}, {"audio", true},
                                    {"path", out}, {"codec", "prores422"}}));
    } else {
      EXPECT_EQ(reply.header, (json{{"ok", true}, {"bytes", 0}, {"path", out}}));
    }
    json probe = ffprobe(out);
    std::vector<json> video = streamsOf(probe, "video"), audio = streamsOf(probe, "audio");
    ASSERT_EQ(video.size(), 1u);
    // apcn is the code of standard ProRes 422, as distinct from the apch of ProRes 422 HQ.
    EXPECT_EQ(video[0]["codec_tag_string"], "apcn");
    EXPECT_EQ(video[0]["pix_fmt"], "yuv422p10le");
    EXPECT_EQ(video[0]["width"], 320);
    EXPECT_EQ(video[0]["nb_frames"], "75");
    EXPECT_NEAR(number(video[0]["duration"]), 3, 1e-6);
    ASSERT_EQ(audio.size(), 1u);
    EXPECT_EQ(audio[0]["codec_name"], "pcm_s16le");
    // The export keeps the source's rate; the constant-frame path takes the encoder's 48 kHz stereo.
    EXPECT_EQ(audio[0]["sample_rate"], constantFrames ? "48000" : "44100");
    EXPECT_NEAR(number(audio[0]["duration"]), 3, 1e-3);
    EXPECT_NEAR(number(probe["format"]["duration"]), 3, 1e-3);
    // The pictures are the source's, frame for frame.
    RgbaFrames mine = ffmpegFrames(out, 320, 240), theirs = ffmpegFrames(source, 320, 240);
    ASSERT_EQ(mine.frames.size(), 75u);
    // The first, middle and last frames are enough to expose a picture dropped, repeated or
    // shifted along the way.
    for (size_t i : {size_t(0), size_t(37), size_t(74)}) {
      double total = 0;
      // The bytes are chars, which may be signed, so they go through std::uint8_t before
      // subtraction; otherwise 255 and 0 could appear to differ by 1. The mean difference may
      // reach almost 2 of 255 levels, which leaves room for the loss of re-encoding.
      for (size_t b = 0; b < mine.frames[i].size(); ++b)
        total += std::abs(int(std::uint8_t(mine.frames[i][b])) - int(std::uint8_t(theirs.frames[i][b])));
      EXPECT_LT(total / static_cast<double>(mine.frames[i].size()), 2) << "frame " << i;
    }
  }
  EXPECT_EQ(helper.finish(), 0);
  EXPECT_EQ(helper.errors(), "");
}

TEST(ResolveSource, KeepsFrameTimesRotationAndEveryTrackOnExport) {
  TempDir dir;
  // Frames at irregular times: 0.04 s apart for 20 frames, then 0.1 s apart.
  const std::string vfr = makeFixture(
      "rs_vfr.mp4", lavfi("testsrc2=s=160x120:r=25:d=2") +
                        " -vf \"setpts='if(lt(N,20),N*0.04,0.8+(N-20)*0.1)/TB'\" -fps_mode passthrough -c:v libx264"
                        " -pix_fmt yuv420p");
  const std::string upright = makeFixture("rs_upright.mp4", lavfi("testsrc2=s=160x120:r=25:d=1") +
                                                                " -c:v libx264 -pix_fmt yuv420p");
  // Copying the stream with a rotation tag changes only how the movie is to be shown: the stored
  // pictures remain 160 x 120.
  const std::string turned =
      makeFixture("rs_turned.mov", "-i " + shellQuote(upright) + " -c copy -metadata:s:v:0 rotate=90");
  // Without the explicit maps ffmpeg would pick a single sound stream. The tracks differ in rate,
  // channels and length, so mixing them up, merging them or dropping one shows in the checks
  // below.
  const std::string twoTracks = makeFixture(
      "rs_two_tracks.mov", lavfi("testsrc2=s=160x120:r=25:d=2") + " " + lavfi("sine=f=440:d=2:sample_rate=48000") +
                               " " + lavfi("sine=f=660:d=1.5:sample_rate=32000") +
                               " -map 0 -map 1 -map 2 -c:v libx264 -pix_fmt yuv420p -c:a aac -ac:a:1 2");
  HelperProcess helper;
  // The request leaves constantFrames out, which selects the export path. The lambda returns a
  // value, so it has to use EXPECT_EQ: the ASSERT macros work only in functions returning void.
  auto exportTo = [&](const std::string& source, const std::string& name) {
    const std::string out = dir / name;
    HelperReply reply = helper.request(requestLine({{"op", "resolve-source"}, {"path", source}, {"output", out}}));
    EXPECT_EQ(reply.header["ok"], true) << reply.line;
    return out;
  };

  const std::string vfrOut = exportTo(vfr, "vfr.mov");
  std::vector<double> sourceTimes = ffprobeFrameTimes(vfr), outTimes = ffprobeFrameTimes(vfrOut);
  // The sizes have to match before the loop indexes both lists; a mismatch ends the test here.
  ASSERT_EQ(outTimes.size(), sourceTimes.size());
  for (size_t i = 0; i < outTimes.size(); ++i) EXPECT_NEAR(outTimes[i], sourceTimes[i], 1e-3) << "frame " << i;

  // Re-encoded at a constant rate, the same clip's frames come evenly spaced.
  const std::string constantOut = dir / "vfr-constant.mov";
  HelperReply constant = helper.request(requestLine(
      {{"op", "resolve-source"}, {"path", vfr}, {"output", constantOut}, {"constantFrames", true}}));
  ASSERT_EQ(constant.header["ok"], true) << constant.line;
  std::vector<double> even = ffprobeFrameTimes(constantOut);
  // The spacing is checked against the rate the helper reports, so the reply and the written file
  // have to agree with each other on both rate and frame count.
  const double fps = constant.header["fps"];
  ASSERT_EQ(even.size(), static_cast<size_t>(constant.header["frames"].get<int>()));
  for (size_t i = 0; i < even.size(); ++i) EXPECT_NEAR(even[i], static_cast<double>(i) / fps, 1e-4);

  const std::string turnedOut = exportTo(turned, "turned.mov");
  json turnedProbe = ffprobe(turnedOut);
  const json video = streamsOf(turnedProbe, "video").at(0);
  EXPECT_EQ(video["width"], 160); // stored upright, shown turned
  // Either sign of the quarter turn is accepted, since the sign depends on the direction in which
  // the angle is measured.
  EXPECT_EQ(std::abs(video["side_data_list"][0]["rotation"].get<int>()), 90);
  // The helper's own probe reports the size as shown, so the stored 160 x 120 comes back as 120 x
  // 160.
  HelperReply probed = helper.request(requestLine({{"op", "probe"}, {"path", turnedOut}}));
  EXPECT_EQ(probed.header["w"], 120);
  EXPECT_EQ(probed.header["h"], 160);

  // Each track has to keep its own rate, channel count and length: the 1.5 s track is neither
  // padded to the 2 s of the other nor resampled to 48 kHz.
  std::vector<json> tracks = streamsOf(ffprobe(exportTo(twoTracks, "two.mov")), "audio");
  ASSERT_EQ(tracks.size(), 2u);
  EXPECT_EQ(tracks[0]["sample_rate"], "48000");
  EXPECT_EQ(tracks[0]["channels"], 1);
  EXPECT_NEAR(number(tracks[0]["duration"]), 2, 1e-3);
  EXPECT_EQ(tracks[1]["sample_rate"], "32000");
  EXPECT_EQ(tracks[1]["channels"], 2);
  EXPECT_NEAR(number(tracks[1]["duration"]), 1.5, 1e-3);
  for (const json& track : tracks) EXPECT_EQ(track["codec_name"], "pcm_s16le");
  EXPECT_EQ(helper.finish(), 0);
  EXPECT_EQ(helper.errors(), "");
}

// The export ends the video with its last frame, lasting as long as it did in
// the source, and each sound track where its sound ends, even where the sound
// runs on past the pictures; in containers that state no track duration the
// last frame lasts as its packet says.
TEST(ResolveSource, EndsEachExportedTrackWhereItEndsInTheSource) {
  TempDir dir;
  // The sound outlasts the 3 s of pictures by 1.3 s, so an export that ended both tracks at the
  // same time would fail one of the checks on this source.
  const std::string longSound =
      makeFixture("rs_long_sound.mp4", lavfi("testsrc2=s=160x120:r=25:d=3") + " " +
                                           lavfi("sine=d=4.3:sample_rate=48000") + " -c:v libx264 -c:a aac");
  // Matroska states no track duration. (FLAC, which has no priming to shift
  // the pictures by, so that they start at 0 as the QuickTime file's do.)
  const std::string matroska =
      makeFixture("rs_long_sound_flac.mkv", lavfi("testsrc2=s=160x120:r=25:d=3") + " " +
                                                lavfi("sine=d=4.3:sample_rate=48000") + " -c:v libx264 -c:a flac");
  HelperProcess helper;
  for (const std::string& source : {longSound, matroska}) {
    SCOPED_TRACE(source);
    const std::string out = dir / (source == longSound ? "mp4.mov" : "mkv.mov");
    HelperReply reply = helper.request(requestLine({{"op", "resolve-source"}, {"path", source}, {"output", out}}));
    ASSERT_EQ(reply.header["ok"], true) << reply.line;
    json probe = ffprobe(out);
    const json video = streamsOf(probe, "video").at(0);
    EXPECT_NEAR(number(video["duration"]), 3, 1e-3);
    // A last frame stretched to the end of the sound would give 75 frames in 4.3 s, an average of
    // about 17.4 fps in place of 25.
    EXPECT_EQ(video["avg_frame_rate"], "25/1");
    EXPECT_EQ(video["r_frame_rate"], "25/1");
    const std::vector<std::string> durations = packetDurations(out, "v:0");
    ASSERT_EQ(durations.size(), 75u);
    // The durations are compared as the text ffprobe prints, with no tolerance, and the last frame
    // is among them.
    for (const std::string& d : durations) EXPECT_EQ(d, durations[0]);
    if (source == longSound) {
      EXPECT_NEAR(number(streamsOf(probe, "audio").at(0)["duration"]), 4.3, 1e-3);
      EXPECT_NEAR(number(probe["format"]["duration"]), 4.3, 1e-3);
    }
  }
  EXPECT_EQ(helper.finish(), 0);
  EXPECT_EQ(helper.errors(), "");
}

// A video that starts after its sound (2/24 s, a time no whole number of
// milliseconds makes) keeps its start to the tick of its clock on export,
// whether re-encoded or copied, and keeps every frame.
TEST(ResolveSource, KeepsALateVideoStartToTheTick) {
  TempDir dir;
  // The filter moves the pictures 2/24 = 0.08333... s later while the sound stays at 0. With
  // passthrough, ffmpeg does not fill the opening with duplicates, which would hide the late
  // start.
  const std::string late = lavfi("testsrc2=s=160x120:r=24:d=1") + " " + lavfi("sine=d=1:sample_rate=48000") +
                           " -filter_complex \"[0]setpts=PTS+2/24/TB[v]\" -map \"[v]\" -map 1 -fps_mode passthrough";
  // Both fixtures must hold the start exactly or the comparison would mean nothing. A movie clock
  // of 24000 ticks per second makes 2/24 s a whole 2000 ticks, where 1000 ticks per second would
  // give 83.33.
  const struct {
    std::string name, source;
  } cases[] = {
      // A fragmented MP4 states the start exactly in its fragments' times.
      {"re-encoded", makeFixture("rs_late_video.mp4", late + " -c:v libx264 -pix_fmt yuv420p -c:a aac"
                                                             " -movflags frag_keyframe+empty_moov+default_base_moof")},
      {"copied", makeFixture("rs_late_prores.mov", late + " -c:v prores_ks -c:a pcm_s16le -movie_timescale 24000")},
  };
  // The first frame's time as an exact fraction of a second, the stream's
  // clock, and the number of frames decoded.
  auto videoStart = [](const std::string& path) {
    const json video = json::parse(runCommand("ffprobe -v error -count_frames -select_streams v:0 -print_format json "
                                              "-show_entries stream=start_pts,time_base,nb_read_frames " +
                                              shellQuote(path)))["streams"][0];
    const std::string base = video["time_base"];
    // The time base is text such as 1/24000. Its numerator goes into the start and its denominator
    // is returned as the clock, so a start_pts of 2000 becomes 2000 over 24000 with no
    // floating-point rounding.
    const long long num = std::stoll(base.substr(0, base.find('/'))), den = std::stoll(base.substr(base.find('/') + 1));
    return std::make_tuple(video["start_pts"].get<long long>() * num, den, video["nb_read_frames"].get<std::string>());
  };
  HelperProcess helper;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto [sourceTicks, sourceClock, sourceFrames] = videoStart(c.source);
    // This is ticks / clock = 2 / 24 multiplied out: 2000 x 24 = 24000 x 2 = 48000.
    ASSERT_EQ(sourceTicks * 24, sourceClock * 2); // the fixture starts where it should
    const std::string out = dir / (c.name + ".mov");
    HelperReply reply = helper.request(requestLine({{"op", "resolve-source"}, {"path", c.source}, {"output", out}}));
    ASSERT_EQ(reply.header["ok"], true) << reply.line;
    const auto [ticks, clock, frames] = videoStart(out);
    // Multiplying crosswise compares the two fractions in whole numbers even when the files use
    // different clocks: 1024/12288 and 2000/24000 both give 24576000.
    EXPECT_EQ(ticks * sourceClock, sourceTicks * clock) << ticks << "/" << clock;
    EXPECT_EQ(frames, sourceFrames);
    // The sound must still begin at 0. Moving both tracks together would keep the video's own
    // start wrong by the same amount, and this check separates the two.
    EXPECT_EQ(streamsOf(ffprobe(out), "audio").at(0)["start_pts"], 0);
  }
  EXPECT_EQ(helper.finish(), 0);
  EXPECT_EQ(helper.errors(), "");
}

// The constant-frame path counts the frames a probe's 32-bit rate implies,
// without one too many where the product lands a hair above a whole number,
// and writes a rate that is not a common one with every frame equally long.
TEST(ResolveSource, CountsAndTimesConstantFramesExactly) {
  TempDir dir;
  // 63 frames whose 32-bit rate times the duration is 63.0000020.
  const std::string screen =
      makeFixture("rs_screen_63.mp4", lavfi("testsrc2=s=64x48:r=10000000/1383018") +
                                          " -frames:v 63 -c:v libx264 -pix_fmt yuv420p -video_track_timescale 10000000");
  const std::string phone = makeFixture("rs_5996.mp4", lavfi("testsrc2=s=64x48:r=1499/25:d=1") +
                                                           " -c:v libx264 -pix_fmt yuv420p");
  HelperProcess helper;
  const std::string screenOut = dir / "screen.mov";
  HelperReply reply = helper.request(
      requestLine({{"op", "resolve-source"}, {"path", screen}, {"output", screenOut}, {"constantFrames", true}}));
  // Simply rounding 63.0000020 up would give 64. The packets are counted as well, so the number
  // reported and the number written have to agree.
  EXPECT_EQ(reply.header["frames"], 63) << reply.line;
  EXPECT_EQ(packetDurations(screenOut, "v:0").size(), 63u);

  const std::string phoneOut = dir / "phone.mov";
  reply = helper.request(
      requestLine({{"op", "resolve-source"}, {"path", phone}, {"output", phoneOut}, {"constantFrames", true}}));
  ASSERT_EQ(reply.header["ok"], true) << reply.line;
  const json video = streamsOf(ffprobe(phoneOut), "video").at(0);
  // A frame here lasts 25/1499 s. On a track clock that does not divide evenly, such as 600 ticks
  // per second, that is 10.0067 ticks, and now and then a frame would come out a tick longer than
  // the rest.
  EXPECT_EQ(video["avg_frame_rate"], "1499/25");
  EXPECT_EQ(video["r_frame_rate"], "1499/25");
  const std::vector<std::string> durations = packetDurations(phoneOut, "v:0");
  // One second at 59.96 fps starts 60 frames, numbers 0 to 59, the last of them only partly inside
  // that second.
  ASSERT_EQ(durations.size(), 60u);
  for (const std::string& d : durations) EXPECT_EQ(d, durations[0]);
  EXPECT_EQ(helper.finish(), 0);
  EXPECT_EQ(helper.errors(), "");
}

// On both paths, sound after a gap in the source's times stays at its time:
// the gap becomes silence of its length in the written track.
TEST(ResolveSource, KeepsSoundAfterAGapAtItsTimeOnBothPaths) {
  TempDir dir;
  HelperProcess helper;
  for (bool constantFrames : {false, true}) {
    SCOPED_TRACE(constantFrames ? "constant frames" : "export");
    const std::string out = dir / (constantFrames ? "constant.mov" : "export.mov");
    HelperReply reply = helper.request(requestLine(
        {{"op", "resolve-source"}, {"path", soundGapMovie()}, {"output", out}, {"constantFrames", constantFrames}}));
    ASSERT_EQ(reply.header["ok"], true) << reply.line;
    // The list must hold exactly one stretch. If the gap were closed up, the later sound would
    // move forward and no silence would be found; silence added elsewhere would appear as a second
    // stretch.
    EXPECT_EQ(silentStretches(out), (std::vector<Stretch>{{kSoundGapStart, kSoundGapEnd}}));
  }
  EXPECT_EQ(helper.finish(), 0);
  EXPECT_EQ(helper.errors(), "");
}

TEST(ResolveSource, CopiesProResWithPcmAndHandlesSilentSources) {
  TempDir dir;
  const std::string prores = makeFixture("rs_prores_pcm.mov", lavfi("testsrc2=s=160x120:r=24:d=1") + " " +
                                                                  lavfi("sine=d=1:sample_rate=48000") +
                                                                  " -c:v prores_ks -profile:v 3 -c:a pcm_s24le");
  const std::string silent = makeFixture("rs_silent.mp4", lavfi("testsrc2=s=160x120:r=25:d=1") + " -c:v libx264");
  HelperProcess helper;
  const std::string copied = dir / "copied.mov";
  ASSERT_EQ(helper.request(requestLine({{"op", "resolve-source"}, {"path", prores}, {"output", copied}})).header["ok"],
            true);
  // Hashes the stream's stored bytes without decoding them. The hash runs over the packets joined
  // together, so sound divided into packets differently still matches as long as its bytes do.
  auto packets = [](const std::string& path, const std::string& stream) {
    return runCommand("ffmpeg -nostdin -v error -i " + shellQuote(path) + " -map 0:" + stream + " -c copy -f md5 -");
  };
  EXPECT_EQ(packets(copied, "v"), packets(prores, "v")); // not re-encoded: the same ProRes HQ frames
  EXPECT_EQ(packets(copied, "a"), packets(prores, "a"));
  EXPECT_EQ(streamsOf(ffprobe(copied), "video").at(0)["codec_tag_string"], "apch");

  for (bool constantFrames : {false, true}) {
    const std::string out = dir / (constantFrames ? "silent-constant.mov" : "silent.mov");
    HelperReply reply = helper.request(requestLine(
        {{"op", "resolve-source"}, {"path", silent}, {"output", out}, {"constantFrames", constantFrames}}));
    ASSERT_EQ(reply.header["ok"], true) << reply.line;
    // Only the constant-frame reply carries an audio key, so it is looked up on that path alone;
    // the file itself is checked on both.
    if (constantFrames) {
      EXPECT_EQ(reply.header["audio"], false);
    }
    EXPECT_TRUE(streamsOf(ffprobe(out), "audio").empty());
  }
  EXPECT_EQ(helper.finish(), 0);
}

TEST(ResolveSource, RefusesWhatItCannotPrepare) {
  TempDir dir;
  const std::string source = h264WithSound();
  const std::string soundOnly =
      makeFixture("rs_sound_only.m4a", lavfi("sine=d=1:sample_rate=48000") + " -c:a aac");
  // The stream is a temporary and closes at once, so the text is already in the file when the
  // helper looks at it.
  std::ofstream(dir / "taken.mov") << "keep";
  std::filesystem::create_directory(dir / "folder.mov");
  struct Case {
    std::string path, output;
    bool constantFrames;
    std::string expected;
  };
  // An output path counts as taken whether a file or a folder is there, and that check comes even
  // before the source is looked at. A source without pictures gets a different message on each
  // path.
  const Case cases[] = {
      {source, dir / "taken.mov", false, failure("Transcode output already exists")},
      {source, dir / "taken.mov", true, failure("Transcode output already exists")},
      {source, dir / "folder.mov", false, failure("Transcode output already exists")},
      {source, dir / "folder.mov", true, failure("Transcode output already exists")},
      {dir / "missing.mov", dir / "taken.mov", false, failure("Transcode output already exists")}, // checked first
      {source, dir / "out.mp4", true, failure("ProRes requires MOV")},
      {soundOnly, dir / "a.mov", false, failure("Apple cannot prepare this source for Resolve")},
      {soundOnly, dir / "b.mov", true, failure("No native video track")},
      {dir / "missing.mov", dir / "c.mov", false, failure("Apple cannot prepare this source for Resolve")},
  };
  HelperProcess helper;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path + " -> " + c.output + (c.constantFrames ? " constant" : ""));
    // The raw line is compared, so the order of its keys and its escaping count as well as its
    // values.
    EXPECT_EQ(helper.request(requestLine({{"op", "resolve-source"}, {"path", c.path}, {"output", c.output},
                                          {"constantFrames", c.constantFrames}}))
                  .line,
              c.expected);
  }
  EXPECT_EQ(readFile(dir / "taken.mov"), "keep");
  // A refused request must leave nothing at its output path, not even an empty file.
  for (const char* name : {"out.mp4", "a.mov", "b.mov", "c.mov"}) EXPECT_FALSE(pathExists(dir / name)) << name;
  EXPECT_EQ(helper.finish(), 0);
  EXPECT_EQ(helper.errors(), "");
}

} // namespace
