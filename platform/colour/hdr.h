#pragma once
// High-dynamic-range pictures shown and encoded as SDR: HLG and PQ R'G'B'
// tone-mapped into 8-bit sRGB or ITU-R 709 the way broadcast practice and
// common players do it. Only platform/ sources include this.
//
// The conversion of one pixel, in linear light:
//   1. display light in cd/m²: PQ is absolute; HLG goes through its inverse
//      OETF and the BT.2100 OOTF of a nominal 1000 cd/m² display;
//   2. relative to the BT.2100 reference white, 203 cd/m² (HLG 75 %, PQ 58 %),
//      which becomes SDR white;
//   3. the largest of R, G and B rolled off by the BT.2390 EETF (a Hermite
//      knee in the PQ domain) from the source's peak (PQ: the content light
//      level, else the mastering display's peak, else 1000 cd/m²; HLG: 1000)
//      down to SDR white; all three components are scaled alike, so hue and
//      saturation stay;
//   4. the primaries' RGB to BT.709's; a colour outside BT.709 keeps its
//      CIELAB hue and is moved toward the most saturated BT.709 colour of
//      that hue until it fits (no per-channel clip, which turns orange
//      highlights yellow and deep reds pink);
//   5. the sRGB curve (pictures returned as RGBA) or the BT.709 OETF (the
//      encoder's input, tagged ITU-R 709).
// None of this runs per pixel: it fills a 3-D table over the R'G'B' signal
// once per colour description, and pixels are read through the table with
// tetrahedral interpolation (see the README for the measurements behind it).

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

#include "platform/colour/colour_space.h"

struct AVFrame;
struct AVStream;

// The HDR description of a decoded frame or still; none when its transfer
// is neither PQ nor HLG. The frame's own tags and side data come first, then
// the stream's (stream may be null, as for a still decoded on its own):
// transfer and primaries from the tags (HDR without primaries is BT.2020),
// the mastering display's peak and MaxCLL from the side data. This is the
// one entry point for HDR stills too: a decoder that sets Picture::Data::hdr
// from it gets its pictures tone-mapped when they are drawn, whatever their
// pixel format (YCbCr, or 16-bit R'G'B' such as AV_PIX_FMT_RGBA64 / RGB48).
std::optional<HdrColour> hdrColourOf(const AVFrame* frame, const AVStream* stream);

// How SDR R'G'B' is encoded.
enum class SdrEncoding {
  srgb,  // the sRGB curve (IEC 61966-2-1)
  bt709, // the BT.709 OETF
};

class ToneMap {
public:
  // The tone map for colour into encoding, built on first use and kept for
  // the next pictures of the same description; safe from any thread.
  static std::shared_ptr<const ToneMap> of(const HdrColour& colour, SdrEncoding encoding);

  // Builds the table: some tens of milliseconds, once per description.
  ToneMap(const HdrColour& colour, SdrEncoding encoding);

  // The exact conversion of one R'G'B' signal (each 0…1) into encoded SDR
  // R'G'B' (each 0…1), computed without the table.
  std::array<double, 3> convert(const std::array<double, 3>& signal) const;

  // 16-bit planar R'G'B'(A) as FFmpeg's gbrp16 / gbrap16 lay it out (planes
  // green, blue, red, then alpha or null; full range; native byte order).
  struct Planes {
    const std::uint8_t* data[4];
    std::ptrdiff_t bytesPerRow[4];
  };
  // Converts width × height pixels into 8-bit 4-byte pixels, red first or
  // blue first, with straight alpha from the alpha plane (255 without one).
  // Safe to run on several threads at once over different rows.
  void apply(const Planes& source, int width, int height, std::uint8_t* target, std::ptrdiff_t targetBytesPerRow,
             bool blueFirst) const;

private:
  struct Model; // the exact conversion
  std::shared_ptr<const Model> model_;
  // kGrid³ points, red slowest, each the encoded SDR value × 255 × 256 of
  // red, green, blue and an unused fourth, so that a point is one 8-byte read.
  std::vector<std::array<std::uint16_t, 4>> table_;
};
