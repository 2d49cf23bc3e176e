#pragma once
// Pictures as tightly packed 8-bit sRGB RGBA with straight alpha.

#include <cstddef>
#include <cstdint>

#include "inspect/frame.h"
#include "platform/pictures/picture.h"

// The picture drawn at its own size into a buffer of width × height × 4
// bytes (cleared first when the picture has alpha), then turned to straight
// alpha. Fails with "Could not allocate RGBA image" when the byte count does
// not fit or the memory cannot be had.
Raster rgba(const Picture& image);

// Premultiplied → straight alpha, in place, over count bytes of RGBA pixels:
// colours of pixels with alpha 1…254 become min(255, (255·c + a/2) / a);
// alpha 0 and 255 are left exactly as they are.
void straightenAlpha(std::uint8_t* pixels, std::size_t count);
