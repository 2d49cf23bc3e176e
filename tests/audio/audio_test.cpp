// "audio" through the built helper: both routes on fixtures made by ffmpeg,
// the written files checked by reading them and with ffprobe, and every
// failure the operation reports, in the order the steps test them.

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <filesystem>
#include <fstream>

#include "audio/wave_header.h"
#include "channel/failure.h"
#include "support/fixtures.h"
#include "support/helper_process.h"
#include "support/sound_checks.h"

namespace fs = std::filesystem;

namespace {

std::string lavfi(const std::string& graph) { return "-f lavfi -i " + shellQuote(graph); }

std::string sineFixture(const std::string& name, int rate, const std::string& codecArguments) {
  return makeFixture(name, lavfi("sine=frequency=440:sample_rate=" + std::to_string(rate) + ":duration=2") + " " +
                               codecArguments);
}

std::string monoWav() { return sineFixture("audio-mono-44k.wav", 44100, "-ac 1 -c:a pcm_s16le"); }
std::string stereoWav() {
  return makeFixture("audio-stereo-48k.wav",
                     lavfi("aevalsrc=0.5*sin(2*PI*440*t)|0.25*sin(2*PI*660*t):s=48000:d=2") + " -c:a pcm_s16le");
}
std::string aacM4a() { return sineFixture("audio-aac.m4a", 44100, "-ac 2 -c:a aac"); }
std::string movieWithSound() {
  return makeFixture("audio-movie.mp4", lavfi("testsrc=size=64x48:rate=10:duration=2") + " " +
                                            lavfi("sine=frequency=330:sample_rate=48000:duration=2") +
                                            " -c:v libx264 -pix_fmt yuv420p -c:a aac -shortest");
}
std::string vorbisOgg() { return sineFixture("audio-vorbis.OGG", 44100, "-ac 2 -c:a libvorbis"); }
std::string opusFile() { return sineFixture("audio-opus.opus", 48000, "-ac 2 -c:a libopus"); }
std::string flacOga() { return sineFixture("audio-flac.oga", 44100, "-ac 1 -c:a flac"); }
std::string silentMovie() {
  return makeFixture("audio-silent.mp4", lavfi("testsrc=size=64x48:rate=10:duration=1") + " -c:v libx264 -pix_fmt yuv420p");
}
// 48 kHz stereo, so that the helper's output can be compared sample for
// sample with ffmpeg's; tagged as players meet MP3s in the wild (ID3v2 tag,
// cover picture).
std::string taggedMp3() {
  return makeFixture("audio-tagged.mp3", lavfi("sine=frequency=440:sample_rate=48000:duration=2") + " " +
                                             lavfi("testsrc=size=64x64:duration=1") +
                                             " -map 0 -map 1 -frames:v 1 -ac 2 -c:a libmp3lame -c:v png"
                                             " -disposition:v attached_pic -id3v2_version 3");
}
std::string emptyWav() {
  return makeFixture("audio-empty.wav", lavfi("sine=sample_rate=48000") + " -t 0 -ac 2 -c:a pcm_s16le");
}
std::string alacM4a() { return sineFixture("audio-alac.m4a", 48000, "-ac 2 -c:a alac -t 4"); }

enum class Mp3Damage { header, body };

// Writes a copy of an MP3 at target, and returns target, with the audio
// packets that hits(index, count) picks damaged so that the decoder rejects
// each as invalid data: the 4-byte frame header zeroed ("header missing"), or
// everything after it set to 0xFF (side information no frame can have:
// "big_values too big").
std::string writeDamagedMp3(const std::string& source, const std::string& target, Mp3Damage damage,
                            bool (*hits)(size_t index, size_t count)) {
  std::string bytes = readFile(source);
  std::vector<PacketPlace> packets = packetPlaces(source, "a:0");
  for (size_t i = 0; i < packets.size(); ++i) {
    if (!hits(i, packets.size())) continue;
    const PacketPlace& p = packets[i];
    if (damage == Mp3Damage::header) bytes.replace(p.pos, 4, 4, '\0');
    else bytes.replace(p.pos + 4, p.size - 4, p.size - 4, '\xFF');
  }
  std::ofstream(target, std::ios::binary) << bytes;
  return target;
}

struct WaveFile {
  std::string header; // everything before the samples
  std::uint16_t formatTag = 0, channels = 0, bitsPerSample = 0;
  std::uint32_t sampleRate = 0, riffSize = 0, dataSize = 0;
  std::string data;
};

std::uint32_t le32(const std::string& bytes, size_t at) {
  std::uint32_t value = 0;
  for (int i = 3; i >= 0; --i) value = value << 8 | static_cast<unsigned char>(bytes[at + static_cast<size_t>(i)]);
  return value;
}
std::uint16_t le16(const std::string& bytes, size_t at) {
  return static_cast<std::uint16_t>(static_cast<unsigned char>(bytes[at]) | static_cast<unsigned char>(bytes[at + 1]) << 8);
}

// Walks the RIFF chunks; the samples are everything after the data chunk's header.
WaveFile readWave(const std::string& path) {
  std::string bytes = readFile(path);
  WaveFile wave;
  if (bytes.size() < 12 || bytes.compare(0, 4, "RIFF") != 0 || bytes.compare(8, 4, "WAVE") != 0) return wave;
  wave.riffSize = le32(bytes, 4);
  for (size_t at = 12; at + 8 <= bytes.size();) {
    std::string tag = bytes.substr(at, 4);
    std::uint32_t size = le32(bytes, at + 4);
    if (tag == "fmt ") {
      wave.formatTag = le16(bytes, at + 8);
      wave.channels = le16(bytes, at + 10);
      wave.sampleRate = le32(bytes, at + 12);
      wave.bitsPerSample = le16(bytes, at + 22);
    }
    if (tag == "data") {
      wave.dataSize = size;
      wave.header = bytes.substr(0, at + 8);
      wave.data = bytes.substr(at + 8);
      break;
    }
    at += 8 + size + (size & 1);
  }
  return wave;
}

// Root mean square of one channel, 1 = full scale.
double channelLevel(const WaveFile& wave, int channel) {
  const size_t bytesPerSample = wave.bitsPerSample / 8;
  const size_t channels = wave.channels;
  const size_t frames = wave.data.size() / (channels * bytesPerSample);
  double sum = 0;
  for (size_t i = 0; i < frames; ++i) {
    const char* at = wave.data.data() + (channels * i + static_cast<size_t>(channel)) * bytesPerSample;
    double value;
    if (wave.formatTag == 3) {
      float sample;
      std::memcpy(&sample, at, 4);
      value = sample;
    } else {
      std::int16_t sample;
      std::memcpy(&sample, at, 2);
      value = sample / 32768.0;
    }
    sum += value * value;
  }
  return frames ? std::sqrt(sum / static_cast<double>(frames)) : 0;
}

double probeNumber(const std::string& path, const std::string& entry) {
  std::string out = runCommand("ffprobe -v error -select_streams a:0 -show_entries " + entry +
                               " -of default=nw=1:nk=1 " + shellQuote(path));
  return std::atof(out.c_str());
}

std::string probeText(const std::string& path, const std::string& entry) {
  std::string out = runCommand("ffprobe -v error -select_streams a:0 -show_entries " + entry +
                               " -of default=nw=1:nk=1 " + shellQuote(path));
  while (!out.empty() && (out.back() == '\n' || out.back() == '\r')) out.pop_back();
  return out;
}

std::string asString(const Bytes& bytes) { return std::string(bytes.begin(), bytes.end()); }

std::string audioRequest(const std::string& path, const std::string& output) {
  return requestLine({{"op", "audio"}, {"path", path}, {"output", output}});
}

std::string errorOf(const HelperReply& reply) {
  return reply.header.value("ok", true) ? std::string("(success)") : reply.header.value("error", std::string());
}

// Both routes, every fixture: the reply, the file's format and length, and a
// real signal in it.
TEST(Audio, WritesEverySourceAtFullLengthOnItsRoute) {
  const struct {
    std::string name;
    std::string source;
    bool converted; // through the converter: 32-bit float
  } cases[] = {
      {"mono WAVE 44.1 kHz", monoWav(), false},
      {"stereo WAVE 48 kHz", stereoWav(), false},
      {"AAC in M4A", aacM4a(), false},
      {"movie with sound", movieWithSound(), false},
      {"Vorbis .OGG", vorbisOgg(), true},
      {"Opus", opusFile(), true},
      {"FLAC in .oga", flacOga(), true},
  };
  // Every fixture holds 2 seconds of sound. (A container's own duration is no
  // oracle here: Ogg Opus counts its decoder delay in, for example.)
  constexpr double kSourceFrames = 2 * 48000;
  TempDir dir;
  HelperProcess helper(dir.path());
  int index = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string output = dir / ("out" + std::to_string(index++) + ".wav");
    HelperReply reply = helper.request(audioRequest(c.source, output));
    ASSERT_EQ(reply.header.value("ok", false), true) << reply.line;
    ASSERT_TRUE(reply.header["frames"].is_number_integer()) << reply.line;
    const auto frames = reply.header["frames"].get<std::int64_t>();
    EXPECT_EQ(reply.header, nlohmann::json({{"ok", true}, {"bytes", 0}, {"rate", 48000}, {"channels", 2},
                                            {"frames", frames}, {"path", output}}));

    EXPECT_NEAR(static_cast<double>(frames), kSourceFrames, 2);

    WaveFile wave = readWave(output);
    EXPECT_EQ(wave.channels, 2);
    EXPECT_EQ(wave.sampleRate, 48000u);
    EXPECT_EQ(wave.data.size(), wave.dataSize);
    if (c.converted) {
      EXPECT_EQ(wave.formatTag, 3);
      EXPECT_EQ(wave.bitsPerSample, 32);
      EXPECT_EQ(static_cast<std::int64_t>(wave.dataSize / 8), frames);
      EXPECT_EQ(probeText(output, "stream=codec_name"), "pcm_f32le");
    } else {
      EXPECT_EQ(wave.header, asString(waveHeader(wave.dataSize)));
      EXPECT_EQ(static_cast<std::int64_t>(wave.dataSize / 4), frames);
      EXPECT_EQ(probeText(output, "stream=codec_name"), "pcm_s16le");
    }
    EXPECT_EQ(probeNumber(output, "stream=duration_ts"), static_cast<double>(frames));
    EXPECT_GT(channelLevel(wave, 0), 0.05);
    EXPECT_GT(channelLevel(wave, 1), 0.05);
  }
  EXPECT_EQ(helper.finish(), 0);
  EXPECT_EQ(helper.errors(), "");
}

