#pragma once
// JPEG XL stills through libjxl, with its thread runner on every core. Only
// platform/ sources include this.

#include "platform/stills/common/still_reader.h"

// Claims JPEG XL files, bare codestreams and the box container alike. Gives
// the first frame as stored (the orientation field is not applied), its
// samples deeper than 8 bits kept at 16 bits up to the drawing, alpha
// straight (premultiplied files are divided out). Colour: the pixels in the
// file's own space with its profile; XYB-coded (lossy) files whose original
// space is an ICC profile or an HDR transfer are decoded into sRGB.
extern const StillReader kJxlStills;
