#pragma once
// Radiance HDR stills (RGBE and XYZE; flat, run-length coded old and new
// style; any of the eight scan orders of the resolution string): our own
// reader, the format being small. Only platform/ sources include this.

#include "platform/stills/common/still_reader.h"

// Claims files that begin "#?RADIANCE" or "#?RGBE". Values are scene-linear
// (XYZE taken to sRGB's primaries): clipped at 1 and sRGB-encoded into
// 16-bit samples. The header's exposure and primaries lines are not
// applied: viewers show the stored values as linear sRGB.
extern const StillReader kRadianceStills;
