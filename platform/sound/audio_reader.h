#pragma once
// The sample reader: decodes one audio track of an asset and hands out its
// sound as successive chunks of interleaved little-endian PCM at a fixed rate
// and channel count, then a final state, completed or failed with a text.
//
// Conversion: the source is resampled to the output rate; a one-channel
// source lands unchanged (full level) in every output channel; sources with
// more channels than the output are downmixed. The resampler's tail is
// flushed at the end of the track, so no sample is lost.
//
// Timing: samples go where the stream's times put them. Where a frame starts
// after the sound before it ends (a gap in the times, beyond the rounding of
// the stream's clock), the gap is filled with silence, so that the sound after
// it stays in step with the pictures.
//
// Damage: a packet or frame the decoder rejects as invalid data is skipped,
// as players skip it, and the sound goes on with the next one: the track is
// that much shorter, and the sound after the gap, chunk times included, moves
// up by as much. A read error of the file, any other decoder error, or a
// track with packets, or one that declares sound (a duration above zero),
// from which no sample at all could be decoded ("Cannot decode audio of
// <path>: no sound could be decoded") ends it in the failed state. A track
// that declares nothing and has no packets completes empty.
//
// Streaming: one chunk is held at a time, in a buffer the reader reuses.
// The track is decoded a few frames ahead on a thread of the reader's own,
// while the caller's thread resamples, so on two cores the two overlap.

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>

#include "platform/reading/asset.h"
#include "platform/sound/pcm.h"

// One stretch of samples. bytes is borrowed from the reader and stays valid
// until the next call to nextChunk or the reader's end; always whole frames.
struct AudioChunk {
  std::span<const std::uint8_t> bytes;
  // Time of the chunk's first frame on the file's timeline (measured from
  // the file's start), in ticks of the output sample rate.
  MediaTime presentationTime;
};

// Why path cannot be opened as media: "Cannot open <path>: <reason>" (empty
// when it can). For diagnostics of callers whose asset shows no tracks.
std::string whyUnreadable(const std::string& path);

class AudioSampleReader {
public:
  enum class Status { idle, reading, completed, failed };

  // A reader for track, one of asset's audio tracks. Takes over the asset's
  // open file, so the asset shows no tracks afterwards. Throws PlatformError
  // "Cannot read audio of <path>: <reason>" when the asset has no open file
  // or track is not one of its audio streams.
  AudioSampleReader(MovieAsset& asset, const AudioTrack& track);
  ~AudioSampleReader();
  AudioSampleReader(const AudioSampleReader&) = delete;
  AudioSampleReader& operator=(const AudioSampleReader&) = delete;

  // Chooses the output format: linear PCM, interleaved, little-endian,
  // 16-bit signed integer or 32-bit float, any positive rate, one or two
  // channels. false (and no change) for anything else.
  bool setOutputSettings(const PcmSettings& settings);

  // Opens the track's decoder. false when it cannot start; errorText() then
  // says why. Only once, after setOutputSettings.
  bool startReading();

  // The next chunk, or none once the track has ended (completed) or failed.
  std::optional<AudioChunk> nextChunk();

  Status status() const;
  // Why the reader failed; empty when it has not.
  const std::string& errorText() const;

private:
  struct State;
  std::unique_ptr<State> state_;
};
