#pragma once
// Deep planar YCbCr (9 to 16 bits, as HDR movies are decoded) converted row
// by row to 16-bit R'G'B' planes, for the tone map. Any run of rows can be
// converted on its own, so a picture is converted band by band on both cores,
// each band still in the cache when the tone map reads it. Only platform/
// sources include this.

#include <cstddef>
#include <cstdint>
#include <optional>

struct AVFrame;

class DeepYCbCr {
public:
  // The converter for frame's pixels read with the given matrix (FFmpeg's
  // colour space code) and range; nothing for pixel formats it does not
  // read (8-bit, packed, with alpha, big-endian) or matrices that are not a
  // plain weighting of R'G'B' (constant luminance, ICtCp, YCgCo).
  static std::optional<DeepYCbCr> of(const AVFrame* frame, int matrix, bool fullRange);

  // Rows [begin, end) of the frame, its full width, as full-range 16-bit R'G'B'
  // into green, blue and red planes (FFmpeg's GBR order) whose rows are
  // bytesPerRow apart, starting with row begin. Safe on several threads at
  // once.
  void convert(int begin, int end, std::uint16_t* green, std::uint16_t* blue, std::uint16_t* red,
               std::ptrdiff_t bytesPerRow) const;

private:
  DeepYCbCr() = default;

  void convertRow(int y, std::uint16_t* green, std::uint16_t* blue, std::uint16_t* red, float* scratch) const;

  const AVFrame* frame_ = nullptr;
  int width_ = 0, height_ = 0;
  int chromaWidth_ = 0, chromaHeight_ = 0;
  int shiftX_ = 0, shiftY_ = 0;
  float sitingX_ = 0, sitingY_ = 0.5f; // see sitingOf
  // Code value to signal: (value - offset) × scale.
  float lumaOffset_ = 0, lumaScale_ = 0, chromaOffset_ = 0, chromaScale_ = 0;
  // R' = Y' + crToRed Cr, G' = Y' - cbToGreen Cb - crToGreen Cr, B' = Y' + cbToBlue Cb.
  float crToRed_ = 0, cbToBlue_ = 0, cbToGreen_ = 0, crToGreen_ = 0;
};
