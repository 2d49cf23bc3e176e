#pragma once
// Decoded pictures: a movie frame or a still, with its size as seen, its
// colour space and its alpha.
//
// A Picture is immutable and cheap to copy: copies share the pixels. Its
// pixels stay in the form they were decoded in (YCbCr, palette, grey, 16-bit
// ...) until a Surface draws them (platform/pictures/surface.h), so a movie
// frame is converted exactly once, straight into the caller's memory.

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
