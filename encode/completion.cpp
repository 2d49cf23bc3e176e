#include "encode/completion.h"

#include <chrono>
#include <semaphore>

#include "channel/failure.h"
#include "encode/audio_mux.h"

namespace {

constexpr auto kFinishLimit = std::chrono::seconds(120);

} // namespace

void completeEncode(EncodeState& state) {
  MovieWriter& writer = *state.writer;
  writer.markVideoFinished();
  drainAudio(state, state.endTime);
  writer.endSession(state.frameCount); // the track's clock ticks once a frame
  if (state.audio.input && !state.audio.finished) {
    writer.markAudioFinished(*state.audio.input);
    state.audio.finished = true;
  }
  state.audio.reader.reset();

  // The writer's thread keeps its own reference to the signal, so a late
  // callback after a time-out signals a live semaphore no one waits on.
  auto finished = std::make_shared<std::counting_semaphore<>>(0);
  writer.finishWriting([finished] { finished->release(); });
  if (!finished->try_acquire_until(std::chrono::steady_clock::now() + kFinishLimit))
    fail("Native encoder finish timed out");
  if (writer.status() != MovieWriter::Status::completed) {
    std::string error = writer.errorText();
    fail(error.empty() ? "Native encoder failed" : error);
  }
}
