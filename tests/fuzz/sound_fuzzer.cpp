// libFuzzer target: any bytes as a sound or movie file, held in memory, its
// first audio track decoded by the sample reader into the PCM the audio
// request writes (48 kHz, two channels, 16 bits), which is dropped instead of
// written. No file is read or written. A failure is the reader's failed
// state; only crashes, hangs, leaks and runaway memory are findings.

#include <cstdint>
#include <span>

#include "one_input.h"
#include "platform/reading/asset.h"
#include "platform/sound/audio_reader.h"
#include "platform/sound/pcm.h"

namespace {

// A few bytes of a file can declare hours of sound (or a gap of hours that
// is filled with silence); reading stops after a minute of it, which covers
// everything the reader does in converting, and the reader is then dropped
// in the middle of its track.
constexpr std::size_t kMaxPcmBytes = 48000 * 4 * 60;

// The first audio track read through to its end, or to the cap.
void readSound(std::span<const std::uint8_t> bytes) {
  MovieAsset asset("sound", bytes);
  const std::vector<AudioTrack> tracks = asset.audioTracks();
  if (tracks.empty()) return;
  AudioSampleReader reader(asset, tracks.front());
  if (!reader.setOutputSettings(pcm) || !reader.startReading()) return;
  std::size_t written = 0;
  while (std::optional<AudioChunk> chunk = reader.nextChunk()) {
    written += chunk->bytes.size();
    if (written > kMaxPcmBytes) return;
  }
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  prepareFuzzProcess();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  readOneInput([&] { readSound(std::span<const std::uint8_t>(data, size)); });
  return 0;
}