// No resampling and no channel change: the samples come out exactly as stored.
TEST(Audio, KeepsStereo48kSamplesBitExact) {
  TempDir dir;
  HelperProcess helper;
  HelperReply reply = helper.request(audioRequest(stereoWav(), dir / "out.wav"));
  ASSERT_EQ(reply.header.value("ok", false), true) << reply.line;
  EXPECT_EQ(reply.header["frames"], 96000);
  WaveFile source = readWave(stereoWav());
  WaveFile written = readWave(dir / "out.wav");
  EXPECT_TRUE(source.data == written.data);
  EXPECT_EQ(helper.finish(), 0);
}

// A mono source lands in both channels, sample for sample, at the level it was
// recorded (not 3 dB down), on both routes.
TEST(Audio, CopiesMonoToBothChannelsAtFullLevel) {
  TempDir dir;
  HelperProcess helper;
  const std::string sources[] = {monoWav(), flacOga()};
  const double sourceLevel = channelLevel(readWave(monoWav()), 0);
  for (size_t i = 0; i < std::size(sources); ++i) {
    SCOPED_TRACE(sources[i]);
    const std::string output = dir / ("mono" + std::to_string(i) + ".wav");
    HelperReply reply = helper.request(audioRequest(sources[i], output));
    ASSERT_EQ(reply.header.value("ok", false), true) << reply.line;
    WaveFile wave = readWave(output);
    const size_t sampleBytes = wave.bitsPerSample / 8;
    ASSERT_GT(wave.data.size(), 0u);
    size_t unequal = 0;
    for (size_t at = 0; at + 2 * sampleBytes <= wave.data.size(); at += 2 * sampleBytes)
      unequal += wave.data.compare(at, sampleBytes, wave.data, at + sampleBytes, sampleBytes) != 0;
    EXPECT_EQ(unequal, 0u);
    EXPECT_NEAR(channelLevel(wave, 0), sourceLevel, sourceLevel * 0.02);
  }
  EXPECT_EQ(helper.finish(), 0);
}

