#pragma once
// Decoded pictures and the drawing surfaces they are drawn into.
//
// A Picture is immutable and cheap to copy: copies share the pixels. Its
// pixels stay in the form they were decoded in (YCbCr, palette, grey, 16-bit
// ...) until a Surface draws them, so a movie frame is converted exactly once,
// straight into the caller's memory.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

// The most pixels a decoded picture or frame may have (2^27, e.g. 16384 ×
// 8192, or a 100-megapixel camera's stills). Decoders refuse larger pictures
// before allocating them, so a file that declares huge dimensions costs no
// memory.
inline constexpr std::int64_t kMaxPicturePixels = std::int64_t{1} << 27;

struct ColorSpace {
  enum class Kind {
    srgb,
    itur709,
    // No tag: drawn as sRGB.
    untagged,
    // An embedded ICC profile, in iccProfile.
    iccProfile,
    // R'G'B' of a video frame: taken to be in the surface's own space, so
    // drawing never converts it.
    surfaceNative,
  };
  Kind kind = Kind::untagged;
  std::vector<std::uint8_t> iccProfile;

  static ColorSpace named(Kind kind) { return ColorSpace{kind, {}}; }
};

enum class AlphaMode { opaque, straight, premultiplied };

class Picture {
public:
  struct Data; // the pixels and how to read them; platform/pictures/picture_frame.h
  explicit Picture(std::shared_ptr<const Data> data);

  // Size in pixels as the picture is meant to be seen.
  int width() const;
  int height() const;
  const ColorSpace& colorSpace() const;
  AlphaMode alpha() const;
  // The same pixel values declared to be in space; nothing when the pixels
  // are grey (one colour component) and space is an RGB space.
  std::optional<Picture> withColorSpace(ColorSpace space) const;

  const Data& data() const { return *data_; }

private:
  std::shared_ptr<const Data> data_;
};

// The first image of a picture file (PNG, JPEG, TIFF, WebP, BMP, GIF and the
// other single-image formats FFmpeg decodes), chosen by the file's content.
// Orientation tags are not applied. Throws PlatformError.
Picture decodeStill(const std::string& path);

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
