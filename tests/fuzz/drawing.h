#pragma once
// Drawing a decoded picture to RGBA as the helper sends it, for the targets
// that decode pictures from memory: the drawing (scaling, colour conversion,
// tone mapping, alpha) is where decoded pixels meet our own code.

#include <cstdint>

#include "inspect/rgba.h"
#include "platform/pictures/picture.h"

// Pictures are drawn only up to this many pixels (512 × 512): a few bytes of
// a fuzzed file can declare a picture of the decoders' own bound (2^27
// pixels), whose drawing takes seconds under the sanitizers and finds
// nothing a small one does not.
inline constexpr std::int64_t kMaxDrawnPixels = std::int64_t{1} << 18;

// Draws picture when it is small enough; a failure reported as an exception
// is the program doing its job.
inline void drawSmall(const Picture& picture) {
  if (std::int64_t{picture.width()} * picture.height() > kMaxDrawnPixels) return;
  try {
    rgba(picture);
  } catch (...) {
  }
}
