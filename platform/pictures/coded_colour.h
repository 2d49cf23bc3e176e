#pragma once
// Colour spaces described by code points (ITU-T H.273: primaries and transfer
// characteristics, numbered as FFmpeg's AVColorPrimaries and
// AVColorTransferCharacteristic, and as a HEIF file's nclx box stores them),
// made into the colour spaces that drawing converts from. Only platform/
// sources include this.

#include <memory>

extern "C" {
#include <libavutil/pixfmt.h>
}

#include "platform/pictures/picture.h"

// An owned Little CMS profile (cmsHPROFILE).
struct LcmsProfileDeleter {
  void operator()(void* profile) const;
};
using LcmsProfilePtr = std::unique_ptr<void, LcmsProfileDeleter>;

// An RGB profile with primaries' chromaticities and white point and the
// decoding curve of transfer. Unspecified primaries are ITU-R BT.709's (and
// sRGB's); an unspecified transfer, or one without an SDR curve, is sRGB's.
// Null when Little CMS cannot build it.
LcmsProfilePtr makeCodedProfile(AVColorPrimaries primaries, AVColorTransferCharacteristic transfer);

// Whether transfer is an HDR one (SMPTE ST 2084 PQ, ARIB STD-B67 HLG), which
// no SDR profile describes.
bool isHdrTransfer(AVColorTransferCharacteristic transfer);

// The colour space of an SDR picture so described: sRGB and ITU-R 709 as the
// named spaces, anything else as an ICC profile made by makeCodedProfile
// (untagged when none can be made).
ColorSpace colorSpaceForCodes(AVColorPrimaries primaries, AVColorTransferCharacteristic transfer);
