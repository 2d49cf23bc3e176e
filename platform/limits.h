#pragma once
// Limits that hold across the whole process, below every family of the
// platform layer: files, reading and pictures all bound their work by them.

#include <cstdint>

// The most pixels a decoded picture or frame may have (2^27, e.g. 16384 ×
// 8192, or a 100-megapixel camera's stills). Decoders refuse larger pictures
// before allocating them, so a file that declares huge dimensions costs no
// memory.
inline constexpr std::int64_t kMaxPicturePixels = std::int64_t{1} << 27;

// The most a movie's stored picture may be stretched along one side to reach
// the size it is shown at (by its pixel aspect ratio or its display matrix):
// far beyond any real one (anamorphic pixels are at most 2:1), and within what
// FFmpeg's scaler can stretch (about 6500 times).
inline constexpr double kMaxPictureStretch = 4096;
