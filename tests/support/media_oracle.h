#pragma once
// What the ffmpeg and ffprobe programs make of a fixture, as the oracle for
// frames and stills.

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "support/fixtures.h"

struct RgbaFrames {
  int width = 0, height = 0;
  std::vector<std::string> frames; // each width × height × 4 bytes

  const std::uint8_t* pixel(std::size_t frame, int x, int y) const {
    return reinterpret_cast<const std::uint8_t*>(frames.at(frame).data()) + (std::size_t(y) * width + x) * 4;
  }
};

// Every frame ffmpeg decodes from path, in presentation order, as RGBA, rotated
// as ffmpeg shows it; width and height are those of the shown picture.
// inputOptions go before the input (a decoder of choice, say).
inline RgbaFrames ffmpegFrames(const std::string& path, int width, int height, const std::string& inputOptions = "") {
  RgbaFrames out{width, height, {}};
  std::string all = runCommand("ffmpeg -nostdin -v error " + inputOptions + " -i " + shellQuote(path) +
                               " -fps_mode passthrough -f rawvideo -pix_fmt rgba - 2>/dev/null");
  std::size_t size = std::size_t(width) * height * 4;
  for (std::size_t at = 0; at + size <= all.size(); at += size) out.frames.push_back(all.substr(at, size));
  return out;
}

// The first picture of path as ImageMagick's convert decodes it, as stored
// (no orientation applied), as 8-bit RGBA; no frame when it cannot.
inline RgbaFrames magickPicture(const std::string& path, int width, int height) {
  RgbaFrames out{width, height, {}};
  std::string all = runCommand("convert " + shellQuote(path + "[0]") + " -depth 8 rgba:- 2>/dev/null");
  if (all.size() == std::size_t(width) * height * 4) out.frames.push_back(all);
  return out;
}

// How far two RGBA pictures of one size lie apart: the mean difference of
// their visible colour (each colour level multiplied by its alpha, so that
// the colour of a transparent pixel counts for nothing) and of their alpha,
// in levels.
struct PictureDifference {
  double colour = 0, alpha = 0;
};
inline PictureDifference pictureDifference(const std::uint8_t* got, const std::uint8_t* expected, std::size_t size) {
  double colour = 0, alpha = 0;
  for (std::size_t i = 0; i + 3 < size; i += 4) {
    alpha += std::abs(int(got[i + 3]) - int(expected[i + 3]));
    for (std::size_t c = 0; c < 3; ++c)
      colour += std::abs(got[i + c] * got[i + 3] - expected[i + c] * expected[i + 3]) / 255.0;
  }
  const double pixels = static_cast<double>(size / 4);
  return {colour / (pixels * 3), alpha / pixels};
}

// The presentation time of each frame ffprobe decodes, in seconds, in order.
inline std::vector<double> ffprobeFrameTimes(const std::string& path) {
  std::string text = runCommand("ffprobe -v error -select_streams v:0 -show_entries frame=best_effort_timestamp_time "
                                "-of csv=p=0 " + shellQuote(path));
  std::vector<double> times;
  std::size_t start = 0;
  while (start < text.size()) {
    std::size_t end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    std::string line = text.substr(start, end - start);
    if (!line.empty() && line != "N/A") times.push_back(std::stod(line));
    start = end + 1;
  }
  return times;
}

// The index of the frame shown at t: the last whose time, counted from the
// first frame, is at or before t (t rounded to 1/60000 s as the helper does).
inline std::size_t shownFrameIndex(const std::vector<double>& times, double t) {
  double ticks = t > 0 ? static_cast<double>(static_cast<std::int64_t>(t * 60000 + 0.5)) : 0;
  std::size_t shown = 0;
  for (std::size_t i = 0; i < times.size(); ++i)
    if ((times[i] - times[0]) * 60000 <= ticks + 1e-6) shown = i;
  return shown;
}

// Largest difference between two equally long byte strings.
inline int maxDifference(const std::uint8_t* a, const std::uint8_t* b, std::size_t size) {
  int worst = 0;
  for (std::size_t i = 0; i < size; ++i) worst = std::max(worst, std::abs(int(a[i]) - int(b[i])));
  return worst;
}
