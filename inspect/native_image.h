#pragma once
// The one source of decoded pictures: the first image of a picture file
// (still), or the frame a movie shows at a time, through the process-wide
// cache of frame sources.

#include <optional>
#include <string>
#include <vector>

#include "platform/pictures/picture.h"
#include "platform/reading/frame_source.h"

// still: fails with "ImageIO cannot decode this still" when the file is not a
// decodable picture. Video: negative or NaN time reads as 0; the frame
// source's own error passes up unchanged.
Picture nativeImage(const std::string& path, double time, bool still);

// Whether the last video-mode nativeImage of path asked for a time at or past
// the end of the movie's last frame (the frame given was held past it); false
// when the cache holds no frame source for path.
bool wasPastVideoEnd(const std::string& path);

// The paths the cache holds frame sources for, in key order; for tests.
std::vector<std::string> generatorKeys();
// Drops every cached frame source; for the fuzzer, which writes new content
// under the same path for every input.
void clearGenerators();
// What the cached frame source for path has done, if the cache holds one; for tests.
std::optional<FrameSource::Counters> generatorCounters(const std::string& path);
