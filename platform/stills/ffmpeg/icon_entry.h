#pragma once
// Windows icons and cursors (ICO, CUR): the first entry of the directory,
// handed to FFmpeg's PNG or BMP decoder, and the AND mask of a bitmap entry,
// which is the entry's transparency when its pixels carry no alpha of their
// own. Only platform/ sources include this.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>

extern "C" {
#include <libavcodec/codec_id.h>
}

#include "platform/av_ptr.h"

// Whether head starts an icon or cursor directory with at least one entry.
bool isIconDirectory(std::span<const std::uint8_t> head);

// The first entry of an icon file, ready for a decoder: a PNG as stored, or
// a bitmap as a BMP file (a file header added, the height that counts both
// bitmap and mask halved).
struct IconEntry {
  AVCodecID codec = AV_CODEC_ID_NONE;
  std::string coded;
  // Bitmaps only: where the AND mask lies in file, and its size in pixels.
  std::optional<std::size_t> maskAt;
  int width = 0, height = 0;
};

// The first entry of the icon file whose bytes are file. Throws
// PlatformError "Cannot decode <path>: <reason>" when the directory or the
// entry does not hold together.
IconEntry firstIconEntry(const std::string& path, std::span<const std::uint8_t> file);

// frame, the decoded bitmap of entry, with its AND mask as its alpha when
// its pixels have none of their own (set bits transparent): converted to
// RGBA for that. Frames with alpha, PNG entries and entries whose mask the
// file cuts short come back unchanged.
av::FramePtr withIconMask(const std::string& path, av::FramePtr frame, const IconEntry& entry,
                          std::span<const std::uint8_t> file);
