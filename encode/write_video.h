#pragma once
#include <cstdint>
#include <optional>

#include "channel/reply.h"
#include "channel/request.h"

// Encodes a new movie from rendered frames or from a source movie, as the
// "encode" request describes; the reply holds "ok", "bytes", "frames",
// "fps", "audio", "path" and "codec".
Reply writeVideo(const Request& request);

// The average bit rate used when the request gives none:
// max(200000, width × height × trunc(fps) div 6) in signed 64-bit
// arithmetic; none when that does not fit.
std::optional<std::int64_t> defaultBitRate(std::int64_t width, std::int64_t height, double fps);
