// libFuzzer target: any bytes as a media file, handed to every operation that
// opens one: probe, frame (a movie's frames, forward, past the end and back),
// image (a still), audio (the native route, to a WAVE file) and a small encode
// in source mode (3 frames of 32 × 32 ProRes 422). A failure reported as an
// exception is the program doing its job, as in the line handler, which
// catches them all; only crashes, hangs, leaks and runaway memory are
// findings. Everything is written in a scratch folder and removed after each
// input.

#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>

#include "audio/decode_audio.h"
#include "encode/write_video.h"
#include "inspect/frame.h"
#include "inspect/native_image.h"
#include "inspect/probe.h"
#include "one_input.h"
#include "scratch.h"

namespace {

// Seconds asked of the frame source, in this order: the first frame, the next
// one, far past the end (the last frame), then back (a seek).
constexpr double kFrameTimes[] = {0, 0.04, 1e6, 0.5};

std::unique_ptr<ScratchFolder> scratch;

template <typename Operation>
void attempt(Operation operation) {
  try {
    operation();
  } catch (...) {
    // Reported to the host as an error reply; not a finding.
  }
}

Request sourceEncode(const std::string& source, const std::string& output) {
  return Request{{"op", "encode"},  {"source", source}, {"sourceFrames", 3}, {"width", 32},
                 {"height", 32},    {"fps", 25},        {"codec", "prores422"}, {"output", output}};
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  // Decoders and encoders on one thread each, as in the other targets: an
  // input's few frames gain nothing from more, and every thread started (a
  // ProRes encoder starts one a core) costs the sanitizers dearly.
  prepareFuzzProcess();
  scratch = std::make_unique<ScratchFolder>("qnm-fuzz-media");
  std::atexit([] { scratch.reset(); });
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  // A name without an extension: formats are recognised by content alone, and
  // the audio request takes the native route, not the converter's.
  const std::string media = *scratch / "media";
  writeWholeFile(media, data, size);

  attempt([&] { probe(media); });
  for (double seconds : kFrameTimes) attempt([&] { frame(media, seconds, false); });
  attempt([&] { frame(media, 0, true); });
  attempt([&] { decodeAudio(media, *scratch / "sound.wav"); });
  attempt([&] { writeVideo(sourceEncode(media, *scratch / "movie.mov")); });

  // The next input is new content under the same name.
  clearGenerators();
  scratch->sweep();
  return 0;
}
