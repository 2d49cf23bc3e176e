#pragma once
// Scene-linear pictures (OpenEXR, Radiance HDR, PFM) made into pictures that
// draw as their files mean them: the stored values are light, not display
// levels, so each is encoded with the sRGB curve into a 16-bit sample,
// values above 1 clipped as an SDR picture of an HDR file shows them, and
// premultiplied colour made straight. Only platform/ sources include this.

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

#include "platform/av_ptr.h"
#include "platform/pictures/picture.h"

// CIE 1931 x, y of the red, green and blue primaries and of white.
using Chromaticities = std::array<double, 8>;
// Linear RGB to linear RGB, rows of three.
using ColourMatrix = std::array<float, 9>;

// The 16-bit sRGB level of a linear value: 0 for NaN and below, 65535 at 1
// and above. Within a level of the exact curve's value.
std::uint16_t srgbLevel(float linear);

// The matrix that takes linear RGB in a file's primaries to linear sRGB,
// the white adapted (Bradford) to sRGB's D65 as a colour-managed display
// does. None when they are sRGB's own, or do not describe a colour space
// (a white or primary off the chart, primaries in a line): such files are
// drawn as linear sRGB, which is what almost all of them hold.
std::optional<ColourMatrix> matrixToSrgb(const Chromaticities& primaries);

enum class LinearChannels { grey, greyAlpha, rgb, rgbAlpha };
constexpr std::size_t samplesPerPixel(LinearChannels channels) { return static_cast<std::size_t>(channels) + 1; }

// The 16-bit pixels of one picture, filled row by row from linear samples.
class LinearPicture {
public:
  // Refuses with "Cannot decode <path>: ..." a size that checkStillSize
  // does not allow, before allocating.
  LinearPicture(const std::string& path, int width, int height, LinearChannels channels,
                std::optional<ColourMatrix> toSrgb = std::nullopt);

  int width() const { return width_; }
  int height() const { return height_; }
  LinearChannels channels() const { return channels_; }
  // Row y from width() pixels of interleaved samples, as many a pixel as
  // channels() has; with alpha, colour is premultiplied by it when
  // premultiplied says so. Rows may be set from two threads at once.
  void setRow(int y, const float* samples, bool premultiplied);
  // The picture, tagged sRGB; the object is spent.
  Picture finish();

private:
  av::FramePtr frame_;
  int width_, height_;
  LinearChannels channels_;
  std::optional<ColourMatrix> toSrgb_;
};
