#pragma once
// The netpbm family, our own reader: PBM, PGM, PPM (plain and raw), PAM
// (grey, RGB, each with alpha, black and white) at every maxval, and the
// float maps PFM and PHM. Only platform/ sources include this.

#include "platform/stills/common/still_reader.h"

// Claims files that begin with a netpbm magic number ("P1" to "P7", "PF",
// "Pf", "PH", "Ph") and whitespace. Samples are full range, scaled from
// maxval: 8-bit up to maxval 255, 16-bit above it. PAM alpha is straight.
// Float maps are scene-linear, rows stored from the bottom: clipped at 1
// and sRGB-encoded into 16-bit samples.
extern const StillReader kNetpbmStills;
