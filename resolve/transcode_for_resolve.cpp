/*
 * Converts a source into a new file by one of two routes. The constant-rate route probes the
 * source, works out a whole frame count and passes a ProRes request to writeVideo; the other runs
 * a platform exporter and blocks until it reports back or the time limit passes. Both start from
 * the same opened asset, and failures leave through need and fail rather than through the reply.
 */
#include "resolve/transcode_for_resolve.h"

#include <chrono>
#include <cmath>
#include <memory>
#include <semaphore>

#include "channel/failure.h"
#include "encode/write_video.h"
#include "inspect/probe.h"
#include "platform/files/output_file.h"
#include "platform/reading/asset.h"
#include "platform/writing/exporter.h"

namespace {

constexpr auto kExportLimit = std::chrono::seconds(120);
// How far from a whole number a frame count may lie and still be that number:
// far more than the rounding of a 32-bit rate times any real duration.
constexpr double kWholeFrameMargin = 1e-4;

// A number of the probe's reply; 0 when it is absent or not a number.
double numberOf(const Reply& reply, const std::string& key) {
  // The 0 for a missing value is later rejected by isUsableClock, so an absent rate or duration
  // stops the re-encode.
  auto it = reply.find(key);
  if (it == reply.end()) return 0;
  if (const double* d = std::get_if<double>(&it->second)) return *d;
  if (const std::int64_t* i = std::get_if<std::int64_t>(&it->second)) return static_cast<double>(*i);
  if (const std::uint64_t* u = std::get_if<std::uint64_t>(&it->second)) return static_cast<double>(*u);
  return 0;
}

// The probe's "w" or "h", unchanged, as a JSON value.
nlohmann::json valueOf(const Reply& reply, const std::string& key) {
  auto it = reply.find(key);
  if (it == reply.end()) return nullptr;
  return std::visit([](const auto& v) { return nlohmann::json(v); }, it->second);
}

// The clock is checked before the count so that each failure has its own message. Whether there is
// sound comes from the asset, not from the probe.
Reply reencodeAtConstantRate(const std::string& path, const std::string& output, const MovieAsset& asset) {
  Reply probed = probe(path);
  const double fps = numberOf(probed, "fps");
  const double duration = numberOf(probed, "duration");
  need(isUsableClock(fps, duration), "Invalid source clock");
  std::optional<std::int64_t> frames = constantFrameCount(fps, duration);
  need(frames.has_value(), "Invalid source frame count");
  return writeVideo(constantFrameRequest(path, output, probed, fps, *frames, !asset.audioTracks().empty()));
}

Reply exportWhole(const MovieAsset& asset, const std::string& output) {
  std::unique_ptr<MovieExporter> exporter = MovieExporter::make(asset);
  need(exporter != nullptr, "Apple cannot prepare this source for Resolve");
  bool quickTime = false;
  for (const std::string& type : exporter->supportedFileTypes()) quickTime |= type == kQuickTimeMovieType;
  need(quickTime, "Apple cannot export this source as MOV");

  // The export's own reference keeps the signal alive for a late callback.
  auto finished = std::make_shared<std::counting_semaphore<>>(0);
  exporter->exportAsynchronously(output, [finished] { finished->release(); });
  // Not cancelled on a time-out: dropping the exporter leaves it running.
  if (!finished->try_acquire_until(std::chrono::steady_clock::now() + kExportLimit))
    fail("Native source conversion timed out");

  // Read only after the semaphore is acquired, when the exporter has called back. The error text
  // alone does not decide the outcome; the status does.
  const MovieExporter::Status status = exporter->status();
  std::string error = exporter->errorText();
  if (error.empty()) error = "Native source conversion failed";
  if (status != MovieExporter::Status::completed) fail(error);
  Reply reply = successReply();
  reply["path"] = output;
  return reply;
}

} // namespace

// NaN fails the comparisons with zero, while infinity passes them and needs isfinite.
bool isUsableClock(double fps, double duration) {
  return fps > 0 && std::isfinite(fps) && duration > 0 && std::isfinite(duration);
}

// Gives the number of frames that covers the duration, or none when no usable count exists. At
// 29.97 for 10 seconds the product 299.7 rounds up to 300.
std::optional<std::int64_t> constantFrameCount(double fps, double duration) {
  if (!isUsableClock(fps, duration)) return std::nullopt;
  const double product = fps * duration;
  const double nearest = std::round(product);
  // A product of 50.00002 is within the margin and stays 50, where rounding up would add a frame.
  // Under half a frame, nearest is 0, so the other branch applies: 0.1 becomes 1.
  const double frames = nearest >= 1 && std::abs(product - nearest) <= kWholeFrameMargin
                            ? nearest
                            : std::ceil(product - 0.000001);
  // Two finite factors can still overflow to infinity. The upper bound is 2 to the 63rd, the first
  // double too large for the cast; a product too tiny to round up to 1 is refused as well.
  if (!std::isfinite(frames) || frames < 1 || frames >= 9223372036854775808.0) return std::nullopt;
  return static_cast<std::int64_t>(frames);
}

// Width and height keep the probe's own number type and become null when the probe lacks them.
Request constantFrameRequest(const std::string& path, const std::string& output, const Reply& probed, double fps,
                             std::int64_t frames, bool hasAudio) {
  Request request = {{"source", path},
                     {"output", output},
                     {"codec", "prores422"},
                     {"width", valueOf(probed, "w")},
                     {"height", valueOf(probed, "h")},
                     {"fps", fps},
                     {"sourceFrames", frames}};
  if (hasAudio) {
    // The sound is taken from the same file as the pictures; without these keys the request names
    // no audio.
    request["audio"] = path;
    request["audioCodec"] = "pcm";
  }
  return request;
}

// The output path is checked before the source is opened, so an existing item ends the call before
// either route begins.
Reply transcodeForResolve(const std::string& path, const std::string& output, bool constantFrames) {
  need(!itemExistsAt(output), "Transcode output already exists");
  MovieAsset asset(path);
  if (constantFrames) return reencodeAtConstantRate(path, output, asset);
  return exportWhole(asset, output);
}
