#include "platform/stills/psd/psd_still.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstring>
#include <new>
#include <vector>

#include "platform/av_ptr.h"
#include "platform/pictures/picture_frame.h"
#include "platform/stills/psd/psd_layout.h"
#include "platform/stills/psd/psd_rows.h"
#include "platform/stills/tiff/tiff_colour.h"

namespace {

// How stored samples become the picture's levels.
enum class Level {
  stored,
  // Inks: Photoshop stores 0 for full ink, the colour models 0 for none.
  inverted,
  // L*a*b*'s a* and b*, stored with 0 at half the range, made two's
  // complement (the CIELab form the conversion takes).
  signedOpposite,
  // 32-bit floating point (linear light for colours), clipped to 0…1.
  linear,
};

// Where one channel's samples go: the first of row 0, the bytes from one
// row to the next and from one pixel to the next.
struct Target {
  std::uint8_t* data;
  std::ptrdiff_t rowBytes;
  std::ptrdiff_t step;
};

std::uint16_t levelOfLinear(std::uint32_t bits) {
  const float linear = std::bit_cast<float>(bits);
  if (!(linear > 0)) return 0; // negative, or not a number
  if (linear >= 1) return 65535;
  return static_cast<std::uint16_t>(std::lround(linear * 65535.0));
}

void putDeep(std::uint8_t* out, std::uint32_t level) {
  const auto sample = static_cast<std::uint16_t>(level);
  std::memcpy(out, &sample, 2);
}

// One row of stored samples into 8-bit levels (1 and 8 bits a sample) or
// 16-bit ones in the machine's byte order (16 and 32 bits).
void storeRow(const std::uint8_t* row, std::uint32_t width, int depth, Level level, std::uint8_t* out,
              std::ptrdiff_t step) {
  for (std::uint32_t x = 0; x < width; ++x, out += step) {
    switch (depth) {
    case 1: *out = (row[x >> 3] >> (7 - (x & 7)) & 1) ? 0 : 255; break; // a set bit is black
    case 8: {
      const std::uint8_t stored = row[x];
      *out = level == Level::inverted ? std::uint8_t(255 - stored)
             : level == Level::signedOpposite ? std::uint8_t(stored ^ 0x80)
                                              : stored;
      break;
    }
    case 16: {
      const std::uint32_t stored = std::uint32_t(row[2 * x]) << 8 | row[2 * x + 1];
      putDeep(out, level == Level::inverted         ? 65535 - stored
                   : level == Level::signedOpposite ? stored ^ 0x8000
                                                    : stored);
      break;
    }
    default: {
      const std::uint8_t* at = row + 4 * std::size_t(x);
      const std::uint32_t bits = std::uint32_t(at[0]) << 24 | at[1] << 16 | at[2] << 8 | at[3];
      putDeep(out, levelOfLinear(bits));
    }
    }
  }
}

void readChannel(PsdRows& rows, int channel, const PsdLayout& layout, Level level, Target target) {
  for (std::uint32_t y = 0; y < layout.height; ++y)
    storeRow(rows.next(channel), layout.width, layout.depth, level, target.data + std::ptrdiff_t(y) * target.rowBytes,
             target.step);
}

Level levelOf(const PsdLayout& layout) { return layout.depth == 32 ? Level::linear : Level::stored; }

std::uint8_t* sampleAt(const Target& target, std::uint32_t x, std::uint32_t y) {
  return target.data + std::ptrdiff_t(y) * target.rowBytes + std::ptrdiff_t(x) * target.step;
}
std::uint32_t levelAt(const std::uint8_t* at, bool deep) {
  if (!deep) return *at;
  std::uint16_t level;
  std::memcpy(&level, at, 2);
  return level;
}
void setLevel(std::uint8_t* at, bool deep, std::uint32_t level) {
  if (deep) putDeep(at, level);
  else *at = static_cast<std::uint8_t>(level);
}

// Where the merged picture is not opaque, Photoshop stores its colours as
// shown over white; they are taken back out of the white here, as the other
// readers of Photoshop's files do. Levels of 16 bits are deep.
void unmatte(const std::vector<Target>& colours, const Target& alpha, const PsdLayout& layout, bool deep) {
  const std::int64_t top = deep ? 65535 : 255;
  for (std::uint32_t y = 0; y < layout.height; ++y)
    for (std::uint32_t x = 0; x < layout.width; ++x) {
      const std::int64_t opacity = levelAt(sampleAt(alpha, x, y), deep);
      if (opacity == 0 || opacity == top) continue;
      for (const Target& colour : colours) {
        std::uint8_t* at = sampleAt(colour, x, y);
        const std::int64_t shown = levelAt(at, deep);
        const std::int64_t level = ((shown - top) * top + opacity / 2) / opacity + top;
        setLevel(at, deep, static_cast<std::uint32_t>(std::clamp<std::int64_t>(level, 0, top)));
      }
    }
}

// Linear 16-bit levels encoded with the sRGB curve, in place.
void encodeLinear(const Target& colour, const PsdLayout& layout) {
  static const std::vector<std::uint16_t> curve = [] {
    std::vector<std::uint16_t> made(65536);
    for (std::size_t level = 0; level < made.size(); ++level) {
      const double linear = static_cast<double>(level) / 65535;
      const double encoded = linear <= 0.0031308 ? 12.92 * linear : 1.055 * std::pow(linear, 1 / 2.4) - 0.055;
      made[level] = static_cast<std::uint16_t>(std::lround(encoded * 65535));
    }
    return made;
  }();
  for (std::uint32_t y = 0; y < layout.height; ++y)
    for (std::uint32_t x = 0; x < layout.width; ++x) {
      std::uint8_t* at = sampleAt(colour, x, y);
      putDeep(at, curve[levelAt(at, true)]);
    }
}

// The colours of a grey or RGB picture made what the picture shows: out of
// the white they are stored over, then (32 bits) from linear light into
// sRGB levels. Only files with Photoshop's version information are taken to
// be matted: other writers (ImageMagick among them) store the colours
// straight.
void finishColours(const std::vector<Target>& colours, const Target* alpha, const PsdLayout& layout) {
  const bool deep = layout.depth > 8;
  if (alpha && layout.photoshopVersionInfo) unmatte(colours, *alpha, layout, deep);
  if (layout.depth == 32)
    for (const Target& colour : colours) encodeLinear(colour, layout);
}

// Extra channels beyond the colour ones are the merged picture's
// transparency (the first of them) when the layer section says so, or when
// the file names fewer of them than it has: the names are those of saved
// selections and spot colours, and Photoshop names no transparency.
bool hasTransparency(const PsdLayout& layout, int colourChannels) {
  const int extra = layout.channels - colourChannels;
  return extra > 0 && (layout.mergedTransparency || extra > layout.namedChannels);
}

AlphaMode alphaMode(bool alpha) { return alpha ? AlphaMode::straight : AlphaMode::opaque; }

av::FramePtr pictureFrame(const std::string& path, const PsdLayout& layout, AVPixelFormat format) {
  return stillFrame(path, static_cast<int>(layout.width), static_cast<int>(layout.height), format);
}

Target interleaved(AVFrame& frame, int channel, int channels, bool deep) {
  const std::ptrdiff_t sample = deep ? 2 : 1;
  return {frame.data[0] + channel * sample, frame.linesize[0], channels * sample};
}

Picture greyPicture(const std::string& path, const PsdLayout& layout) {
  const bool alpha = hasTransparency(layout, 1), deep = layout.depth > 8;
  const AVPixelFormat format = deep ? (alpha ? AV_PIX_FMT_YA16 : AV_PIX_FMT_GRAY16) : (alpha ? AV_PIX_FMT_YA8 : AV_PIX_FMT_GRAY8);
  const int channels = alpha ? 2 : 1;
  PsdRows rows(path, layout, channels);
  av::FramePtr frame = pictureFrame(path, layout, format);
  const Target grey = interleaved(*frame, 0, channels, deep), opacity = interleaved(*frame, 1, channels, deep);
  readChannel(rows, 0, layout, levelOf(layout), grey);
  if (alpha) readChannel(rows, 1, layout, levelOf(layout), opacity);
  finishColours({grey}, alpha ? &opacity : nullptr, layout);
  return readerPicture(std::move(frame), stillProfileSpace(layout.profile), alphaMode(alpha));
}

Picture bitmapPicture(const std::string& path, const PsdLayout& layout) {
  PsdRows rows(path, layout, 1);
  av::FramePtr frame = pictureFrame(path, layout, AV_PIX_FMT_GRAY8);
  readChannel(rows, 0, layout, Level::stored, interleaved(*frame, 0, 1, false));
  return readerPicture(std::move(frame), ColorSpace::named(ColorSpace::Kind::untagged), AlphaMode::opaque);
}

// Deep RGB goes into planes (G, B, R, A as FFmpeg orders them), as the
// channels are stored; the drawing reads planar 16-bit samples fastest.
Picture rgbPicture(const std::string& path, const PsdLayout& layout) {
  const bool alpha = hasTransparency(layout, 3), deep = layout.depth > 8;
  const int channels = alpha ? 4 : 3;
  const AVPixelFormat format = deep ? (alpha ? AV_PIX_FMT_GBRAP16 : AV_PIX_FMT_GBRP16) : (alpha ? AV_PIX_FMT_RGBA : AV_PIX_FMT_RGB24);
  PsdRows rows(path, layout, channels);
  av::FramePtr frame = pictureFrame(path, layout, format);
  constexpr int kPlaneOf[4] = {2, 0, 1, 3};
  std::vector<Target> targets;
  for (int c = 0; c < channels; ++c) {
    targets.push_back(deep ? Target{frame->data[kPlaneOf[c]], frame->linesize[kPlaneOf[c]], 2}
                           : interleaved(*frame, c, channels, false));
    readChannel(rows, c, layout, levelOf(layout), targets.back());
  }
  const Target opacity = targets.back();
  targets.resize(3);
  finishColours(targets, alpha ? &opacity : nullptr, layout);
  return readerPicture(std::move(frame), stillProfileSpace(layout.profile), alphaMode(alpha));
}

Picture indexedPicture(const std::string& path, const PsdLayout& layout) {
  constexpr std::size_t kPaletteBytes = 3 * 256;
  if (layout.colourData.size() < kPaletteBytes) refuseStill(path, "the palette is missing");
  // The palette holds all the reds, then all the greens, then the blues.
  const std::uint8_t* palette = layout.colourData.data();
  const std::optional<std::uint16_t> clear = layout.transparentIndex;
  const bool alpha = clear && *clear < 256;
  PsdRows rows(path, layout, 1);
  av::FramePtr frame = pictureFrame(path, layout, alpha ? AV_PIX_FMT_RGBA : AV_PIX_FMT_RGB24);
  const std::size_t step = alpha ? 4 : 3;
  for (std::uint32_t y = 0; y < layout.height; ++y) {
    const std::uint8_t* index = rows.next(0);
    std::uint8_t* out = frame->data[0] + std::ptrdiff_t(y) * frame->linesize[0];
    for (std::uint32_t x = 0; x < layout.width; ++x, out += step) {
      for (std::size_t c = 0; c < 3; ++c) out[c] = palette[c * 256 + index[x]];
      if (alpha) out[3] = index[x] == *clear ? 0 : 255;
    }
  }
  return readerPicture(std::move(frame), stillProfileSpace(layout.profile), alphaMode(alpha));
}

// Samples kept apart from the picture, interleaved, for colour models that
// are converted into sRGB (inks, L*a*b*).
struct SampleImage {
  std::vector<std::uint8_t> bytes;
  SampleRows rows;
};

SampleImage sampleImage(const std::string& path, const PsdLayout& layout, int channels, bool deep) {
  SampleImage image;
  const std::size_t rowBytes = std::size_t(layout.width) * static_cast<std::size_t>(channels) * (deep ? 2 : 1);
  try {
    image.bytes.resize(rowBytes * layout.height);
  } catch (const std::bad_alloc&) {
    refuseStill(path, "out of memory");
  }
  image.rows = {image.bytes.data(), static_cast<std::ptrdiff_t>(rowBytes), channels, deep};
  return image;
}

// colourChannels of the merged image (and its transparency, when it has
// one) read as levels into a sample image: colour channel c as level(c).
SampleImage readSamples(const std::string& path, const PsdLayout& layout, int colourChannels, bool alpha,
                        Level (*level)(int channel)) {
  const bool deep = layout.depth == 16;
  const int channels = colourChannels + (alpha ? 1 : 0);
  PsdRows rows(path, layout, channels);
  SampleImage samples = sampleImage(path, layout, channels, deep);
  const std::ptrdiff_t sample = deep ? 2 : 1;
  for (int c = 0; c < channels; ++c)
    readChannel(rows, c, layout, c < colourChannels ? level(c) : Level::stored,
                {samples.rows.data + c * sample, samples.rows.rowBytes, channels * sample});
  return samples;
}

AVPixelFormat rgbFormat(bool deep, bool alpha) {
  if (deep) return alpha ? AV_PIX_FMT_RGBA64 : AV_PIX_FMT_RGB48;
  return alpha ? AV_PIX_FMT_RGBA : AV_PIX_FMT_RGB24;
}

SampleRows rowsOf(AVFrame& frame, bool alpha, bool deep) { return {frame.data[0], frame.linesize[0], alpha ? 4 : 3, deep}; }

Picture cmykPicture(const std::string& path, const PsdLayout& layout) {
  const bool alpha = hasTransparency(layout, 4), deep = layout.depth == 16;
  const SampleImage inks = readSamples(path, layout, 4, alpha, [](int) { return Level::inverted; });
  av::FramePtr frame = pictureFrame(path, layout, rgbFormat(deep, alpha));
  // Through the file's profile when it has a CMYK one; else the inks are
  // taken as ideal, as for CMYK TIFF files without a profile.
  cmykToSrgb(inks.rows, rowsOf(*frame, alpha, deep), frame->width, frame->height, alpha, layout.profile);
  return readerPicture(std::move(frame), ColorSpace::named(ColorSpace::Kind::srgb), alphaMode(alpha));
}

// Photoshop's L*a*b* is relative to D50: L* 0…100 over the whole range, a*
// and b* with 0 at half the range, in steps of 1 (8 bits) or 1/256 (16 bits).
Picture labPicture(const std::string& path, const PsdLayout& layout) {
  const bool alpha = hasTransparency(layout, 3), deep = layout.depth == 16;
  const SampleImage lab =
      readSamples(path, layout, 3, alpha, [](int channel) { return channel == 0 ? Level::stored : Level::signedOpposite; });
  av::FramePtr frame = pictureFrame(path, layout, rgbFormat(deep, alpha));
  if (!labToSrgb(lab.rows, rowsOf(*frame, alpha, deep), frame->width, frame->height, alpha, LabEncoding::cie, 0.3457,
                 0.3585))
    refuseStill(path, "L*a*b* cannot be converted");
  return readerPicture(std::move(frame), ColorSpace::named(ColorSpace::Kind::srgb), alphaMode(alpha));
}

// Photoshop keeps bitmaps at 1 bit, palettes at 8, and floating point (32
// bits) for grey and RGB only.
bool depthFits(const PsdLayout& layout) {
  switch (layout.mode) {
  case PsdMode::bitmap: return layout.depth == 1;
  case PsdMode::indexed: return layout.depth == 8;
  case PsdMode::grey:
  case PsdMode::duotone:
  case PsdMode::rgb: return layout.depth != 1;
  default: return layout.depth == 8 || layout.depth == 16;
  }
}

bool claimsPsd(StillFile& file) { return isPsd(file.head()); }

Picture decodePsd(StillFile& file) {
  const std::string& path = file.path();
  const PsdLayout layout = readPsdLayout(path, file.bytes());
  if (!depthFits(layout)) refuseStill(path, "the sample depth is not supported in this colour mode");
  switch (layout.mode) {
  case PsdMode::bitmap: return bitmapPicture(path, layout);
  // A duotone's merged picture is the grey levels its inks print.
  case PsdMode::grey:
  case PsdMode::duotone: return greyPicture(path, layout);
  case PsdMode::indexed: return indexedPicture(path, layout);
  case PsdMode::rgb: return rgbPicture(path, layout);
  case PsdMode::cmyk: return cmykPicture(path, layout);
  case PsdMode::lab: return labPicture(path, layout);
  default: refuseStill(path, "the colour mode is not supported");
  }
}

} // namespace

const StillReader kPsdStills = {"Photoshop", claimsPsd, decodePsd};
