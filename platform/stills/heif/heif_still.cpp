#include "platform/stills/heif/heif_still.h"

#include <algorithm>
#include <climits>
#include <cstring>
#include <memory>
#include <optional>
#include <thread>
#include <vector>

#include <libheif/heif.h>

extern "C" {
#include <libavutil/mastering_display_metadata.h>
#include <libavutil/rational.h>
}

#include "platform/av_ptr.h"
#include "platform/colour/coded_colour.h"
#include "platform/colour/hdr.h"
#include "platform/error.h"
#include "platform/pictures/picture_frame.h"
#include "platform/stills/heif/heif_boxes.h"
#include "platform/stills/heif/heif_codecs.h"

namespace {

struct HeifDeleter {
  void operator()(heif_context* context) const { heif_context_free(context); }
  void operator()(heif_image_handle* handle) const { heif_image_handle_release(handle); }
  void operator()(heif_image* image) const { heif_image_release(image); }
  void operator()(heif_decoding_options* options) const { heif_decoding_options_free(options); }
  void operator()(heif_color_profile_nclx* nclx) const { heif_nclx_color_profile_free(nclx); }
};
template <typename T>
using HeifPtr = std::unique_ptr<T, HeifDeleter>;

// libheif 1.15 bounds each side of a picture alone. Our bound is on pixels: a
// side may be as long as the bound itself allows (a picture of one row), and
// the pixel count is checked here, for the primary image and for every grid
// and overlay canvas, before anything is decoded.
constexpr int kMaxSide = static_cast<int>(std::min<std::int64_t>(kMaxPicturePixels, INT_MAX));

[[noreturn]] void refuseHeif(const std::string& path, const std::string& reason) {
  throw PlatformError("Cannot decode " + path + ": " + reason);
}

void check(const std::string& path, const heif_error& error) {
  if (error.code == heif_error_Ok) return;
  refuseHeif(path, error.message && *error.message ? error.message : "libheif failed");
}

// libheif and our decoder plugins are set up once for the process and stay.
void initialiseLibheif() {
  static const bool initialised = [] {
    heif_init(nullptr);
    registerHeifCodecs();
    return true;
  }();
  (void)initialised;
}

int decodingThreads() { return static_cast<int>(std::max(1u, std::thread::hardware_concurrency())); }

bool fitsTheBound(std::int64_t width, std::int64_t height) {
  return width > 0 && height > 0 && width * height <= kMaxPicturePixels;
}

// The picture's colour as code points, from its nclx description.
struct ColourCodes {
  AVColorPrimaries primaries = AVCOL_PRI_UNSPECIFIED;
  AVColorTransferCharacteristic transfer = AVCOL_TRC_UNSPECIFIED;
  AVColorSpace matrix = AVCOL_SPC_UNSPECIFIED;
};

ColourCodes codesOf(const heif_color_profile_nclx& nclx) {
  const CodedColour codes = codedColour(storedCode(nclx.color_primaries), storedCode(nclx.transfer_characteristics),
                                        storedCode(nclx.matrix_coefficients));
  return {codes.primaries, codes.transfer, codes.matrix};
}

// The nclx description of the file's colour property, else of the decoded
// stream itself (image, when given).
std::optional<ColourCodes> nclxOf(const heif_image_handle* handle, const heif_image* image) {
  heif_color_profile_nclx* raw = nullptr;
  heif_error found = heif_image_handle_get_nclx_color_profile(handle, &raw);
  if (found.code != heif_error_Ok && image) found = heif_image_get_nclx_color_profile(image, &raw);
  HeifPtr<heif_color_profile_nclx> nclx(raw);
  if (found.code != heif_error_Ok || !nclx) return std::nullopt;
  return codesOf(*nclx);
}

std::optional<std::vector<std::uint8_t>> iccProfileOf(const heif_image_handle* handle) {
  heif_color_profile_type type = heif_image_handle_get_color_profile_type(handle);
  if (type != heif_color_profile_type_rICC && type != heif_color_profile_type_prof) return std::nullopt;
  std::vector<std::uint8_t> bytes(heif_image_handle_get_raw_color_profile_size(handle));
  if (bytes.empty() || heif_image_handle_get_raw_color_profile(handle, bytes.data()).code != heif_error_Ok)
    return std::nullopt;
  return bytes;
}

// PQ and HLG pictures keep their levels at 16 bits; the frame carries their
// description (primaries, transfer, and the light levels the file states) as
// a decoded movie frame does, and the picture is tone-mapped into SDR when
// it is drawn. The pixels are R'G'B' already: no matrix is left to apply.
std::optional<HdrColour> hdrDescription(AVFrame& frame, const ColourCodes& codes, const heif_image* image) {
  frame.color_primaries = codes.primaries;
  frame.color_trc = codes.transfer;
  frame.colorspace = AVCOL_SPC_RGB;
  if (heif_image_has_content_light_level(image)) {
    heif_content_light_level level{};
    heif_image_get_content_light_level(image, &level);
    if (AVContentLightMetadata* light = av_content_light_metadata_create_side_data(&frame)) {
      light->MaxCLL = level.max_content_light_level;
      light->MaxFALL = level.max_pic_average_light_level;
    }
  }
  if (heif_image_has_mastering_display_colour_volume(image)) {
    heif_mastering_display_colour_volume stored{};
    heif_decoded_mastering_display_colour_volume volume{};
    heif_image_get_mastering_display_colour_volume(image, &stored);
    if (heif_mastering_display_colour_volume_decode(&stored, &volume).code == heif_error_Ok &&
        volume.max_display_mastering_luminance > 0)
      if (AVMasteringDisplayMetadata* mastering = av_mastering_display_metadata_create_side_data(&frame)) {
        mastering->max_luminance = av_d2q(volume.max_display_mastering_luminance, 1 << 20);
        mastering->min_luminance = av_d2q(volume.min_display_mastering_luminance, 1 << 20);
        mastering->has_luminance = 1;
      }
  }
  return hdrColourOf(&frame, nullptr);
}

// libheif's 16-bit output holds the file's own levels (0 to 1023 at 10
// bits); the frame holds them stretched over 16 bits, rounded, as the scaler
// reads them. Little-endian on both sides.
void copyWidened(const std::uint8_t* source, int sourceStride, int depth, AVFrame& frame, int samplesPerRow) {
  const unsigned top = (1u << depth) - 1;
  std::vector<std::uint16_t> widened(top + 1);
  for (unsigned level = 0; level <= top; ++level)
    widened[level] = static_cast<std::uint16_t>((level * 65535u + top / 2) / top);
  for (int y = 0; y < frame.height; ++y) {
    const std::uint8_t* in = source + std::ptrdiff_t(y) * sourceStride;
    std::uint8_t* out = frame.data[0] + std::ptrdiff_t(y) * frame.linesize[0];
    for (int i = 0; i < samplesPerRow; ++i, in += 2, out += 2) {
      const unsigned level = std::min<unsigned>(in[0] | in[1] << 8, top);
      out[0] = static_cast<std::uint8_t>(widened[level] & 0xFF);
      out[1] = static_cast<std::uint8_t>(widened[level] >> 8);
    }
  }
}

// The decoded interleaved image, copied into a frame of FFmpeg's own layout:
// the scaler reads whole groups of pixels and needs FFmpeg's row padding.
av::FramePtr frameOf(const std::string& path, const heif_image* image, bool deep, bool alpha) {
  const int width = heif_image_get_width(image, heif_channel_interleaved);
  const int height = heif_image_get_height(image, heif_channel_interleaved);
  if (!fitsTheBound(width, height)) refuseHeif(path, "the picture size is not supported");
  int stride = 0;
  const std::uint8_t* pixels = heif_image_get_plane_readonly(image, heif_channel_interleaved, &stride);
  const int channels = alpha ? 4 : 3;
  const int bytesPerRow = width * channels * (deep ? 2 : 1);
  if (!pixels || stride < bytesPerRow) refuseHeif(path, "libheif returned no pixels");

  av::FramePtr frame = av::makeFrame();
  frame->format = deep ? (alpha ? AV_PIX_FMT_RGBA64LE : AV_PIX_FMT_RGB48LE) : (alpha ? AV_PIX_FMT_RGBA : AV_PIX_FMT_RGB24);
  frame->width = width;
  frame->height = height;
  if (int status = av_frame_get_buffer(frame.get(), 0); status < 0) refuseHeif(path, averrorText(status));
  if (deep) {
    const int depth = heif_image_get_bits_per_pixel_range(image, heif_channel_interleaved);
    if (depth < 1 || depth > 16) refuseHeif(path, "unsupported sample depth");
    copyWidened(pixels, stride, depth, *frame, width * channels);
  } else {
    for (int y = 0; y < height; ++y)
      std::memcpy(frame->data[0] + std::ptrdiff_t(y) * frame->linesize[0], pixels + std::ptrdiff_t(y) * stride,
                  static_cast<std::size_t>(bytesPerRow));
  }
  return frame;
}

HeifPtr<heif_context> readContext(const std::string& path, const std::uint8_t* file, std::size_t size) {
  initialiseLibheif();
  HeifPtr<heif_context> context(heif_context_alloc());
  if (!context) refuseHeif(path, averrorText(AVERROR(ENOMEM)));
  // Limits first: libheif checks them while it reads the boxes.
  heif_context_set_maximum_image_size_limit(context.get(), kMaxSide);
  // Grid tiles are decoded in parallel, one tile per core.
  heif_context_set_max_decoding_threads(context.get(), decodingThreads());
  check(path, heif_context_read_from_memory_without_copy(context.get(), file, size, nullptr));
  return context;
}

} // namespace

