#include "inspect/native_image.h"

#include <cmath>
#include <map>
#include <memory>

#include "channel/failure.h"
#include "platform/error.h"
#include "platform/reading/frame_source.h"
#include "platform/stills/still.h"

namespace {

// Frame sources by path text exactly as given: "clip.mov" and "./clip.mov"
// are two entries. Emptied whole rather than trimmed, when a new source
// would make it hold more than this.
constexpr std::size_t kMaxGenerators = 9;

std::map<std::string, std::unique_ptr<FrameSource>> generators;

// The movie the last probe opened, left for the frame source of its path.
struct LeftMovie {
  std::string path;
  std::unique_ptr<MovieAsset> movie;
};
LeftMovie left;
// The path of the last video-mode request.
std::string lastAsked;

FrameSource& generatorFor(const std::string& path) {
  if (auto found = generators.find(path); found != generators.end()) return *found->second;
  if (generators.size() >= kMaxGenerators) generators.clear();
  std::unique_ptr<MovieAsset> opened = left.path == path ? std::move(left.movie) : nullptr;
  if (opened) left = {};
  // Stored before any frame is asked for: a path whose first extraction
  // fails keeps its entry, and later requests go through it.
  auto [entry, added] = generators.emplace(path, std::make_unique<FrameSource>(path, std::move(opened)));
  return *entry->second;
}

} // namespace

Picture nativeImage(const std::string& path, double time, bool still, FrameUse use) {
  if (still) {
    try {
      return decodeStill(path);
    } catch (const PlatformError&) {
      fail("ImageIO cannot decode this still");
    }
  }
  FrameSource& source = generatorFor(path);
  lastAsked = path;
  double t = time >= 0 ? time : 0; // NaN compares false and reads as 0 too
  return source.frameAt(t, use);
}

void releaseIdleDecoders() {
  for (const auto& [path, source] : generators)
    if (path != lastAsked) source->releaseDecoder();
}

void frameSent(const std::string& path) {
  if (auto found = generators.find(path); found != generators.end()) found->second->decodeAheadAfterReply();
}

const MovieAsset* openedMovie(const std::string& path) {
  if (auto found = generators.find(path); found != generators.end()) return found->second->openedMovie();
  if (left.path == path && left.movie && left.movie->isCurrent()) return left.movie.get();
  return nullptr;
}

void leaveOpenedMovie(const std::string& path, std::unique_ptr<MovieAsset> movie) {
  // A path with a frame source already has its movie open there.
  if (generators.count(path)) return;
  left = {path, std::move(movie)};
}

bool wasPastVideoEnd(const std::string& path) {
  auto found = generators.find(path);
  return found != generators.end() && found->second->wasPastEnd();
}

std::optional<Raster> keptRaster(const std::string& path) {
  auto found = generators.find(path);
  if (found == generators.end()) return std::nullopt;
  auto kept = std::static_pointer_cast<const Raster>(found->second->keptForShown());
  if (!kept) return std::nullopt;
  return *kept;
}

void keepRaster(const std::string& path, const Raster& raster) {
  auto found = generators.find(path);
  if (found == generators.end() || !raster.memory) return;
  found->second->keepForShown(std::make_shared<const Raster>(raster), raster.memory->layout().bytes);
}

std::vector<std::string> generatorKeys() {
  std::vector<std::string> keys;
  for (const auto& [path, source] : generators) keys.push_back(path);
  return keys;
}

void clearGenerators() {
  generators.clear();
  left = {};
}

std::optional<FrameSource::Counters> generatorCounters(const std::string& path) {
  auto found = generators.find(path);
  if (found == generators.end()) return std::nullopt;
  return found->second->counters();
}