TEST(Audio, RefusesOrFailsInTheOrderOfItsSteps) {
  TempDir dir;
  const std::string existingFile = dir / "existing.wav";
  std::ofstream(existingFile) << "keep me";
  const std::string existingDir = dir / "existing-dir.wav";
  fs::create_directory(existingDir);
  const std::string danglingLink = dir / "dangling.wav";
  fs::create_symlink(dir / "nowhere", danglingLink);
  const std::string notMedia = dir / "notes.ogg";
  std::ofstream(notMedia) << std::string(4096, 'x');
  const std::string directorySource = dir / "folder.wav";
  fs::create_directory(directorySource);

  const std::string exists = describeMessage("Audio output already exists");
  const std::string noTrack = describeMessage("No native audio track");
  const struct {
    std::string name, source, output, error;
  } cases[] = {
      {"existing file", monoWav(), existingFile, exists},
      {"existing directory", monoWav(), existingDir, exists},
      {"dangling link", monoWav(), danglingLink, exists},
      {"no sound, existing output", silentMovie(), existingFile, noTrack},
      {"no sound", silentMovie(), dir / "a.wav", noTrack},
      {"missing source", dir / "missing.m4a", dir / "b.wav", noTrack},
      {"missing source, existing output", dir / "missing.m4a", existingFile, noTrack},
      {"directory as source", directorySource, dir / "c.wav", noTrack},
      {"converter route, existing output first", dir / "missing.opus", existingFile, exists},
      {"converter route, existing directory", opusFile(), existingDir, exists},
      {"converter, missing source", dir / "missing.oga", dir / "d.wav",
       describeMessage("quillbeck-audio-convert: Cannot open " + dir / "missing.oga" + ": No such file or directory\n")},
  };
  HelperProcess helper;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const bool existed = pathExists(c.output);
    HelperReply reply = helper.request(audioRequest(c.source, c.output));
    EXPECT_EQ(errorOf(reply), c.error);
    EXPECT_EQ(reply.header.size(), 3u);
    EXPECT_EQ(pathExists(c.output), existed);
  }

  // The converter's whole error text, its final line feed included.
  HelperReply reply = helper.request(audioRequest(notMedia, dir / "e.wav"));
  EXPECT_EQ(errorOf(reply).rfind("message(\"quillbeck-audio-convert: Cannot open " + notMedia + ": ", 0), 0u) << reply.line;
  EXPECT_TRUE(errorOf(reply).ends_with("\\n\")")) << reply.line;
  EXPECT_FALSE(pathExists(dir / "e.wav"));

  EXPECT_EQ(readFile(existingFile), "keep me");
  EXPECT_TRUE(fs::is_directory(existingDir));
  EXPECT_TRUE(fs::is_symlink(danglingLink));
  EXPECT_FALSE(pathExists(dir / "nowhere"));
  EXPECT_EQ(helper.finish(), 0);
  EXPECT_EQ(helper.errors(), "");
}

