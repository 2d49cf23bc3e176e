#include "inspect/probe.h"

#include <cmath>
#include <cstring>

#include "channel/failure.h"
#include "inspect/native_image.h"
#include "platform/reading/asset.h"

namespace {

// Greater than zero and finite: on the bit pattern, 0x0000000000000001 to
// 0x7FEFFFFFFFFFFFFF; subnormals count.
bool isUsableSeconds(double seconds) { return seconds > 0 && std::isfinite(seconds); }

std::int64_t displayExtent(double transformed) { return static_cast<std::int64_t>(std::trunc(std::fabs(transformed))); }

} // namespace

Reply probe(const std::string& path) {
  // A movie already open on the path answers from what was learnt when it
  // was opened; else it is opened here, where the headers alone answer for
  // most movies and frames are decoded only where they do not, and left for
  // the frames the host is likely to ask of it next.
  std::unique_ptr<MovieAsset> opened;
  const MovieAsset* movie = openedMovie(path);
  if (!movie) {
    opened = std::make_unique<MovieAsset>(path, TrackFacts::statedWhereComplete);
    movie = opened.get();
  }
  const MovieAsset& asset = *movie;
  const std::vector<VideoTrack>& tracks = asset.videoTracks();
  need(!tracks.empty(), "No native video track");
  const VideoTrack& track = tracks.front();

  SizeD display = applyTransform(track.naturalSize, track.preferredTransform);
  need(!track.formatSubtypes.empty(), "Native video format description missing");

  double seconds = secondsOf(track.timeRangeDuration);
  if (!isUsableSeconds(seconds)) seconds = secondsOf(asset.duration());
  need(isUsableSeconds(seconds), "Invalid duration");
  // A size that no frame of the track can be decoded or drawn at is not
  // reported as if it could.
  need(track.hasSupportedPictureSize, "Unsupported video picture size");

  Reply result = successReply();
  result["w"] = displayExtent(display.width);
  result["h"] = displayExtent(display.height);
  result["fps"] = static_cast<double>(track.nominalFrameRate); // widened exactly: 29.97f is 29.969999313354492
  result["duration"] = seconds;
  result["codec"] = fourcc(track.formatSubtypes.front());
  if (opened) leaveOpenedMovie(path, std::move(opened));
  return result;
}

std::string fourcc(std::uint32_t code) {
  std::string text(4, '\0');
  for (int i = 0; i < 4; ++i) {
    auto byte = static_cast<unsigned char>(code >> (24 - 8 * i));
    if (byte >= 0x80) return "unknown";
    text[static_cast<size_t>(i)] = static_cast<char>(byte);
  }
  return text;
}
