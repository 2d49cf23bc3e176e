#pragma once
// What a Picture holds, and making Pictures from decoded FFmpeg frames. Only
// platform/ sources include this.

#include <memory>

extern "C" {
#include <libavutil/frame.h>
#include <libavutil/pixfmt.h>
}

#include "platform/av_ptr.h"
#include "platform/pictures/picture.h"

// How the displayed picture is read from the stored one, after the stored one
// has been scaled to the displayed size (with width and height exchanged when
// swapAxes). Displayed pixel (X, Y) comes from stored pixel
//   without swapAxes: (flipX ? w-1-X : X, flipY ? h-1-Y : Y)
//   with swapAxes:    (flipX ? w-1-Y : Y, flipY ? h-1-X : X)
// where w × h is the scaled stored size. Covers the eight rotations and
// mirrorings a display matrix can ask for.
struct Orientation {
  bool swapAxes = false, flipX = false, flipY = false;
  bool isIdentity() const { return !swapAxes && !flipX && !flipY; }
};

struct Picture::Data {
  // Shared, reference-counted pixels: a picture made from a decoder's frame
  // keeps that frame alive without copying it.
  std::shared_ptr<const AVFrame> frame;
  int width = 0, height = 0; // as displayed
  Orientation orientation;
  ColorSpace space;
  // Set for HDR pixels (platform/colour/hdr.h: hdrColourOf reads it from
  // a decoded frame): drawing tone-maps them, and space is not used.
  std::optional<HdrColour> hdr;
  AlphaMode alpha = AlphaMode::opaque;
  // YCbCr → R'G'B': FFmpeg colour-space id (AVCOL_SPC_*) and full range.
  int matrix = AVCOL_SPC_BT470BG;
  bool fullRange = false;
};

AVPixelFormat formatOf(const AVFrame* frame);
// Whether format holds grey levels alone (one component, or grey and alpha).
bool isGreyFormat(AVPixelFormat format);

// Hands an owned frame over to shared ownership, without copying its pixels.
std::shared_ptr<const AVFrame> shareFrame(av::FramePtr frame);

// The colour matrix to use for frame: its own, else fallback.
int matrixOf(const AVFrame* frame, int fallback);
// Whether frame's YCbCr uses the full 0–255 range.
bool isFullRange(const AVFrame* frame);
// Whether frame's pixel format carries alpha (a palette counts).
bool hasAlphaChannel(const AVFrame* frame);
