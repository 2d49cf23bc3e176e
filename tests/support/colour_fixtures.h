#pragma once
// Colour-managed fixtures: ICC profiles made with Little CMS and JPEG files
// that carry them.

#include <string>

// A linear-light RGB profile (BT.709 primaries, D65): a stored 100 is 39 % of
// full light, which is 169 in sRGB.
std::string linearRgbProfile();

// jpeg with profile embedded in an APP2 ICC_PROFILE segment after its SOI.
std::string jpegWithProfile(const std::string& jpeg, const std::string& profile);

// Little CMS's own sRGB profile.
std::string srgbProfile();

// A CMYK printer profile (CMYK to L*a*b*) whose inks are not ideal: cyan
// takes some green too, and black leaves a little blue, so a picture read
// through it differs visibly from one read with the inks' plain complement.
std::string cmykProfile();

// A device link from RGB to RGB: a valid profile, but not one that says
// what colours a picture's values are.
std::string deviceLinkProfile();
