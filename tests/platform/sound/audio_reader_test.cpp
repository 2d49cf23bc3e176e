// The sample reader directly: chunk times, the final state, the formats it
// takes, and a read error partway through a track.

#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <filesystem>

#include "platform/sound/audio_reader.h"
#include "support/fixtures.h"

namespace fs = std::filesystem;

namespace {

std::string aacSource() {
  return makeFixture("audio-aac.m4a", "-f lavfi -i sine=frequency=440:sample_rate=44100:duration=2 -ac 2 -c:a aac");
}

struct ReadAll {
  std::int64_t frames = 0;
  size_t chunks = 0, largestChunk = 0;
  bool timesFollowOn = true;
};

ReadAll readAll(AudioSampleReader& reader, int bytesPerFrame) {
  ReadAll all;
  while (std::optional<AudioChunk> chunk = reader.nextChunk()) {
    EXPECT_EQ(chunk->bytes.size() % static_cast<size_t>(bytesPerFrame), 0u);
    EXPECT_EQ(chunk->presentationTime.timescale, 48000);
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
    EXPECT_EQ(all.frames, 96000);
    EXPECT_TRUE(all.timesFollowOn);
    EXPECT_GT(all.chunks, 1u); // streamed, not one buffer for the whole track
    EXPECT_LE(all.largestChunk, 48000u * static_cast<size_t>(bytesPerFrame));
    EXPECT_FALSE(reader.nextChunk());
  }
}

TEST(AudioSampleReader, TakesOnlyInterleavedLittleEndianIntegerOrFloat) {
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

// Points every descriptor this process holds on path at folder instead, so
// that later reads of it fail (EISDIR): a true read error of a file a reader
// has open. Damage to the content does not give one reliably: demuxers take a
// cut file as ended and resynchronise past garbage. Returns how many
// descriptors it changed.
int breakReadsOf(const std::string& path, const std::string& folder) {
  const fs::path target = fs::canonical(path);
  std::vector<int> held;
  for (const fs::directory_entry& entry : fs::directory_iterator("/proc/self/fd")) {
    std::error_code error;
    if (fs::read_symlink(entry.path(), error) == target) held.push_back(std::stoi(entry.path().filename().string()));
  }
  const int folderFd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (folderFd < 0) return 0;
  int changed = 0;
  for (int fd : held) changed += ::dup2(folderFd, fd) == fd;
  ::close(folderFd);
  return changed;
}

// A read error partway through ends the track in the failed state, after the
// sound read before it. (Packets the decoder rejects are skipped instead; the
// "audio" tests compare that with what the ffmpeg program decodes.)
TEST(AudioSampleReader, EndsInTheFailedStateOnAReadError) {
  // 2 s of 16-bit stereo: far more than the reader buffers ahead of one chunk.
  const std::string source =
      makeFixture("audio-reader-stereo.wav", "-f lavfi -i sine=sample_rate=48000:duration=2 -ac 2 -c:a pcm_s16le");
  TempDir dir;
  MovieAsset asset(source);
  AudioSampleReader reader(asset, asset.audioTracks().front());
  ASSERT_TRUE(reader.setOutputSettings(pcm));
  ASSERT_TRUE(reader.startReading());
  std::optional<AudioChunk> first = reader.nextChunk();
  ASSERT_TRUE(first);
  const auto firstFrames = static_cast<std::int64_t>(first->bytes.size() / 4);
  ASSERT_EQ(breakReadsOf(source, dir.path()), 1);
  EXPECT_LT(firstFrames + readAll(reader, 4).frames, 96000);
  EXPECT_EQ(reader.status(), AudioSampleReader::Status::failed);
  EXPECT_EQ(reader.errorText(), "Cannot read audio of " + source + ": Is a directory");
}

} // namespace
