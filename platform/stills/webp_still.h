#pragma once
// WebP stills through libwebp, the format's own decoder, with libwebpdemux
// for the container: lossy, lossless and animated files, alpha and ICC
// profiles. Only platform/ sources include this.

#include "platform/stills/common/still_reader.h"

// Claims RIFF files of form WEBP. An animated file gives its first frame as
// its canvas shows it (straight alpha, transparent where the frame does not
// cover the canvas); a still gives its picture, RGB or straight-alpha RGBA.
extern const StillReader kWebpStills;
