#include "platform/stills/ffmpeg/icon_entry.h"

#include <cstring>

extern "C" {
#include <libavutil/pixdesc.h>
#include <libswscale/swscale.h>
}

#include "platform/error.h"
#include "platform/pictures/picture_frame.h"

namespace {

constexpr std::size_t kDirectoryBytes = 6, kEntryBytes = 16, kBmpFileHeaderBytes = 14;

std::uint32_t le16(const std::uint8_t* p) { return p[0] | p[1] << 8; }
std::uint32_t le32(const std::uint8_t* p) { return p[0] | p[1] << 8 | p[2] << 16 | std::uint32_t(p[3]) << 24; }
void putLe32(std::uint8_t* p, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) p[i] = static_cast<std::uint8_t>(v >> (8 * i));
}

[[noreturn]] void refuseIcon(const std::string& path, const std::string& reason) {
  throw PlatformError("Cannot decode " + path + ": " + reason);
}

// Bytes of one bitmap row: rows are padded to whole 32-bit words.
std::uint64_t rowBytes(std::uint64_t width, std::uint64_t bitsPerPixel) { return (width * bitsPerPixel + 31) / 32 * 4; }

} // namespace

bool isIconDirectory(std::span<const std::uint8_t> head) {
  if (head.size() < kDirectoryBytes + kEntryBytes) return false;
  const std::uint32_t type = le16(head.data() + 2);
  return le16(head.data()) == 0 && (type == 1 || type == 2) && le16(head.data() + 4) > 0;
}

IconEntry firstIconEntry(const std::string& path, std::span<const std::uint8_t> file) {
  if (!isIconDirectory(file)) refuseIcon(path, "not an icon file");
  const std::uint8_t* entry = file.data() + kDirectoryBytes;
  const std::uint64_t size = le32(entry + 8), offset = le32(entry + 12);
  if (size < 8 || offset > file.size() || size > file.size() - offset) refuseIcon(path, "the icon entry lies outside the file");
  const std::uint8_t* data = file.data() + offset;

  IconEntry icon;
  if (std::memcmp(data, "\x89PNG\r\n\x1a\n", 8) == 0) {
    icon.codec = AV_CODEC_ID_PNG;
    icon.coded.assign(reinterpret_cast<const char*>(data), size);
    return icon;
  }
  // A bitmap information header (BITMAPINFOHEADER or a later, longer one),
  // whose height counts the colour rows and the mask rows below them.
  const std::uint32_t headerBytes = size >= 4 ? le32(data) : 0;
  if (headerBytes < 40 || headerBytes > size) refuseIcon(path, "the icon entry is neither PNG nor a bitmap");
  const auto width = static_cast<std::int32_t>(le32(data + 4));
  const auto doubledHeight = static_cast<std::int32_t>(le32(data + 8));
  const std::uint32_t bitsPerPixel = le16(data + 14);
  if (width <= 0 || doubledHeight <= 1 || bitsPerPixel == 0 || bitsPerPixel > 32)
    refuseIcon(path, "the icon bitmap's header does not hold together");
  std::uint64_t colours = le32(data + 32);
  if (bitsPerPixel <= 8 && colours == 0) colours = 1u << bitsPerPixel;
  if (colours > 256) refuseIcon(path, "the icon bitmap's palette does not hold together");

  icon.codec = AV_CODEC_ID_BMP;
  icon.width = width;
  icon.height = doubledHeight / 2;
  const std::uint64_t pixelsAt = headerBytes + colours * 4;
  icon.coded.assign(kBmpFileHeaderBytes, '\0');
  icon.coded.append(reinterpret_cast<const char*>(data), size);
  auto* bmp = reinterpret_cast<std::uint8_t*>(icon.coded.data());
  bmp[0] = 'B';
  bmp[1] = 'M';
  putLe32(bmp + 2, static_cast<std::uint32_t>(icon.coded.size()));
  putLe32(bmp + 10, static_cast<std::uint32_t>(kBmpFileHeaderBytes + pixelsAt));
  putLe32(bmp + kBmpFileHeaderBytes + 8, static_cast<std::uint32_t>(icon.height));
  if (bitsPerPixel <= 8) putLe32(bmp + kBmpFileHeaderBytes + 32, static_cast<std::uint32_t>(colours));

  // The mask follows the colour rows: one bit a pixel, rows padded to words.
  const std::uint64_t maskAt = pixelsAt + rowBytes(static_cast<std::uint64_t>(width), bitsPerPixel) * icon.height;
  if (maskAt + rowBytes(static_cast<std::uint64_t>(width), 1) * icon.height <= size)
    icon.maskAt = static_cast<std::size_t>(offset + maskAt);
  return icon;
}

av::FramePtr withIconMask(const std::string& path, av::FramePtr frame, const IconEntry& entry,
                          std::span<const std::uint8_t> file) {
  const AVPixFmtDescriptor* format = av_pix_fmt_desc_get(formatOf(frame.get()));
  // A bitmap's palette has no alpha (FFmpeg fills it in opaque); 32-bit
  // pixels whose alpha is all zero come out without an alpha channel.
  const bool ownAlpha = format && (format->flags & AV_PIX_FMT_FLAG_ALPHA) && !(format->flags & AV_PIX_FMT_FLAG_PAL);
  if (!entry.maskAt || !format || ownAlpha) return frame;
  if (frame->width != entry.width || frame->height != entry.height) return frame;

  av::FramePtr rgba = av::makeFrame();
  rgba->format = AV_PIX_FMT_RGBA;
  rgba->width = frame->width;
  rgba->height = frame->height;
  if (int status = av_frame_get_buffer(rgba.get(), 0); status < 0) throwAverror("Cannot decode " + path, status);
  av::SwsPtr convert(sws_getContext(frame->width, frame->height, formatOf(frame.get()), rgba->width, rgba->height,
                                    AV_PIX_FMT_RGBA, SWS_POINT, nullptr, nullptr, nullptr));
  if (!convert) refuseIcon(path, "the icon's pixels cannot be converted");
  sws_scale(convert.get(), frame->data, frame->linesize, 0, frame->height, rgba->data, rgba->linesize);

  // Mask rows run bottom to top, like the bitmap's own.
  const std::uint64_t maskRow = rowBytes(static_cast<std::uint64_t>(entry.width), 1);
  for (int y = 0; y < rgba->height; ++y) {
    const std::uint8_t* mask = file.data() + *entry.maskAt + maskRow * static_cast<std::uint64_t>(rgba->height - 1 - y);
    std::uint8_t* pixel = rgba->data[0] + std::ptrdiff_t(y) * rgba->linesize[0];
    for (int x = 0; x < rgba->width; ++x, pixel += 4)
      pixel[3] = (mask[x >> 3] >> (7 - (x & 7)) & 1) ? 0 : 255;
  }
  return rgba;
}
