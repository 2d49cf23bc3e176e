#include "inspect/rgba.h"

#include <limits>
#include <optional>

#include "channel/failure.h"
#include "platform/pictures/surface.h"

namespace {

// width × height × 4 when it fits both a signed 64-bit count and memory sizes.
std::optional<std::size_t> rasterBytes(std::int64_t width, std::int64_t height) {
  std::int64_t pixels, bytes;
  if (width < 0 || height < 0) return std::nullopt;
  if (__builtin_mul_overflow(width, height, &pixels) || __builtin_mul_overflow(pixels, std::int64_t{4}, &bytes))
    return std::nullopt;
  if (static_cast<std::uint64_t>(bytes) > std::numeric_limits<std::size_t>::max()) return std::nullopt;
  return static_cast<std::size_t>(bytes);
}

} // namespace

Raster rgba(const Picture& image) {
  Raster raster;
  raster.width = image.width();
  raster.height = image.height();
  std::optional<std::size_t> count = rasterBytes(raster.width, raster.height);
  if (!count) fail("Could not allocate RGBA image");
  // An opaque picture covers every pixel it is drawn over, so only a picture
  // with alpha, blended over transparent black, needs the memory cleared.
  const bool opaque = image.alpha() == AlphaMode::opaque;
  raster.memory = PixelMemory::allocate(raster.width, raster.height, !opaque);
  if (!raster.memory) fail("Could not allocate RGBA image");
  raster.byteCount = *count;

  const PixelLayout& layout = raster.memory->layout();
  std::optional<Surface> surface = Surface::over(raster.memory->data(), raster.width, raster.height,
                                                 layout.bytesPerRow, SurfaceLayout::rgbaPremultiplied,
                                                 ColorSpace::Kind::srgb);
  if (!surface) fail("Could not allocate RGBA image");
  surface->draw(image);
  raster.memory->packRows();
  // An opaque picture is drawn opaque: there is no alpha to divide out.
  if (!opaque) straightenAlpha(raster.memory->data(), raster.byteCount);
  return raster;
}

void straightenAlpha(std::uint8_t* pixels, std::size_t count) {
  for (std::size_t offset = 0; offset + 3 < count; offset += 4) {
    unsigned a = pixels[offset + 3];
    if (a == 0 || a == 255) continue;
    for (std::size_t c = offset; c < offset + 3; ++c) {
      unsigned straight = (255u * pixels[c] + a / 2) / a;
      pixels[c] = static_cast<std::uint8_t>(straight > 255 ? 255 : straight);
    }
  }
}
