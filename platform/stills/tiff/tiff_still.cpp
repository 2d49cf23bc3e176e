#include "platform/stills/tiff/tiff_still.h"

#include <array>
#include <cstring>
#include <new>
#include <vector>

#include "platform/av_ptr.h"
#include "platform/error.h"
#include "platform/pictures/picture_frame.h"
#include "platform/stills/tiff/tiff_colour.h"
#include "platform/stills/tiff/tiff_file.h"
#include "platform/stills/tiff/tiff_header.h"
#include "platform/stills/tiff/tiff_samples.h"

namespace {

// DNG's linear (demosaiced) raw data, which libtiff's headers do not name.
constexpr std::uint16_t kPhotometricLinearRaw = 34892;

// What the extra samples after the colour samples say of transparency.
// Unspecified extra samples are spare channels (an editor's saved masks),
// not transparency; an RGB file with a fourth sample and no word on it is
// taken to be RGBA, as its writer meant.
AlphaMode alphaOf(TIFF* tif, const TiffSamples& layout, int colourSamples) {
  if (layout.perPixel <= colourSamples) return AlphaMode::opaque;
  std::uint16_t count = 0;
  const std::uint16_t* kinds = nullptr;
  if (!TIFFGetField(tif, TIFFTAG_EXTRASAMPLES, &count, &kinds) || count == 0 || !kinds)
    return colourSamples == 3 && layout.perPixel == 4 ? AlphaMode::straight : AlphaMode::opaque;
  switch (kinds[0]) {
  case EXTRASAMPLE_ASSOCALPHA: return AlphaMode::premultiplied;
  case EXTRASAMPLE_UNASSALPHA: return AlphaMode::straight;
  default: return AlphaMode::opaque;
  }
}

std::vector<std::uint8_t> iccProfileOf(TIFF* tif) {
  std::uint32_t size = 0;
  const std::uint8_t* bytes = nullptr;
  if (!TIFFGetField(tif, TIFFTAG_ICCPROFILE, &size, &bytes) || !bytes) return {};
  return {bytes, bytes + size};
}

av::FramePtr pictureFrame(const TiffFile& file, int width, int height, AVPixelFormat format) {
  return stillFrame(file.path(), width, height, format);
}

SampleRows rowsOf(AVFrame& frame, int channels, bool deep) {
  return {frame.data[0], frame.linesize[0], channels, deep};
}

// Samples kept apart from the picture, for pictures whose stored samples are
// not its pixels (palette indices, inks, L*a*b*).
struct SampleImage {
  std::vector<std::uint8_t> bytes;
  SampleRows rows;
};

SampleImage sampleImage(const TiffFile& file, const TiffSamples& layout, int channels, bool deep) {
  SampleImage image;
  const std::size_t rowBytes = std::size_t(layout.width) * static_cast<std::size_t>(channels) * (deep ? 2 : 1);
  try {
    image.bytes.resize(rowBytes * layout.height);
  } catch (const std::bad_alloc&) {
    refuseStill(file.path(), "out of memory");
  }
  image.rows = {image.bytes.data(), static_cast<std::ptrdiff_t>(rowBytes), channels, deep};
  return image;
}

AVPixelFormat rgbFormat(bool deep, bool alpha) {
  if (deep) return alpha ? AV_PIX_FMT_RGBA64 : AV_PIX_FMT_RGB48;
  return alpha ? AV_PIX_FMT_RGBA : AV_PIX_FMT_RGB24;
}

Picture greyPicture(const TiffFile& file, const TiffSamples& layout, bool minIsWhite) {
  const AlphaMode alpha = alphaOf(file.tif(), layout, 1);
  const bool deep = keepsDeepSamples(layout), hasAlpha = alpha != AlphaMode::opaque;
  const AVPixelFormat format = deep ? (hasAlpha ? AV_PIX_FMT_YA16 : AV_PIX_FMT_GRAY16)
                                    : (hasAlpha ? AV_PIX_FMT_YA8 : AV_PIX_FMT_GRAY8);
  av::FramePtr frame = pictureFrame(file, static_cast<int>(layout.width), static_cast<int>(layout.height), format);
  readTiffSamples(file, layout, rowsOf(*frame, hasAlpha ? 2 : 1, deep), SampleMeaning::levels, minIsWhite);
  return readerPicture(std::move(frame), stillProfileSpace(iccProfileOf(file.tif())), alpha);
}

// Deep RGB is kept in planes (G, B, R, A as FFmpeg orders them): the
// drawing reads planar 16-bit samples several times faster than packed.
SampleRows planesOf(AVFrame& frame, int channels) {
  SampleRows rows;
  rows.channels = channels;
  rows.deep = true;
  constexpr int kPlaneOf[4] = {2, 0, 1, 3};
  for (int c = 0; c < channels; ++c) {
    rows.planes[static_cast<std::size_t>(c)] = frame.data[kPlaneOf[c]];
    rows.planeRowBytes[static_cast<std::size_t>(c)] = frame.linesize[kPlaneOf[c]];
  }
  return rows;
}

Picture rgbPicture(const TiffFile& file, const TiffSamples& layout) {
  if (layout.perPixel < 3) refuseStill(file.path(), "an RGB picture needs three samples a pixel");
  const AlphaMode alpha = alphaOf(file.tif(), layout, 3);
  const bool deep = keepsDeepSamples(layout), hasAlpha = alpha != AlphaMode::opaque;
  const AVPixelFormat format = !deep ? rgbFormat(false, hasAlpha) : hasAlpha ? AV_PIX_FMT_GBRAP16 : AV_PIX_FMT_GBRP16;
  av::FramePtr frame = pictureFrame(file, static_cast<int>(layout.width), static_cast<int>(layout.height), format);
  const int channels = hasAlpha ? 4 : 3;
  readTiffSamples(file, layout, deep ? planesOf(*frame, channels) : rowsOf(*frame, channels, false),
                  SampleMeaning::levels, false);
  return readerPicture(std::move(frame), stillProfileSpace(iccProfileOf(file.tif())), alpha);
}

Picture palettePicture(const TiffFile& file, const TiffSamples& layout) {
  if (layout.bits > 8 || layout.format != SAMPLEFORMAT_UINT) refuseStill(file.path(), "unsupported palette");
  std::uint16_t *red = nullptr, *green = nullptr, *blue = nullptr;
  if (!TIFFGetField(file.tif(), TIFFTAG_COLORMAP, &red, &green, &blue) || !red || !green || !blue)
    file.fail("the palette picture has no colour map");
  // libtiff holds 2^bits entries of 16 bits; some writers stored 8-bit
  // values there, which then all lie below 256.
  const std::size_t entries = std::size_t{1} << layout.bits;
  bool eightBit = true;
  for (std::size_t i = 0; i < entries; ++i) eightBit = eightBit && red[i] < 256 && green[i] < 256 && blue[i] < 256;
  std::array<std::array<std::uint8_t, 3>, 256> colours{};
  auto level = [&](std::uint16_t stored) {
    return static_cast<std::uint8_t>(eightBit ? stored : (stored * 255u + 32767u) / 65535u);
  };
  for (std::size_t i = 0; i < entries; ++i) colours[i] = {level(red[i]), level(green[i]), level(blue[i])};

  SampleImage indices = sampleImage(file, layout, 1, false);
  readTiffSamples(file, layout, indices.rows, SampleMeaning::indices, false);
  av::FramePtr frame = pictureFrame(file, static_cast<int>(layout.width), static_cast<int>(layout.height), AV_PIX_FMT_RGB24);
  for (std::uint32_t y = 0; y < layout.height; ++y) {
    const std::uint8_t* index = indices.rows.data + std::ptrdiff_t(y) * indices.rows.rowBytes;
    std::uint8_t* out = frame->data[0] + std::ptrdiff_t(y) * frame->linesize[0];
    for (std::uint32_t x = 0; x < layout.width; ++x, out += 3) std::memcpy(out, colours[index[x]].data(), 3);
  }
  return readerPicture(std::move(frame), stillProfileSpace(iccProfileOf(file.tif())), AlphaMode::opaque);
}

Picture cmykPicture(const TiffFile& file, const TiffSamples& layout) {
  std::uint16_t inkSet = INKSET_CMYK;
  TIFFGetFieldDefaulted(file.tif(), TIFFTAG_INKSET, &inkSet);
  std::uint16_t extra = 0;
  const std::uint16_t* kinds = nullptr;
  TIFFGetField(file.tif(), TIFFTAG_EXTRASAMPLES, &extra, &kinds);
  if (inkSet != INKSET_CMYK || layout.perPixel - extra != 4) refuseStill(file.path(), "inks other than CMYK");
  const AlphaMode alpha = alphaOf(file.tif(), layout, 4);
  const bool deep = keepsDeepSamples(layout), hasAlpha = alpha != AlphaMode::opaque;
  SampleImage inks = sampleImage(file, layout, hasAlpha ? 5 : 4, deep);
  readTiffSamples(file, layout, inks.rows, SampleMeaning::levels, false);
  av::FramePtr frame = pictureFrame(file, static_cast<int>(layout.width), static_cast<int>(layout.height),
                                    rgbFormat(deep, hasAlpha));
  cmykToSrgb(inks.rows, rowsOf(*frame, hasAlpha ? 4 : 3, deep), frame->width, frame->height, hasAlpha,
             iccProfileOf(file.tif()));
  return readerPicture(std::move(frame), ColorSpace::named(ColorSpace::Kind::srgb), alpha);
}

Picture labPicture(const TiffFile& file, TiffSamples layout, LabEncoding encoding) {
  if ((layout.bits != 8 && layout.bits != 16) || layout.format == SAMPLEFORMAT_IEEEFP || layout.perPixel < 3)
    refuseStill(file.path(), "unsupported L*a*b* samples");
  // Whether a* and b* are signed is the encoding's to say, not the sample format's.
  layout.format = SAMPLEFORMAT_UINT;
  const AlphaMode alpha = alphaOf(file.tif(), layout, 3);
  const bool deep = layout.bits == 16, hasAlpha = alpha != AlphaMode::opaque;
  SampleImage lab = sampleImage(file, layout, hasAlpha ? 4 : 3, deep);
  readTiffSamples(file, layout, lab.rows, SampleMeaning::levels, false);
  av::FramePtr frame = pictureFrame(file, static_cast<int>(layout.width), static_cast<int>(layout.height),
                                    rgbFormat(deep, hasAlpha));
  // Relative to the file's white point; without one, D50, as libtiff and
  // Adobe's TIFF notes take it.
  float* white = nullptr;
  TIFFGetFieldDefaulted(file.tif(), TIFFTAG_WHITEPOINT, &white);
  const double whiteX = white && white[1] > 0 ? white[0] : 0.3457, whiteY = white && white[1] > 0 ? white[1] : 0.3585;
  if (!labToSrgb(lab.rows, rowsOf(*frame, hasAlpha ? 4 : 3, deep), frame->width, frame->height, hasAlpha, encoding,
                 whiteX, whiteY))
    refuseStill(file.path(), "L*a*b* cannot be converted");
  return readerPicture(std::move(frame), ColorSpace::named(ColorSpace::Kind::srgb), alpha);
}

// Every other kind libtiff's own RGBA reader knows (YCbCr that is not JPEG,
// LogLuv, old-style JPEG): 8 bits a sample, rows as stored, alpha
// premultiplied by libtiff.
Picture rgbaPicture(const TiffFile& file, const TiffSamples& layout) {
  TIFF* tif = file.tif();
  char message[1024] = {};
  if (!TIFFRGBAImageOK(tif, message)) refuseStill(file.path(), message);
  TIFFRGBAImage image{};
  if (!TIFFRGBAImageBegin(&image, tif, 0, message)) refuseStill(file.path(), message);
  struct End {
    TIFFRGBAImage* image;
    ~End() { TIFFRGBAImageEnd(image); }
  } end{&image};
  image.req_orientation = image.orientation; // no flipping: the rows as stored

  std::vector<std::uint32_t> raster;
  try {
    raster.resize(std::size_t(layout.width) * layout.height);
  } catch (const std::bad_alloc&) {
    refuseStill(file.path(), "out of memory");
  }
  if (!TIFFRGBAImageGet(&image, raster.data(), layout.width, layout.height)) file.fail("the picture cannot be decoded");
  av::FramePtr frame = pictureFrame(file, static_cast<int>(layout.width), static_cast<int>(layout.height), AV_PIX_FMT_RGBA);
  for (std::uint32_t y = 0; y < layout.height; ++y) {
    const std::uint32_t* in = raster.data() + std::size_t(y) * layout.width;
    std::uint8_t* out = frame->data[0] + std::ptrdiff_t(y) * frame->linesize[0];
    for (std::uint32_t x = 0; x < layout.width; ++x, out += 4) {
      out[0] = static_cast<std::uint8_t>(TIFFGetR(in[x]));
      out[1] = static_cast<std::uint8_t>(TIFFGetG(in[x]));
      out[2] = static_cast<std::uint8_t>(TIFFGetB(in[x]));
      out[3] = static_cast<std::uint8_t>(TIFFGetA(in[x]));
    }
  }
  const AlphaMode alpha = image.alpha ? AlphaMode::premultiplied : AlphaMode::opaque;
  return readerPicture(std::move(frame), stillProfileSpace(iccProfileOf(tif)), alpha);
}

bool claimsTiff(StillFile& file) { return hasTiffHeader(file.head()); }

Picture decodeTiff(StillFile& still) {
  TiffFile file(still.path(), still.bytes());
  TIFF* tif = file.tif();
  std::uint16_t photometric = 0, compression = COMPRESSION_NONE;
  if (!TIFFGetField(tif, TIFFTAG_PHOTOMETRIC, &photometric)) file.fail("the picture has no photometric interpretation");
  TIFFGetFieldDefaulted(tif, TIFFTAG_COMPRESSION, &compression);
  // libjpeg turns JPEG-coded YCbCr into RGB itself, upsampling the chroma.
  if (photometric == PHOTOMETRIC_YCBCR && compression == COMPRESSION_JPEG) {
    if (!TIFFSetField(tif, TIFFTAG_JPEGCOLORMODE, JPEGCOLORMODE_RGB)) file.fail("JPEG decoding is not available");
    photometric = PHOTOMETRIC_RGB;
  }
  const TiffSamples layout = tiffSamples(file);
  switch (photometric) {
  case PHOTOMETRIC_MINISWHITE: return greyPicture(file, layout, true);
  case PHOTOMETRIC_MINISBLACK: return greyPicture(file, layout, false);
  case PHOTOMETRIC_RGB: return rgbPicture(file, layout);
  case PHOTOMETRIC_PALETTE: return palettePicture(file, layout);
  case PHOTOMETRIC_SEPARATED: return cmykPicture(file, layout);
  case PHOTOMETRIC_CIELAB: return labPicture(file, layout, LabEncoding::cie);
  case PHOTOMETRIC_ICCLAB: return labPicture(file, layout, LabEncoding::icc);
  case PHOTOMETRIC_CFA:
  case kPhotometricLinearRaw: refuseStill(file.path(), "a camera's raw sensor data, which libtiff does not develop");
  default: return rgbaPicture(file, layout);
  }
}

} // namespace

const StillReader kTiffStills = {"TIFF", claimsTiff, decodeTiff};
