#include "platform/stills/png/png_still.h"

#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <spng.h>

#include "platform/av_ptr.h"
#include "platform/stills/common/fresh_frame.h"
#include "platform/stills/png/png_colour.h"

namespace {

constexpr std::string_view kSignature = "\x89PNG\r\n\x1a\n";

// Ancillary chunks (text, profiles, EXIF) are kept in memory while the file
// is read: each at most this large, all together at most twice that.
constexpr std::size_t kMaxChunkBytes = std::size_t{64} << 20;

struct SpngDeleter {
  void operator()(spng_ctx* context) const { spng_ctx_free(context); }
};
using SpngPtr = std::unique_ptr<spng_ctx, SpngDeleter>;

// How the decoded pixels are laid out: libspng's output format and flags,
// and the frame format that holds them.
struct PngLayout {
  int format = SPNG_FMT_PNG;
  int flags = 0;
  AVPixelFormat pixels = AV_PIX_FMT_NONE;
  AlphaMode alpha = AlphaMode::opaque;
};

// Each kind as stored where a frame format holds it (16-bit samples in the
// machine's order); transparency of tRNS as an alpha channel.
PngLayout layoutFor(const spng_ihdr& header, bool transparency) {
  const bool deep = header.bit_depth == 16;
  const AlphaMode straight = AlphaMode::straight;
  switch (header.color_type) {
  case SPNG_COLOR_TYPE_TRUECOLOR:
    if (transparency)
      return deep ? PngLayout{SPNG_FMT_RGBA16, SPNG_DECODE_TRNS, AV_PIX_FMT_RGBA64, straight}
                  : PngLayout{SPNG_FMT_RGBA8, SPNG_DECODE_TRNS, AV_PIX_FMT_RGBA, straight};
    return deep ? PngLayout{SPNG_FMT_PNG, 0, AV_PIX_FMT_RGB48, AlphaMode::opaque}
                : PngLayout{SPNG_FMT_RGB8, 0, AV_PIX_FMT_RGB24, AlphaMode::opaque};
  case SPNG_COLOR_TYPE_TRUECOLOR_ALPHA:
    return {SPNG_FMT_PNG, 0, deep ? AV_PIX_FMT_RGBA64 : AV_PIX_FMT_RGBA, straight};
  case SPNG_COLOR_TYPE_GRAYSCALE:
    if (transparency)
      return deep ? PngLayout{SPNG_FMT_GA16, SPNG_DECODE_TRNS, AV_PIX_FMT_YA16, straight}
                  : PngLayout{SPNG_FMT_GA8, SPNG_DECODE_TRNS, AV_PIX_FMT_YA8, straight};
    return deep ? PngLayout{SPNG_FMT_PNG, 0, AV_PIX_FMT_GRAY16, AlphaMode::opaque}
                : PngLayout{SPNG_FMT_G8, 0, AV_PIX_FMT_GRAY8, AlphaMode::opaque};
  case SPNG_COLOR_TYPE_GRAYSCALE_ALPHA:
    return {SPNG_FMT_PNG, 0, deep ? AV_PIX_FMT_YA16 : AV_PIX_FMT_YA8, straight};
  default: // palette
    if (transparency) return {SPNG_FMT_RGBA8, SPNG_DECODE_TRNS, AV_PIX_FMT_RGBA, straight};
    return {SPNG_FMT_RGB8, 0, AV_PIX_FMT_RGB24, AlphaMode::opaque};
  }
}

bool isGrey(const spng_ihdr& header) {
  return header.color_type == SPNG_COLOR_TYPE_GRAYSCALE || header.color_type == SPNG_COLOR_TYPE_GRAYSCALE_ALPHA;
}

// The colour the file states, in the order that a reader honours it: an
// ICC profile (usable or not: a file that has one says nothing else), the
// sRGB chunk, then gAMA and cHRM.
ColorSpace statedSpace(spng_ctx* png, bool grey) {
  spng_iccp profile{};
  if (spng_get_iccp(png, &profile) == 0) {
    const auto* bytes = reinterpret_cast<const std::uint8_t*>(profile.profile);
    return stillProfileSpace({bytes, bytes + profile.profile_len});
  }
  std::uint8_t intent = 0;
  if (spng_get_srgb(png, &intent) == 0) return ColorSpace::named(ColorSpace::Kind::srgb);
  std::optional<double> gamma;
  if (double value = 0; spng_get_gama(png, &value) == 0) gamma = value;
  std::optional<PngChromaticities> chromaticities;
  if (spng_chrm c{}; spng_get_chrm(png, &c) == 0)
    chromaticities = PngChromaticities{c.white_point_x, c.white_point_y, c.red_x, c.red_y,
                                       c.green_x,       c.green_y,       c.blue_x, c.blue_y};
  return pngStatedSpace(gamma, chromaticities, grey);
}

[[noreturn]] void refusePng(const StillFile& file, int status) { refuseStill(file, spng_strerror(status)); }

SpngPtr openPng(const StillFile& file, std::span<const std::uint8_t> bytes) {
  // The checksums of the pixel data (each IDAT chunk's CRC and the zlib
  // stream's Adler-32) cost a tenth of the decoding and guard only against
  // accidental damage: a hostile file carries right ones as easily, and the
  // decoder checks every length and offset whatever they say. A damaged
  // file shows what it holds, as FFmpeg's decoder shows it.
  // Ancillary chunks, small, keep theirs: a damaged one is left out.
  SpngPtr png(spng_ctx_new(SPNG_CTX_IGNORE_ADLER32));
  if (!png) refuseStill(file, "out of memory");
  spng_set_crc_action(png.get(), SPNG_CRC_USE, SPNG_CRC_DISCARD);
  spng_set_chunk_limits(png.get(), kMaxChunkBytes, 2 * kMaxChunkBytes);
  if (int status = spng_set_png_buffer(png.get(), bytes.data(), bytes.size())) refusePng(file, status);
  return png;
}

// Every row, straight into the frame; an interlaced file's rows are
// filled in over its seven passes.
void decodeRows(const StillFile& file, spng_ctx* png, const PngLayout& layout, AVFrame* frame) {
  if (int status = spng_decode_image(png, nullptr, 0, layout.format, layout.flags | SPNG_DECODE_PROGRESSIVE))
    refusePng(file, status);
  std::size_t size = 0;
  if (int status = spng_decoded_image_size(png, layout.format, &size)) refusePng(file, status);
  const std::size_t rowBytes = size / static_cast<std::size_t>(frame->height);
  if (rowBytes > static_cast<std::size_t>(frame->linesize[0])) refuseStill(file, "the rows are wider than the picture");
  int status = 0;
  do {
    spng_row_info row{};
    if ((status = spng_get_row_info(png, &row))) break;
    status = spng_decode_row(png, frame->data[0] + std::ptrdiff_t(row.row_num) * frame->linesize[0], rowBytes);
  } while (status == 0);
  if (status != SPNG_EOI) refusePng(file, status);
}

bool claimsPng(StillFile& file) {
  std::span<const std::uint8_t> head = file.head();
  return head.size() >= kSignature.size() && std::memcmp(head.data(), kSignature.data(), kSignature.size()) == 0;
}

Picture decodePng(StillFile& file) {
  SpngPtr png = openPng(file, file.bytes());
  spng_ihdr header{};
  if (int status = spng_get_ihdr(png.get(), &header)) refusePng(file, status);
  checkStillSize(file.path(), header.width, header.height);
  spng_trns transparency{};
  const PngLayout layout = layoutFor(header, spng_get_trns(png.get(), &transparency) == 0);
  ColorSpace space = statedSpace(png.get(), isGrey(header));
  av::FramePtr frame =
      stillFrame(file.path(), static_cast<int>(header.width), static_cast<int>(header.height), layout.pixels);
  decodeIntoFreshFrame(frame.get(), [&] { decodeRows(file, png.get(), layout, frame.get()); });
  return readerPicture(std::move(frame), std::move(space), layout.alpha);
}

} // namespace

const StillReader kPngStills = {"PNG", claimsPng, decodePng};