Picture decodeHeifStill(const std::string& path, const std::uint8_t* file, std::size_t size) {
  std::optional<std::int64_t> canvas = largestDerivedCanvas(file, size);
  if (!canvas) refuseHeif(path, "the file's item boxes cannot be read");
  if (*canvas > kMaxPicturePixels) refuseHeif(path, "the picture size is not supported");

  HeifPtr<heif_context> context = readContext(path, file, size);
  heif_image_handle* rawHandle = nullptr;
  heif_error found = heif_context_get_primary_image_handle(context.get(), &rawHandle);
  HeifPtr<heif_image_handle> handle(rawHandle);
  check(path, found);
  if (!fitsTheBound(heif_image_handle_get_ispe_width(handle.get()), heif_image_handle_get_ispe_height(handle.get())))
    refuseHeif(path, "the picture size is not supported");

  const bool alpha = heif_image_handle_has_alpha_channel(handle.get());
  const std::optional<ColourCodes> declared = nclxOf(handle.get(), nullptr);
  const bool hdr = declared && isHdrTransfer(declared->transfer);
  const bool deep = hdr || std::max(heif_image_handle_get_luma_bits_per_pixel(handle.get()),
                                    heif_image_handle_get_chroma_bits_per_pixel(handle.get())) > 8;

  HeifPtr<heif_decoding_options> options(heif_decoding_options_alloc());
  if (!options) refuseHeif(path, averrorText(AVERROR(ENOMEM)));
  // Rotation and mirroring are the file's orientation, which stills do not
  // apply (as with a JPEG's orientation tag); crops go with them.
  options->ignore_transformations = 1;
  options->convert_hdr_to_8bit = 0;
  const heif_chroma chroma = deep ? (alpha ? heif_chroma_interleaved_RRGGBBAA_LE : heif_chroma_interleaved_RRGGBB_LE)
                                  : (alpha ? heif_chroma_interleaved_RGBA : heif_chroma_interleaved_RGB);
  heif_image* rawImage = nullptr;
  heif_error decoded = heif_decode_image(handle.get(), &rawImage, heif_colorspace_RGB, chroma, options.get());
  HeifPtr<heif_image> image(rawImage);
  check(path, decoded);
  if (!image) refuseHeif(path, "libheif returned no picture");

  av::FramePtr frame = frameOf(path, image.get(), deep, alpha);
  auto data = std::make_shared<Picture::Data>();
  data->width = frame->width;
  data->height = frame->height;
  if (std::optional<std::vector<std::uint8_t>> icc = iccProfileOf(handle.get())) {
    data->space = ColorSpace{ColorSpace::Kind::iccProfile, std::move(*icc)};
  } else if (std::optional<ColourCodes> codes = declared ? declared : nclxOf(handle.get(), image.get())) {
    if (isHdrTransfer(codes->transfer)) data->hdr = hdrDescription(*frame, *codes, image.get());
    else data->space = colorSpaceForCodes(codes->primaries, codes->transfer);
  }
  if (alpha)
    data->alpha = heif_image_handle_is_premultiplied_alpha(handle.get()) ? AlphaMode::premultiplied : AlphaMode::straight;
  // libheif has already turned YCbCr into R'G'B'.
  data->matrix = AVCOL_SPC_RGB;
  data->fullRange = true;
  data->frame = shareFrame(std::move(frame));
  return Picture(std::move(data));
}

namespace {

bool claimsHeif(StillFile& file) { return hasHeifBrand(file.head().data(), file.head().size()); }

Picture decodeHeifFile(StillFile& file) {
  std::span<const std::uint8_t> bytes = file.bytes();
  return decodeHeifStill(file.path(), bytes.data(), bytes.size());
}

} // namespace

const StillReader kHeifStills = {"HEIF", claimsHeif, decodeHeifFile};
