#pragma once
// The colour space a PNG file states without an ICC profile: its gAMA
// (the exponent its levels were encoded with) and cHRM (the chromaticities
// of its primaries and white) chunks. Only platform/ sources include this.

#include <optional>

#include "platform/pictures/picture.h"

// CIE 1931 x, y of white, red, green and blue.
struct PngChromaticities {
  double whiteX, whiteY, redX, redY, greenX, greenY, blueX, blueY;
};

// The space of levels encoded with exponent gamma (levels = light^gamma;
// sRGB's curve when none is given) from light of the given chromaticities
// (sRGB's when none are given, or when they are not plausible), as an ICC
// profile: RGB, or grey (white alone counts) for grey pixels. Untagged when
// neither is given, or when Little CMS cannot build a usable profile from
// them (a gamma of 0, primaries on one line).
ColorSpace pngStatedSpace(std::optional<double> gamma, std::optional<PngChromaticities> chromaticities, bool grey);
