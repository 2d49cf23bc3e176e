// libFuzzer target: any bytes as a movie file, held in memory: probed as the
// probe request does (the container's stated facts where they are complete,
// else a few decoded frames), then its first two frames read through a frame
// source that takes the probed movie over and drawn to RGBA, as the frame
// requests after a probe do. No file is read or
// written. A failure reported as an exception is the program doing its job;
// only crashes, hangs, leaks and runaway memory are findings.

#include <cstdint>
#include <memory>
#include <span>

#include "drawing.h"
#include "one_input.h"
#include "platform/reading/asset.h"
#include "platform/reading/frame_source.h"

namespace {

// Seconds asked of the frame source: the first frame, then the next one.
constexpr double kFrameTimes[] = {0, 0.04};

} // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  prepareFuzzProcess();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::span<const std::uint8_t> bytes(data, size);
  readOneInput([&] {
    auto asset = std::make_unique<MovieAsset>("movie", bytes, TrackFacts::statedWhereComplete);
    for (const VideoTrack& track : asset->videoTracks()) (void)track.hasSupportedPictureSize;
    (void)asset->audioTracks();
    (void)secondsOf(asset->duration());
    FrameSource source("movie", bytes, std::move(asset));
    for (double seconds : kFrameTimes) {
      try {
        drawSmall(source.frameAt(seconds));
      } catch (...) {
        // A frame that cannot be had is an error reply; the next is still asked.
      }
    }
  });
  return 0;
}
