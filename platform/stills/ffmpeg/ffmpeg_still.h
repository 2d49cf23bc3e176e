#pragma once
// Stills through FFmpeg's single-picture decoders: GIF, BMP, ICO and CUR,
// TGA, JPEG 2000 and the other formats an FFmpeg demuxer recognises as one
// picture, and the JPEG files libjpeg-turbo leaves to FFmpeg (12-bit,
// lossless). Only platform/ sources include this.

#include "platform/stills/common/still_reader.h"

// Claims every file: the family that reads what no other family claimed.
// A format known by its signature goes straight to its decoder; TGA, which
// has none, by its footer, or by its name when nothing else recognises the
// content.
extern const StillReader kFfmpegStills;