// The converter is the one beside the helper's own executable, wherever the
// helper was started from and whatever PATH says.
TEST(Audio, RunsTheConverterFromTheHelpersOwnFolder) {
  TempDir dir;
  const std::string alone = dir / "alone";
  fs::create_directory(alone);
  fs::copy_file(QNM_HELPER_PATH, alone + "/quillbeck-native-media");
  fs::permissions(alone + "/quillbeck-native-media", fs::perms::owner_all);
  {
    HelperProcess helper(fs::temp_directory_path().string(), alone + "/quillbeck-native-media");
    HelperReply reply = helper.request(audioRequest(opusFile(), dir / "a.wav"));
    EXPECT_EQ(errorOf(reply), "Cannot launch " + alone + "/quillbeck-audio-convert: No such file or directory");
    EXPECT_FALSE(pathExists(dir / "a.wav"));
    EXPECT_EQ(helper.finish(), 0);
  }
  fs::copy_file(std::string(QNM_BUILD_DIR) + "/quillbeck-audio-convert", alone + "/quillbeck-audio-convert");
  fs::permissions(alone + "/quillbeck-audio-convert", fs::perms::owner_all);
  HelperProcess helper(fs::temp_directory_path().string(), alone + "/quillbeck-native-media");
  HelperReply reply = helper.request(audioRequest(opusFile(), dir / "a.wav"));
  EXPECT_EQ(reply.header.value("ok", false), true) << reply.line;
  EXPECT_EQ(helper.finish(), 0);
  EXPECT_EQ(helper.errors(), "");
}

