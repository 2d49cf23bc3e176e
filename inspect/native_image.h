#pragma once
// The one source of decoded pictures: the first image of a picture file
// (still), or the frame a movie shows at a time, through the process-wide
// cache of frame sources.

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "inspect/frame.h"
#include "platform/pictures/picture.h"
#include "platform/reading/asset.h"
#include "platform/reading/frame_source.h"

// still: fails with "ImageIO cannot decode this still" when the file is not a
// decodable picture. Video: negative or NaN time reads as 0; the frame
// source's own error passes up unchanged. use says what the caller does with
// video frames: one that takes each frame once (an encode) has none kept for
// stepping back.
Picture nativeImage(const std::string& path, double time, bool still, FrameUse use = FrameUse::shown);

// Lets the decoders of every cached frame source but the last one asked go,
// for a host gone quiet: their movies stay open and their kept frames kept,
// and a later frame that is not kept decodes from a seek. The last one asked
// keeps its decoder, so stepping on from a paused frame decodes on.
void releaseIdleDecoders();

// To be called once the reply with the frame the last video-mode
// nativeImage of path returned has gone out: a movie opened for that frame
// decodes ahead of it only now.
void frameSent(const std::string& path);

// The movie opened on path, for a probe to read its track facts from: the
// cached frame source's, or the one the last probe of path left (below),
// when its file is still the one path names; null otherwise, and then the
// probe opens the file itself.
const MovieAsset* openedMovie(const std::string& path);
// Leaves movie, which a probe opened on path, for the next video-mode
// nativeImage of path: the frame source made for path takes it over rather
// than opening the file again, as a host that probes a clip and then shows
// its first frame asks. One is left at a time, in place of the one before;
// it does not count as a cache entry.
void leaveOpenedMovie(const std::string& path, std::unique_ptr<MovieAsset> movie);

// Whether the last video-mode nativeImage of path asked for a time at or past
// the end of the movie's last frame (the frame given was held past it); false
// when the cache holds no frame source for path.
bool wasPastVideoEnd(const std::string& path);

// The raster drawn of the frame that the last video-mode nativeImage on path
// returned, when one was kept for it (keepRaster) and is still held: sharing
// its pixels, so the same frame asked again is only sent again. A raster
// kept for another frame is let go, so that the memory it held, still
// resident, serves the drawing of this one.
std::optional<Raster> keptRaster(const std::string& path);
// Keeps raster, drawn of that frame, in the frame cache beside the decoded
// frames and within their budget, until the next one is kept for path.
void keepRaster(const std::string& path, const Raster& raster);

// The paths the cache holds frame sources for, in key order; for tests.
std::vector<std::string> generatorKeys();
// Drops every cached frame source; for the fuzzer, which writes new content
// under the same path for every input.
void clearGenerators();
// What the cached frame source for path has done, if the cache holds one; for tests.
std::optional<FrameSource::Counters> generatorCounters(const std::string& path);
