#pragma once
// Decoded pictures: a movie frame or a still, with its size as seen, its
// colour space and its alpha.
//
// A Picture is immutable and cheap to copy: copies share the pixels. Its
// pixels stay in the form they were decoded in (YCbCr, palette, grey, 16-bit
// ...) until a Surface draws them (platform/pictures/surface.h), so a movie
// frame is converted exactly once, straight into the caller's memory.

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/colour/colour_space.h"
#include "platform/limits.h" // kMaxPicturePixels, which pictures are bounded by

enum class AlphaMode { opaque, straight, premultiplied };

class Picture {
public:
  struct Data; // the pixels and how to read them; platform/pictures/picture_frame.h
  explicit Picture(std::shared_ptr<const Data> data);

  // Size in pixels as the picture is meant to be seen.
  int width() const;
  int height() const;
  const ColorSpace& colorSpace() const;
  // The HDR description of the pixels; none for SDR pictures.
  const std::optional<HdrColour>& hdr() const;
  AlphaMode alpha() const;
  // The same pixel values declared to be in space; nothing when the pixels
  // are grey (one colour component) and space is an RGB space.
  std::optional<Picture> withColorSpace(ColorSpace space) const;

  const Data& data() const { return *data_; }

private:
  std::shared_ptr<const Data> data_;
};
