#pragma once
// JPEG stills through libjpeg-turbo: baseline, progressive and arithmetic
// coded files, grey, YCbCr, RGB, CMYK and YCCK, with their ICC profiles.
// Only platform/ sources include this.

#include "platform/stills/common/still_reader.h"

// Claims files that open with a JPEG start-of-image marker. Pixels come as
// libjpeg-turbo decodes them (accurate integer IDCT, smooth chroma
// upsampling); CMYK and YCCK are turned into sRGB, through the file's CMYK
// profile when it has one. Samples of other than 8 bits and lossless files,
// which this libjpeg-turbo does not read, go to FFmpeg's decoder.
extern const StillReader kJpegStills;
