#pragma once
// Camera RAW and DNG stills, developed by LibRaw (the thread-safe build)
// with its default development: the camera's white balance, sRGB output,
// the full-size picture, no orientation applied. Only platform/ sources
// include this.

#include "platform/stills/common/still_reader.h"

// Claims files with a RAW format's own signature (CR3, RAF, ORF, RW2, CRW,
// MRW, X3F, IIQ), and TIFF-structured files that are camera data rather
// than an ordinary TIFF picture: a DNG (its DNGVersion tag), a CR2, or a
// file whose first directory holds a preview or raw sensor data and that
// LibRaw accepts (NEF, ARW, PEF, SRW ...). Asked before the TIFF reader.
extern const StillReader kRawStills;
