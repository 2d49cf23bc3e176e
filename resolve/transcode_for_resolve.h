#pragma once
#include <cstdint>
#include <optional>
#include <string>

#include "channel/reply.h"
#include "channel/request.h"

// Prepares the movie at path as a QuickTime movie with ProRes 422 video and
// PCM sound at output: by exporting it whole, or, with constantFrames, by
// re-encoding it frame by frame at its nominal rate.
Reply transcodeForResolve(const std::string& path, const std::string& output, bool constantFrames);

// The whole number of frames of a constant-rate copy: the product fps ×
// duration, rounded up, where a product within 1e-4 of a whole number of at
// least 1 is that number (a probe's rate is a 32-bit float, so 63 frames at
// 7.2202139 fps multiply out to 63.0000014), and any other less a millionth.
// None unless both are finite and positive (the clock) ...
bool isUsableClock(double fps, double duration);
// ... and none unless the count is at least 1 and below 2^63.
std::optional<std::int64_t> constantFrameCount(double fps, double duration);

// The encode request of the constant-frame path: the source re-encoded as
// ProRes 422 at its own size and rate, with its own sound as PCM when it
// has any.
Request constantFrameRequest(const std::string& path, const std::string& output, const Reply& probed,
                             double fps, std::int64_t frames, bool hasAudio);
