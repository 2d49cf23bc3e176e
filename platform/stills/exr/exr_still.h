#pragma once
// OpenEXR stills through the OpenEXR library, read from the file's bytes in
// memory: the first part, scanline or tiled, every compression, RGB(A),
// luminance and luminance/chroma, half or float. Only platform/ sources
// include this.

#include "platform/stills/common/still_reader.h"

// Claims files with OpenEXR's magic number. The picture is the display
// window: what the data window leaves of it transparent, what lies outside
// it cut away. Values are scene-linear with premultiplied alpha: made
// straight, in sRGB's primaries (from the file's chromaticities, when it
// states them), clipped at 1 and sRGB-encoded into 16-bit samples.
extern const StillReader kExrStills;
