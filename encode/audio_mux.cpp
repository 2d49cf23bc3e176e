#include "encode/audio_mux.h"

#include <algorithm>

#include "channel/failure.h"
#include "encode/waits.h"
#include "platform/reading/asset.h"
#include "platform/sound/pcm.h"

namespace {

const std::string& orDefault(const std::string& text, const std::string& fallback) {
  return text.empty() ? fallback : text;
}

double startSeconds(const AudioChunk& chunk) { return secondsOf(chunk.presentationTime); }

// Whether nothing is left to append before end.
bool isExhausted(const AudioState& audio, double end) {
  // Only the start counts: with end at 2.0, a chunk starting at 1.99 is appended whole, one
  // starting at 2.0 is left out.
  return !audio.pending || !(startSeconds(*audio.pending) < end);
}

double endSeconds(const AudioChunk& chunk) {
  constexpr auto frameBytes = static_cast<std::size_t>(pcm.channelCount * pcm.bitDepth / 8);
  const auto frames = static_cast<std::int64_t>(chunk.bytes.size() / frameBytes);
  MediaTime end = chunk.presentationTime;
  // Adding frames to value requires timestamps that tick once per sample frame: 4096 bytes at 4
  // bytes a frame add 1024.
  end.value += frames;
  return secondsOf(end);
}

// The next chunk, or none at the end of the track. A track that breaks off
// fails the encode rather than leave the movie silent from there on.
std::optional<AudioChunk> readNext(AudioState& audio) {
  std::optional<AudioChunk> chunk = audio.reader->nextChunk();
  if (!chunk && audio.reader->status() == AudioSampleReader::Status::failed)
    fail(orDefault(audio.reader->errorText(), "Mux audio read failed"));
  // The frame feed needs both values to tell when a source's sound is really over; max keeps the
  // end from moving back.
  if (chunk) audio.soundEnd = std::max(audio.soundEnd, endSeconds(*chunk));
  else audio.ranOut = true;
  return chunk;
}

} // namespace

void setUpAudio(EncodeState& state, const std::string& audioPath, bool pcmWanted) {
  MovieAsset asset(audioPath);
  std::vector<AudioTrack> tracks = asset.audioTracks();
  need(!tracks.empty(), "Mux source has no audio");
  auto reader = std::make_unique<AudioSampleReader>(asset, tracks.front()); // its own error on refusal
  need(reader->setOutputSettings(pcm), "Mux reader refuses audio");

  AudioSettings settings; // AAC, 48000 Hz, stereo, 192000 bit/s
  if (pcmWanted) {
    need(state.movOutput, "PCM mux requires MOV");
    settings.codec = AudioCodec::pcm16;
    settings.sampleRate = pcm.sampleRate;
    settings.channels = pcm.channelCount;
  }
  std::optional<int> input = state.writer->addAudioInput(settings);
  need(input.has_value(), "Apple AAC writer refuses input");
  state.audio.input = input;
  state.audio.reader = std::move(reader);
}

void startAudioReader(EncodeState& state) {
  AudioState& audio = state.audio;
  if (!audio.reader) return;
  if (!audio.reader->startReading()) fail(orDefault(audio.reader->errorText(), "Mux audio read failed"));
  audio.pending = readNext(audio);
  audio.finished = false;
}

bool pumpAudio(EncodeState& state, double end) {
  AudioState& audio = state.audio;
  if (!audio.input || !audio.reader) return false;
  MovieWriter& writer = *state.writer;
  bool progress = false;
  while (!audio.finished && writer.isAudioReadyForMore(*audio.input) && !isExhausted(audio, end)) {
    const AudioChunk& chunk = *audio.pending;
    if (!writer.appendAudio(*audio.input, chunk.bytes, chunk.presentationTime.value))
      fail(orDefault(writer.errorText(), "Audio append failed"));
    // Read only after the append, because reading ends the validity of the bytes that chunk refers
    // to.
    audio.pending = readNext(audio);
    progress = true;
  }
  // Also closes the input when the track has no chunk before end at all; finished keeps it from
  // being closed twice.
  if (!audio.finished && isExhausted(audio, end)) {
    writer.markAudioFinished(*audio.input);
    audio.finished = true;
    return true;
  }
  return progress;
}

void drainAudio(EncodeState& state, double end) {
  auto drainStart = encode_waits::Clock::now();
  while (!isExhausted(state.audio, end)) {
    if (state.writer->status() != MovieWriter::Status::writing)
      fail(orDefault(state.writer->errorText(), "Audio encoder stopped"));
    // Progress restarts the clock, so the limit bounds one gap without progress and not the whole
    // drain.
    if (pumpAudio(state, end)) drainStart = encode_waits::Clock::now();
    if (encode_waits::hasStalled(drainStart)) fail("Native audio encoder stalled");
    encode_waits::pause();
  }
}
