#pragma once
// Colour management of pictures drawn into a surface: from the picture's
// colour space (sRGB, ITU-R 709, untagged, an embedded ICC profile) into the
// surface's, through Little CMS. Video frames' R'G'B' is the surface's own
// and is never converted. Only platform/ sources include this.

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>

#include "platform/colour/colour_space.h"

// How a picture's colours reach a surface's space: not at all, through an
// RGB transform, or, for grey pictures with a grey profile, through a table
// of the 256 grey levels.
struct ColourConversion {
  struct TransformDeleter {
    void operator()(void* transform) const;
  };
  using TransformPtr = std::unique_ptr<void, TransformDeleter>;

  TransformPtr rgb;
  bool greyTable = false;
  std::array<std::array<std::uint8_t, 3>, 256> grey{};

  bool needed() const { return rgb || greyTable; }
};

// The order of the colour bytes in the 4-byte pixels converted.
enum class ColourOrder { rgba, bgra };

// The conversion of colours in space into target, for pixels in order; grey
// says whether the picture was decoded as grey, which a grey profile then
// describes. None needed when the spaces agree or a profile does not describe
// the pixels (it is then ignored, and the picture taken as sRGB).
ColourConversion conversionFor(const ColorSpace& space, bool grey, ColorSpace::Kind target, ColourOrder order);

// Converts straight-alpha (or opaque) 4-byte pixels in place.
void convertColours(const ColourConversion& conversion, std::uint8_t* pixels, int width, int height,
                    std::ptrdiff_t bytesPerRow);
