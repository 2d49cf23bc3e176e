#pragma once
// Colour-managed fixtures: ICC profiles made with Little CMS and JPEG files
// that carry them.

#include <string>

// A linear-light RGB profile (BT.709 primaries, D65): a stored 100 is 39 % of
// full light, which is 169 in sRGB.
std::string linearRgbProfile();

// jpeg with profile embedded in an APP2 ICC_PROFILE segment after its SOI.
std::string jpegWithProfile(const std::string& jpeg, const std::string& profile);
