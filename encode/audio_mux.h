#pragma once
// The sound of an encode: the first audio track of a file, read as 16-bit
// stereo PCM at 48 kHz and written beside the video as AAC or, in QuickTime
// files only, as PCM; cut where the video ends.

#include <string>

#include "encode/encode_state.h"

// Adds the audio reader and the writer's audio input. pcm: "audioCodec" was
// the text "pcm".
void setUpAudio(EncodeState& state, const std::string& audioPath, bool pcm);
// Starts the reader and reads its first chunk.
void startAudioReader(EncodeState& state);
// Appends audio while the writer takes it and it starts before end
// (seconds); marks the input finished when nothing is left before end.
// Whether anything was appended or finished.
bool pumpAudio(EncodeState& state, double end);
// After the last frame: pumps until all audio before end is in the writer,
// failing after 30 seconds without progress.
void drainAudio(EncodeState& state, double end);
