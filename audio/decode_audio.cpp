#include "audio/decode_audio.h"

#include "audio/convert_path.h"
#include "audio/wave_header.h"
#include "channel/failure.h"
#include "platform/files/output_file.h"
#include "platform/reading/asset.h"
#include "platform/sound/audio_reader.h"
#include "platform/sound/pcm.h"

namespace {

constexpr std::uint64_t kBytesPerFrame = 4; // 2 channels of 16 bits

const std::string& orDefault(const std::string& text, const std::string& fallback) {
  return text.empty() ? fallback : text;
}

// The output, created exclusively with the placeholder header as its whole
// content. Something that appeared at the path after the existence test
// counts as existing too: it is never replaced.
OutputFile createWithPlaceholder(const std::string& output) {
  try {
    return OutputFile::create(output, waveHeader(0));
  } catch (const OutputExistsError&) {
    fail("Audio output already exists");
  }
}

Reply decodeNatively(const std::string& path, const std::string& output) {
  MovieAsset asset(path);
  std::vector<AudioTrack> tracks = asset.audioTracks();
  need(!tracks.empty(), "No native audio track");
  AudioSampleReader reader(asset, tracks.front());
  need(reader.setOutputSettings(pcm), "Native audio reader refuses format");
  if (!reader.startReading()) fail(orDefault(reader.errorText(), "Native audio read failed"));

  need(!itemExistsAt(output), "Audio output already exists");
  OutputFile file = createWithPlaceholder(output);

  // Each chunk is written straight from the reader's buffer, once, and never
  // held past its write: memory stays flat whatever the source's length.
  std::uint64_t byteCount = 0;
  while (std::optional<AudioChunk> chunk = reader.nextChunk()) {
    byteCount += chunk->bytes.size();
    need(fitsWaveDataLimit(byteCount), "WAV exceeds 4GB; split the source");
    file.append(chunk->bytes);
  }
  if (reader.status() != AudioSampleReader::Status::completed)
    fail(orDefault(reader.errorText(), "Native audio decode incomplete"));

  file.writeAt(0, waveHeader(byteCount));

  Reply reply = successReply();
  reply["rate"] = std::int64_t{pcm.sampleRate};
  reply["channels"] = std::int64_t{pcm.channelCount};
  reply["frames"] = byteCount / kBytesPerFrame;
  reply["path"] = output;
  return reply;
}

} // namespace

Reply decodeAudio(const std::string& path, const std::string& output) {
  if (takesConversionPath(path)) return convertAudio(path, output);
  return decodeNatively(path, output);
}
