#pragma once
// Decoded pictures: a movie frame or a still, with its size as seen, its
// colour space and its alpha.
//
// A Picture is immutable and cheap to copy: copies share the pixels. Its
// pixels stay in the form they were decoded in (YCbCr, palette, grey, 16-bit
// ...) until a Surface draws them (platform/pictures/surface.h), so a movie
// frame is converted exactly once, straight into the caller's memory.

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/limits.h" // kMaxPicturePixels, which pictures are bounded by

// How high-dynamic-range R'G'B' is read: its transfer, its primaries, and
// what the picture says of its brightest light. A picture that carries one
// (Picture::hdr) is tone-mapped into the surface's SDR space when drawn,
// whatever its ColorSpace says (platform/pictures/hdr.h).
struct HdrColour {
  enum class Transfer {
    pq,  // SMPTE ST 2084: absolute light, up to 10000 cd/m²
    hlg, // ARIB STD-B67 (hybrid log-gamma): scene light, shown on a nominal 1000 cd/m² display
  };
  Transfer transfer = Transfer::pq;
  // CIE 1931 x, y of the red, green and blue primaries and of white.
  std::array<double, 8> primaries = kBt2020Primaries;
  // PQ only, cd/m²; 0 when not known: the mastering display's peak and the
  // brightest pixel of the content (MaxCLL).
  double masteringPeak = 0;
  double contentPeak = 0;

  static constexpr std::array<double, 8> kBt2020Primaries = {0.708, 0.292, 0.170, 0.797, 0.131, 0.046, 0.3127, 0.3290};
  bool operator==(const HdrColour&) const = default;
};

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
  // The HDR description of the pixels; none for SDR pictures.
  const std::optional<HdrColour>& hdr() const;
  AlphaMode alpha() const;
  // The same pixel values declared to be in space; nothing when the pixels
  // are grey (one colour component) and space is an RGB space.
  std::optional<Picture> withColorSpace(ColorSpace space) const;

  const Data& data() const { return *data_; }

private:
  std::shared_ptr<const Data> data_;
};