// A packet the decoder rejects as invalid data is skipped, as players skip it,
// and its time stays silent, so that the sound after it keeps its time: the
// output holds exactly what the ffmpeg program decodes of the same file when
// it places every sample at its time (aresample filling gaps of more than
// 1 ms), to the frame and to the sample. Both read the same packets with the
// same demuxer and decoder and drop the same ones, and nothing is resampled
// (48 kHz stereo), so no tolerance is needed. Only a track that gives no sound
// at all although it has packets, or declares sound, fails; one without
// packets that declares none is empty, not broken.
TEST(Audio, SkipsRejectedPacketsAndFailsOnlyWhenNoSoundIsLeft) {
  TempDir dir;
  const std::string mp3 = taggedMp3();
  const struct {
    std::string name, source;
    bool soundLeft;
  } cases[] = {
      {"MP3, first packet",
       writeDamagedMp3(mp3, dir / "first.mp3", Mp3Damage::body, [](size_t i, size_t) { return i == 0; }), true},
      {"MP3, a packet in the middle",
       writeDamagedMp3(mp3, dir / "middle.mp3", Mp3Damage::body, [](size_t i, size_t n) { return i == n / 2; }), true},
      {"MP3, a frame header in the middle",
       writeDamagedMp3(mp3, dir / "header.mp3", Mp3Damage::header, [](size_t i, size_t n) { return i == n / 2; }),
       true},
      {"MP3, every packet",
       writeDamagedMp3(mp3, dir / "every.mp3", Mp3Damage::body, [](size_t, size_t) { return true; }), false},
      {"FLAC declaring a second of sound and holding no frame", flacDeclaringSoundWithoutFrames(), false},
      {"WAVE without samples", emptyWav(), true},
  };
  HelperProcess helper;
  int index = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string& source = c.source;
    const std::string output = dir / ("out" + std::to_string(index++) + ".wav");
    const std::string decodedByFfmpeg = runCommand("ffmpeg -nostdin -v quiet -i " + shellQuote(source) +
                                                   " -af aresample=async=1:min_hard_comp=0.001 -f s16le -ac 2 -ar 48000 -");
    HelperReply reply = helper.request(audioRequest(source, output));
    if (!c.soundLeft) {
      EXPECT_EQ(decodedByFfmpeg.size(), 0u); // the fixture is as broken as it claims
      EXPECT_EQ(errorOf(reply), describeMessage("Cannot decode audio of " + source + ": no sound could be decoded"));
      continue;
    }
    EXPECT_EQ(errorOf(reply), "(success)");
    EXPECT_EQ(reply.header["frames"], decodedByFfmpeg.size() / 4);
    EXPECT_TRUE(readWave(output).data == decodedByFfmpeg);
  }
  EXPECT_EQ(helper.finish(), 0);
  EXPECT_EQ(helper.errors(), "");
}

