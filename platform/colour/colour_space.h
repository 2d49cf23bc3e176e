#pragma once
// What a picture's colours are: the colour space its R'G'B' is in, and, for
// high-dynamic-range pixels, how their light is read. Drawing converts from
// these into a surface's space.

#include <array>
#include <cstdint>
#include <vector>

// How high-dynamic-range R'G'B' is read: its transfer, its primaries, and
// what the picture says of its brightest light. A picture that carries one
// (Picture::hdr) is tone-mapped into the surface's SDR space when drawn,
// whatever its ColorSpace says (platform/colour/hdr.h).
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
