#pragma once
// Colour spaces described by code points (ITU-T H.273: primaries and transfer
// characteristics, numbered as FFmpeg's AVColorPrimaries and
// AVColorTransferCharacteristic, and as a HEIF file's nclx box stores them),
// made into the colour spaces that drawing converts from. Only platform/
// sources include this.

#include <cstdint>
#include <cstring>
#include <memory>
#include <type_traits>

extern "C" {
#include <libavutil/pixfmt.h>
}

#include "platform/colour/colour_space.h"

struct AVCodecParameters;
struct AVFrame;

// A picture's colour as code points. A stream or a container may carry any
// 8- or 16-bit code in these fields (FFmpeg's AV1, ProRes and Matroska
// readers copy them unchecked), while FFmpeg's enums hold only the codes it
// names: a code is checked as an integer before it becomes one, and any code
// FFmpeg does not name reads as unspecified.
struct CodedColour {
  AVColorPrimaries primaries = AVCOL_PRI_UNSPECIFIED;
  AVColorTransferCharacteristic transfer = AVCOL_TRC_UNSPECIFIED;
  AVColorSpace matrix = AVCOL_SPC_UNSPECIFIED;
};

CodedColour codedColour(std::int64_t primaries, std::int64_t transfer, std::int64_t matrix);
// The codes of a decoded frame, and of a stream as its container describes it.
CodedColour codedColourOf(const AVFrame& frame);
CodedColour codedColourOf(const AVCodecParameters& parameters);

// The integer a C library's enum field holds, read as stored: loading the
// field as its enum type is undefined for a value outside that type.
template <typename Field>
int storedCode(const Field& field) {
  static_assert(std::is_enum_v<Field> && sizeof(Field) == sizeof(int));
  int code = 0;
  std::memcpy(&code, &field, sizeof code);
  return code;
}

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
