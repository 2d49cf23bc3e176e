#pragma once
// Apple icon files (ICNS): the largest picture the file holds, read by our
// own reader. PNG and JPEG 2000 entries go through FFmpeg's decoders as
// picture files of their own; the classic RGB entries with their 8-bit
// masks and the ARGB entries are unpacked here. Only platform/ sources
// include this.

#include "platform/stills/common/still_reader.h"

extern const StillReader kIcnsStills;
