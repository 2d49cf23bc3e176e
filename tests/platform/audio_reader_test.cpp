// The sample reader directly: chunk times, the final state, the formats it
// takes, and a failure partway through a track.

#include <gtest/gtest.h>

#include <fstream>

#include "platform/audio_reader.h"
#include "platform/logging.h"
#include "support/fixtures.h"

namespace {

// The tests take a reader through a fixed order of calls: open the asset, pick its first track,
// set the output settings, start, then pull chunks until none is left. Only after that do they
// look at the status, since an empty result marks both a finished track and a failed one. The
// shared tally loop drains the reader for the two tests that decode.
std::string aacSource() {
  return makeFixture("audio-aac.m4a", "-f lavfi -i sine=frequency=440:sample_rate=44100:duration=2 -ac 2 -c:a aac");
}

struct ReadAll {
  std::int64_t frames = 0;
  size_t chunks = 0, largestChunk = 0;
  // Only ever cleared, so one gap or overlap anywhere marks the whole run; with no chunks it stays
  // true, which is why frames are checked too.
  bool timesFollowOn = true;
};

ReadAll readAll(AudioSampleReader& reader, int bytesPerFrame) {
  ReadAll all;
  while (std::optional<AudioChunk> chunk = reader.nextChunk()) {
    EXPECT_EQ(chunk->bytes.size() % static_cast<size_t>(bytesPerFrame), 0u);
    EXPECT_EQ(chunk->presentationTime.timescale, 48000);
    // Must come before the addition below: all.frames is still the sum of the earlier chunks, so
    // after a first chunk of 1000 frames the second must start at 1000.
    all.timesFollowOn &= chunk->presentationTime.value == all.frames;
    all.frames += static_cast<std::int64_t>(chunk->bytes.size()) / bytesPerFrame;
    all.largestChunk = std::max(all.largestChunk, chunk->bytes.size());
    ++all.chunks;
  }
  return all;
}

TEST(AudioSampleReader, DeliversTheTrackInTimedChunksThenCompletes) {
  const PcmSettings float32{pcm.formatId, 48000, 2, 32, true, false, false};
  for (const PcmSettings& settings : {pcm, float32}) {
    SCOPED_TRACE(settings.bitDepth);
    MovieAsset asset(aacSource());
    std::vector<AudioTrack> tracks = asset.audioTracks();
    ASSERT_EQ(tracks.size(), 1u);
    AudioSampleReader reader(asset, tracks.front());
    ASSERT_TRUE(reader.setOutputSettings(settings));
    ASSERT_TRUE(reader.startReading()) << reader.errorText();
    const int bytesPerFrame = settings.channelCount * settings.bitDepth / 8;
    ReadAll all = readAll(reader, bytesPerFrame);
    EXPECT_EQ(reader.status(), AudioSampleReader::Status::completed);
    EXPECT_EQ(reader.errorText(), "");
    // Two seconds at 48000, though the source holds 88200 samples at 44100: the count holds only
    // if resampling loses no tail and AAC's padding is left out.
    EXPECT_EQ(all.frames, 96000);
    EXPECT_TRUE(all.timesFollowOn);
    EXPECT_GT(all.chunks, 1u); // streamed, not one buffer for the whole track
    // At most one second a chunk: 192000 bytes at 4 bytes a frame, 384000 for stereo float.
    EXPECT_LE(all.largestChunk, 48000u * static_cast<size_t>(bytesPerFrame));
    EXPECT_FALSE(reader.nextChunk());
  }
}

TEST(AudioSampleReader, TakesOnlyInterleavedLittleEndianIntegerOrFloat) {
  // Each row departs in one field from interleaved little-endian 16-bit stereo at 48000, so a
  // wrongly accepted row points to its cause.
  const PcmSettings refused[] = {
      {pcm.formatId, 48000, 2, 16, false, true, false}, // big-endian
      {pcm.formatId, 48000, 2, 16, false, false, true}, // planar
      {pcm.formatId, 48000, 2, 24, false, false, false},
      {pcm.formatId, 48000, 2, 16, true, false, false},
      {pcm.formatId, 0, 2, 16, false, false, false},
      {pcm.formatId, 48000, 0, 16, false, false, false},
      {0x61616320, 48000, 2, 16, false, false, false}, // 'aac '
  };
  MovieAsset asset(aacSource());
  AudioSampleReader reader(asset, asset.audioTracks().front());
  for (const PcmSettings& settings : refused) EXPECT_FALSE(reader.setOutputSettings(settings));
  EXPECT_FALSE(reader.startReading());
  EXPECT_EQ(reader.status(), AudioSampleReader::Status::failed);
  EXPECT_FALSE(reader.nextChunk());
}

TEST(AudioSampleReader, EndsInTheFailedStateWhenDecodingBreaksDown) {
  silenceMediaLibraries(); // the damage would otherwise be logged to this test's standard error
  TempDir dir;
  std::string bytes = readFile(makeFixture("audio-long.aac", "-f lavfi -i sine=frequency=440:sample_rate=48000:duration=2 -ac 2 -c:a aac -t 4"));
  // The intact first half lets the file open and start decoding. The remainder stays below 251, so
  // no 0xFF byte, with which an ADTS sync word begins, appears in the damage.
  for (size_t i = bytes.size() / 2; i < bytes.size() / 2 + 3000; ++i) bytes[i] = static_cast<char>(i * 7919 % 251);
  // The temporary stream closes at the end of this statement, so the bytes are on disk before the
  // asset opens them.
  std::ofstream(dir / "damaged.aac", std::ios::binary) << bytes;
  MovieAsset asset(dir / "damaged.aac");
  AudioSampleReader reader(asset, asset.audioTracks().front());
  ASSERT_TRUE(reader.setOutputSettings(pcm));
  ASSERT_TRUE(reader.startReading());
  ReadAll all = readAll(reader, 4);
  EXPECT_GT(all.frames, 0);
  EXPECT_LT(all.frames, 96000);
  EXPECT_EQ(reader.status(), AudioSampleReader::Status::failed);
  // Searching backwards from position 0 can match only at the start, so this tests the prefix and
  // leaves the decoder's own wording open.
  EXPECT_EQ(reader.errorText().rfind("Cannot decode audio of " + dir / "damaged.aac" + ": ", 0), 0u) << reader.errorText();
}

} // namespace
