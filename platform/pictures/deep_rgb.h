#pragma once
// 16-bit R'G'B' pictures (a PNG's or a TIFF's, packed, in the machine's
// byte order) drawn at their own size: narrowed to 8 bits in one pass on
// both cores, where the scaler's general path reads them sample by sample.
// Only platform/ sources include this.

#include <cstddef>
#include <cstdint>

extern "C" {
#include <libavutil/frame.h>
}

// Whether frame holds packed 16-bit R, G, B (and A) samples in the
// machine's byte order.
bool isPackedDeepRgb(const AVFrame* frame);

// Writes frame's pixels as 8-bit 4-byte pixels, red first or blue first,
// each sample rounded to the nearest level (alpha 255 when frame has
// none), into rows bytesPerRow apart from dst on.
void narrowDeepRgb(const AVFrame* frame, bool blueFirst, std::uint8_t* dst, std::ptrdiff_t bytesPerRow);
