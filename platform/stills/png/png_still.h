#pragma once
// PNG stills through libspng: every colour type and bit depth, Adam7
// interlacing, transparency (alpha channels, and tRNS for palettes, grey
// and true colour), and the colour the file states: an ICC profile, the
// sRGB chunk, or gAMA and cHRM. Only platform/ sources include this.

#include "platform/stills/common/still_reader.h"

// Claims files that open with the PNG signature. 16-bit files stay 16-bit
// until they are drawn; alpha is straight. An animated PNG gives its
// default image (the one a reader without animation shows).
extern const StillReader kPngStills;
