#pragma once
// TIFF colour models that pictures are not drawn from, turned into sRGB by
// the TIFF reader: CMYK (through the file's ICC profile when it has one)
// and CIE L*a*b*. Only platform/ sources include this.

#include <cstdint>
#include <vector>

#include "platform/stills/tiff/tiff_samples.h"

// Converts width × height pixels of C, M, Y, K samples (0: no ink), with
// an alpha sample after them when alpha, into sRGB R, G, B (and the same
// alpha) of the same depth. profile: the file's CMYK ICC profile, empty
// when it has none (or one Little CMS cannot use): the inks are then taken
// as ideal, each removing its share of light.
void cmykToSrgb(SampleRows cmyk, SampleRows rgb, int width, int height, bool alpha,
                const std::vector<std::uint8_t>& profile);

// How L*, a* and b* are stored in 8 or 16 bits: CIELab (a* and b* signed)
// or ICC Lab (a* and b* offset by half the range).
enum class LabEncoding { cie, icc };

// Converts width × height pixels of L*, a*, b* samples, relative to the
// white of chromaticity whiteX, whiteY, with an alpha sample after them when
// alpha, into sRGB R, G, B (and the same alpha) of the same depth. False
// when Little CMS cannot make the conversion (rgb is then left as it was).
bool labToSrgb(SampleRows lab, SampleRows rgb, int width, int height, bool alpha, LabEncoding encoding,
               double whiteX, double whiteY);
