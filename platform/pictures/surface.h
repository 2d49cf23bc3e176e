#pragma once
// Drawing surfaces: caller memory that pictures are drawn into, scaled,
// colour-managed and blended.

#include <cstddef>
#include <cstdint>
#include <optional>

#include "platform/pictures/picture.h"

enum class SurfaceLayout {
  rgbaPremultiplied, // bytes red, green, blue, alpha
  bgraPremultiplied, // bytes blue, green, red, alpha
};

// A drawing surface over caller memory: width × height pixels of 4 bytes,
// rows bytesPerRow apart, row 0 at the top. It borrows the memory, which
// FFmpeg writes into, so it must be laid out as paddedPixelLayout says
// (platform/pictures/pixel_memory.h): padded rows and slack after the last one.
class Surface {
public:
  // Nothing when the size or row length is unusable (zero, negative, too
  // large for the scaler, rows shorter than the padded row).
  static std::optional<Surface> over(std::uint8_t* memory, std::int64_t width, std::int64_t height,
                                     std::ptrdiff_t bytesPerRow, SurfaceLayout layout, ColorSpace::Kind space);

  int width() const { return width_; }
  int height() const { return height_; }

  // Every pixel set to grey g with alpha a (0…1), premultiplied.
  void fill(double grey, double alpha);
  // The picture scaled to fill the whole surface exactly (bicubic), colours
  // converted into the surface's space, blended source-over. Throws
  // PlatformError when the pixels cannot be converted.
  void draw(const Picture& picture);

private:
  Surface(std::uint8_t* memory, int width, int height, std::ptrdiff_t bytesPerRow, SurfaceLayout layout,
          ColorSpace::Kind space)
      : memory_(memory), width_(width), height_(height), bytesPerRow_(bytesPerRow), layout_(layout), space_(space) {}

  std::uint8_t* memory_;
  int width_, height_;
  std::ptrdiff_t bytesPerRow_;
  SurfaceLayout layout_;
  ColorSpace::Kind space_;
};
