#pragma once
// The one way in for still readers: each family of picture formats (see
// platform/stills/still.cpp for the table of them) is a StillReader that
// says whether a file is its own and decodes the file's first picture.
// still.cpp picks among them by content. Only platform/ sources include this.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

extern "C" {
#include <libavutil/buffer.h>
#include <libavutil/pixfmt.h>
}

#include "platform/av_ptr.h"
#include "platform/files/unique_fd.h"
#include "platform/pictures/picture.h"

// A picture file opened for one still: its first bytes at once, its whole
// content on demand (read once, into memory kept from one still to the next
// on this thread, and followed by FFmpeg's zeroed input padding).
class StillFile {
public:
  // Opens path, which must be a regular file. Throws PlatformError.
  explicit StillFile(const std::string& path);
  // A picture file's bytes held in memory (borrowed: they must outlive the
  // object), named name in messages and by its extension. For the fuzz
  // targets, which read no files; the helper itself opens paths.
  StillFile(const std::string& name, std::span<const std::uint8_t> bytes);
  StillFile(const StillFile&) = delete;
  StillFile& operator=(const StillFile&) = delete;

  const std::string& path() const { return path_; }
  std::int64_t size() const { return size_; }
  // Up to the first 256 bytes: enough for every family's signature.
  std::span<const std::uint8_t> head() const { return {head_, headSize_}; }
  // Whether the file's last bytes are suffix, read without reading the rest.
  bool endsWith(std::string_view suffix) const;
  // The file name's extension after its last dot, in lower case; empty when none.
  std::string extension() const;
  // The whole file. Valid until the next StillFile on this thread reads its
  // own. Throws PlatformError when the file is too large or cannot be read.
  std::span<const std::uint8_t> bytes();
  // The same bytes as an FFmpeg buffer, for a packet to reference.
  AVBufferRef* buffer();
  // The bytes given in place of a file, when there are.
  const std::optional<std::span<const std::uint8_t>>& inMemory() const { return memory_; }

private:
  std::string path_;
  UniqueFd fd_;
  std::optional<std::span<const std::uint8_t>> memory_;
  std::int64_t size_ = 0;
  std::uint8_t head_[256] = {};
  std::size_t headSize_ = 0;
  AVBufferRef* whole_ = nullptr; // borrowed from the thread's buffer once read
};

struct StillReader {
  const char* family;
  // Whether file is this family's, judged by its content (its first bytes;
  // a family whose formats share another's signature may look further).
  bool (*claims)(StillFile& file);
  // The file's first picture, as stored (no orientation applied), refused
  // by checkStillSize before any pixel memory is allocated. Throws
  // PlatformError "Cannot decode <path>: <the library's own words>".
  Picture (*decode)(StillFile& file);
};

// Throws PlatformError "Cannot decode <path>: <reason>".
[[noreturn]] void refuseStill(const StillFile& file, const std::string& reason);
[[noreturn]] void refuseStill(const std::string& path, const std::string& reason);

// The bound every reader applies to the size a file declares, before it
// allocates pixels: each side at least 1 and at most kMaxPicturePixels
// pixels in all. Otherwise refuses with "the picture size is not supported".
void checkStillSize(const std::string& path, std::int64_t width, std::int64_t height);

// A frame of width × height pixels of format for a reader to decode into,
// laid out as FFmpeg lays out its own (rows aligned and padded, slack after
// the last) but taken with malloc: blocks of a large picture then go back
// to the heap and serve the next still, where FFmpeg's aligned allocations
// come fresh from the kernel, page by page, every time. Throws PlatformError.
av::FramePtr stillFrame(const std::string& path, int width, int height, AVPixelFormat format);

// The picture a reader decoded into frame: R'G'B' or grey pixels in space,
// with alpha as given. The bytes between each row's last pixel and the next
// row, which decoders leave unwritten, are zeroed (clearRowPadding).
Picture readerPicture(av::FramePtr frame, ColorSpace space, AlphaMode alpha);

// Zeroes the bytes after each row's last pixel up to the next row: the
// scaler's SIMD reads whole groups of pixels past a row's end (and drops
// what it makes of them), and memory checkers rightly ask that what it
// reads was written. A few bytes a row, in pages the decoder just wrote.
void clearRowPadding(AVFrame* frame);

// The colour space an embedded ICC profile gives: the profile, when Little
// CMS reads it and it describes colours of a device or a colour space
// (input, display, output or colour-space class, RGB, grey or CMYK); else
// none (untagged, drawn as sRGB). An empty, truncated or unrelated profile
// is no reason to refuse a picture.
ColorSpace stillProfileSpace(std::vector<std::uint8_t> profile);