// Sound after a gap in the track's times (a first AAC packet stored as longer
// than it is) keeps its time: the gap is silence of its own length, not a
// jump of everything after it.
TEST(Audio, KeepsSoundAfterAGapInItsTimesAtItsTime) {
  TempDir dir;
  const std::string output = dir / "gap.wav";
  HelperProcess helper;
  HelperReply reply = helper.request(audioRequest(soundGapMovie(), output));
  EXPECT_EQ(errorOf(reply), "(success)");
  EXPECT_EQ(silentStretches(output), (std::vector<Stretch>{{kSoundGapStart, kSoundGapEnd}}));
  // Two seconds of tone and the gap, to the end the track states (2.011 s).
  EXPECT_EQ(reply.header["frames"], 96528);
  EXPECT_EQ(helper.finish(), 0);
  EXPECT_EQ(helper.errors(), "");
}

// A source that fails partway (a decoder error other than invalid data): the
// error names it, the samples written so far stay on disk under the
// placeholder header, and the file is never replaced by a later request.
TEST(Audio, LeavesThePartialFileOfAFailedDecode) {
  TempDir dir;
  const std::string damaged = dir / "damaged.m4a";
  writeAlacFailingMidway(alacM4a(), damaged);
  const std::string output = dir / "partial.wav";
  HelperProcess helper;
  HelperReply reply = helper.request(audioRequest(damaged, output));
  EXPECT_EQ(errorOf(reply).rfind("message(\"Cannot decode audio of " + damaged + ": ", 0), 0u) << reply.line;
  const std::string partial = readFile(output);
  ASSERT_GT(partial.size(), kWaveHeaderSize);
  EXPECT_EQ(partial.substr(0, kWaveHeaderSize), asString(waveHeader(0)));
  EXPECT_EQ((partial.size() - kWaveHeaderSize) % 4, 0u);

  reply = helper.request(audioRequest(alacM4a(), output));
  EXPECT_EQ(errorOf(reply), describeMessage("Audio output already exists"));
  EXPECT_EQ(readFile(output), partial);
  EXPECT_EQ(helper.finish(), 0);
  EXPECT_EQ(helper.errors(), "");
}

// The same through the converter: its own error text comes back whole, and
// what it left at the output stays.
TEST(Audio, ReportsTheConvertersTextAndKeepsWhatItLeft) {
  TempDir dir;
  const std::string damaged = dir / "damaged.ogg"; // MPEG-4 inside: the name alone picks the route
  writeAlacFailingMidway(alacM4a(), damaged);
  const std::string output = dir / "partial.wav";
  HelperProcess helper(dir.path());
  HelperReply reply = helper.request(audioRequest(damaged, output));
  const std::string error = errorOf(reply);
  EXPECT_EQ(error.rfind("message(\"quillbeck-audio-convert: Cannot decode audio of " + damaged + ": ", 0), 0u)
      << reply.line;
  EXPECT_TRUE(error.ends_with("\\n\")")) << reply.line;
  const std::string left = readFile(output);
  EXPECT_GT(left.size(), kFloatWaveHeaderSize);

  reply = helper.request(audioRequest(opusFile(), output));
  EXPECT_EQ(errorOf(reply), describeMessage("Audio output already exists"));
  EXPECT_EQ(readFile(output), left);
  EXPECT_EQ(helper.finish(), 0);
  EXPECT_EQ(helper.errors(), "");
}

} // namespace
