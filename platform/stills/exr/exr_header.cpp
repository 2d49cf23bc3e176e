#include "platform/stills/exr/exr_header.h"

#include <algorithm>
#include <cstring>
#include <string_view>

#include "platform/limits.h"
#include "platform/stills/common/still_reader.h"

namespace {

// Header attributes are a name, a type name, a 32-bit little-endian size
// and the value; the header ends with an empty name.
class HeaderCursor {
public:
  HeaderCursor(std::span<const std::uint8_t> bytes, std::size_t at) : bytes_(bytes), at_(at) {}

  bool text(std::string_view& out) {
    const auto* begin = bytes_.data() + at_;
    const void* end = std::memchr(begin, 0, bytes_.size() - at_);
    if (!end) return false;
    out = {reinterpret_cast<const char*>(begin), static_cast<std::size_t>(static_cast<const std::uint8_t*>(end) - begin)};
    at_ += out.size() + 1;
    return true;
  }
  bool skip(std::size_t count) {
    if (count > bytes_.size() - at_) return false;
    at_ += count;
    return true;
  }
  bool int32(std::int64_t& out) {
    if (bytes_.size() - at_ < 4) return false;
    const std::uint8_t* p = bytes_.data() + at_;
    out = static_cast<std::int32_t>(p[0] | p[1] << 8 | p[2] << 16 | std::uint32_t(p[3]) << 24);
    at_ += 4;
    return true;
  }
  bool uint32(std::int64_t& out) {
    if (!int32(out)) return false;
    out &= 0xFFFFFFFF;
    return true;
  }
  // The next size bytes; fewer when the bytes end before them.
  std::span<const std::uint8_t> value(std::size_t size) const {
    return bytes_.subspan(at_, std::min(size, bytes_.size() - at_));
  }

private:
  std::span<const std::uint8_t> bytes_;
  std::size_t at_;
};

std::optional<ExrBox> boxOf(std::span<const std::uint8_t> value) {
  if (value.size() != 16) return std::nullopt;
  HeaderCursor fields(value, 0);
  ExrBox box;
  if (!fields.int32(box.xMin) || !fields.int32(box.yMin) || !fields.int32(box.xMax) || !fields.int32(box.yMax))
    return std::nullopt;
  return box;
}

// Scan lines per chunk, for each compression OpenEXR numbers.
std::int64_t linesPerChunk(int compression) {
  switch (compression) {
  case 0:                   // none
  case 1:                   // RLE
  case 2: return 1;         // ZIPS
  case 3:                   // ZIP
  case 5: return 16;        // PXR24
  case 4:                   // PIZ
  case 6:                   // B44
  case 7:                   // B44A
  case 8: return 32;        // DWAA
  case 9: return 256;       // DWAB
  default: return 256;
  }
}

std::int64_t chunksAlong(std::int64_t size, std::int64_t step) { return (size + step - 1) / step; }

} // namespace

bool hasExrSignature(std::span<const std::uint8_t> head) {
  return head.size() >= 4 && head[0] == 0x76 && head[1] == 0x2f && head[2] == 0x31 && head[3] == 0x01;
}

ExrDeclared exrDeclared(std::span<const std::uint8_t> file) {
  ExrDeclared declared;
  if (file.size() < 8) return declared;
  HeaderCursor cursor(file, 8); // after the magic number and the version
  for (;;) {
    std::string_view name, type;
    std::int64_t size = 0;
    if (!cursor.text(name) || name.empty() || !cursor.text(type) || !cursor.int32(size) || size < 0) break;
    const std::span<const std::uint8_t> value = cursor.value(static_cast<std::size_t>(size));
    if (value.size() != static_cast<std::size_t>(size)) break;
    cursor.skip(value.size());
    if (type == "box2i" && name == "dataWindow") declared.dataWindow = boxOf(value);
    if (type == "box2i" && name == "displayWindow") declared.displayWindow = boxOf(value);
    if (type == "compression" && size == 1) declared.compression = value[0];
    if (type == "tiledesc" && size == 9) {
      HeaderCursor fields(value, 0);
      std::int64_t width = 0, height = 0;
      fields.uint32(width);
      fields.uint32(height);
      declared.tileWidth = width;
      declared.tileHeight = height;
    }
  }
  return declared;
}

void checkExrDeclared(const std::string& path, const ExrDeclared& declared, std::int64_t fileSize) {
  if (declared.displayWindow) checkStillSize(path, declared.displayWindow->width(), declared.displayWindow->height());
  if (!declared.dataWindow) return;
  const ExrBox& data = *declared.dataWindow;
  checkStillSize(path, data.width(), data.height());
  // Every chunk of the first level has an 8-byte entry in the offset table
  // that follows the header.
  std::int64_t chunks = 0;
  if (declared.tileWidth && declared.tileHeight) {
    const std::int64_t tileWidth = *declared.tileWidth, tileHeight = *declared.tileHeight;
    // A tile is decoded whole into a buffer of its own: no larger than
    // the picture, or than a modest square where the picture is smaller.
    constexpr std::int64_t kSmallTile = std::int64_t{1} << 20;
    if (tileWidth < 1 || tileHeight < 1 || tileWidth * tileHeight > std::max(kSmallTile, data.width() * data.height()))
      refuseStill(path, "the tile size is not supported");
    chunks = chunksAlong(data.width(), tileWidth) * chunksAlong(data.height(), tileHeight);
  } else {
    chunks = chunksAlong(data.height(), linesPerChunk(declared.compression.value_or(0)));
  }
  if (chunks > fileSize / 8) refuseStill(path, "the file is too short for the picture it declares");
}
