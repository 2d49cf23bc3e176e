#pragma once
// TIFF and BigTIFF stills through libtiff: the first directory, strips or
// tiles, contiguous or planar, every compression libtiff decodes; grey
// (1 to 16 bits, floating point), palette, RGB, YCbCr, CMYK and CIE L*a*b*,
// with associated or unassociated alpha. Only platform/ sources include this.

#include "platform/stills/common/still_reader.h"

// Claims files that start with a TIFF or BigTIFF header, either byte order.
// Pictures deeper than 8 bits keep 16 bits up to the drawing; CMYK (through
// the file's ICC profile when it has one) and L*a*b* become sRGB here, other
// pictures keep the file's profile. The Orientation tag is not applied.
extern const StillReader kTiffStills;
