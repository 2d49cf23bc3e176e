#pragma once
// What an export takes of its source: the first video track and every audio
// track, how the video is shown, and whether the source is already in the
// form the export writes. Only platform/ sources include this.

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

extern "C" {
#include <libavformat/avformat.h>
}

// The streams an export takes: the first video track and every audio track.
struct SourceLayout {
  int video = -1;
  std::vector<int> audio;
};

// The layout of the opened source. The export opens the source again on its
// own thread, and what is at the path may have changed since the caller
// looked at it: a file without video now fails the export (PlatformError).
SourceLayout exportLayoutOf(const AVFormatContext* format, const std::string& sourcePath);

// The stream's display matrix (QuickTime layout), or none.
std::optional<std::array<std::int32_t, 9>> displayMatrixOf(const AVStream* stream);

// Whether the source holds ProRes 422 (proxy, LT, standard or HQ) and only
// linear PCM sound, or none: then it is copied as it is.
bool isAlreadyProResWithPcm(const AVFormatContext* format, const SourceLayout& layout);
