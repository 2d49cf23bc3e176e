#include "platform/stills/heif/heif_codecs.h"

#include <cstring>
#include <memory>
#include <new>
#include <string>
#include <vector>

#include <libheif/heif.h>
#include <libheif/heif_plugin.h>

extern "C" {
#include <libavutil/pixdesc.h>
}

#include "platform/av_ptr.h"
#include "platform/colour/coded_colour.h"
#include "platform/error.h"
#include "platform/stills/ffmpeg/picture_decoding.h"

namespace {

// Above every plugin libheif brings (libde265, dav1d and aom ask 100 to 150).
constexpr int kPriority = 1000;

struct ImageDeleter {
  void operator()(heif_image* image) const { heif_image_release(image); }
};
struct NclxDeleter {
  void operator()(heif_color_profile_nclx* nclx) const { heif_nclx_color_profile_free(nclx); }
};

// One coded picture, as libheif pushes it: for HEVC the parameter sets and
// the picture's NAL units, each after a 4-byte big-endian length; for AV1 the
// configuration OBUs and the picture's OBUs.
struct CodedPicture {
  AVCodecID codec;
  std::vector<std::uint8_t> bytes;
};

heif_error success() { return {heif_error_Ok, heif_suberror_Unspecified, "Success"}; }

// libheif reads a failure's text after it has freed the decoder, on the same
// thread, so the text lives here until the next failure on that thread.
heif_error failure(const std::string& text) {
  thread_local std::string lastFailure;
  lastFailure = text;
  return {heif_error_Decoder_plugin_error, heif_suberror_Unspecified, lastFailure.c_str()};
}

[[noreturn]] void refuse(const std::string& reason) { throw PlatformError("HEIF picture: " + reason); }

// Length-prefixed NAL units turned into an Annex B stream in place: each
// 4-byte length becomes a 4-byte start code.
void toAnnexB(std::uint8_t* data, std::size_t size) {
  for (std::size_t at = 0; at < size;) {
    if (size - at < 4) refuse("a NAL unit's length is cut short");
    const std::size_t length = std::size_t(data[at]) << 24 | data[at + 1] << 16 | data[at + 2] << 8 | data[at + 3];
    if (length > size - at - 4) refuse("a NAL unit runs past the picture's data");
    const std::uint8_t startCode[4] = {0, 0, 0, 1};
    std::memcpy(data + at, startCode, 4);
    at += 4 + length;
  }
}

void setColourDescription(heif_image* image, const AVFrame& frame, bool planarRgb) {
  std::unique_ptr<heif_color_profile_nclx, NclxDeleter> nclx(heif_nclx_color_profile_alloc());
  if (!nclx) return;
  // Codes libheif does not know stay unspecified.
  const CodedColour codes = codedColourOf(frame);
  heif_nclx_color_profile_set_color_primaries(nclx.get(), static_cast<std::uint16_t>(codes.primaries));
  heif_nclx_color_profile_set_transfer_characteristics(nclx.get(), static_cast<std::uint16_t>(codes.transfer));
  heif_nclx_color_profile_set_matrix_coefficients(
      nclx.get(), static_cast<std::uint16_t>(planarRgb ? AVCOL_SPC_RGB : codes.matrix));
  nclx->full_range_flag = frame.color_range == AVCOL_RANGE_JPEG;
  heif_image_set_nclx_color_profile(image, nclx.get());
}

// The decoded planes copied into a libheif image: YCbCr 4:2:0, 4:2:2 or
// 4:4:4, or grey (alpha pictures), at the stream's own depth. Planar RGB
// (AV1 coded with the identity matrix) goes as YCbCr 4:4:4 with that matrix:
// FFmpeg's G, B, R planes are the Y, Cb, Cr planes libheif reads then.
std::unique_ptr<heif_image, ImageDeleter> heifImageOf(const AVFrame& frame) {
  const AVPixFmtDescriptor* desc = av_pix_fmt_desc_get(static_cast<AVPixelFormat>(frame.format));
  if (!desc || (desc->flags & (AV_PIX_FMT_FLAG_PAL | AV_PIX_FMT_FLAG_ALPHA | AV_PIX_FMT_FLAG_BE |
                               AV_PIX_FMT_FLAG_BITSTREAM)))
    refuse("unsupported pixel format");
  const bool planarRgb = (desc->flags & AV_PIX_FMT_FLAG_RGB) != 0;
  if (planarRgb && !(desc->flags & AV_PIX_FMT_FLAG_PLANAR)) refuse("unsupported pixel format");
  const bool grey = desc->nb_components == 1;
  const int depth = desc->comp[0].depth;
  const int sx = desc->log2_chroma_w, sy = desc->log2_chroma_h;
  heif_chroma chroma = heif_chroma_monochrome;
  if (!grey) {
    if (sx == 1 && sy == 1) chroma = heif_chroma_420;
    else if (sx == 1 && sy == 0) chroma = heif_chroma_422;
    else if (sx == 0 && sy == 0) chroma = heif_chroma_444;
    else refuse("unsupported chroma subsampling");
  }
  if (depth < 1 || depth > 16 || (!grey && desc->nb_components != 3)) refuse("unsupported pixel format");

  heif_image* created = nullptr;
  heif_error status = heif_image_create(frame.width, frame.height,
                                        grey ? heif_colorspace_monochrome : heif_colorspace_YCbCr, chroma, &created);
  std::unique_ptr<heif_image, ImageDeleter> image(created);
  if (status.code != heif_error_Ok || !image) refuse(status.message ? status.message : "out of memory");
  const heif_channel channels[3] = {heif_channel_Y, heif_channel_Cb, heif_channel_Cr};
  const std::size_t sampleBytes = depth > 8 ? 2 : 1;
  for (int plane = 0; plane < (grey ? 1 : 3); ++plane) {
    const int width = plane == 0 ? frame.width : AV_CEIL_RSHIFT(frame.width, sx);
    const int height = plane == 0 ? frame.height : AV_CEIL_RSHIFT(frame.height, sy);
    status = heif_image_add_plane(image.get(), channels[plane], width, height, depth);
    int stride = 0;
    std::uint8_t* out = status.code == heif_error_Ok ? heif_image_get_plane(image.get(), channels[plane], &stride) : nullptr;
    if (!out) refuse(status.message ? status.message : "out of memory");
    for (int y = 0; y < height; ++y)
      std::memcpy(out + std::ptrdiff_t(y) * stride, frame.data[plane] + std::ptrdiff_t(y) * frame.linesize[plane],
                  std::size_t(width) * sampleBytes);
  }
  setColourDescription(image.get(), frame, planarRgb);
  return image;
}

std::unique_ptr<heif_image, ImageDeleter> decodeCodedPicture(CodedPicture& coded) {
  av::PacketPtr packet = av::makePacket();
  if (coded.bytes.size() > INT32_MAX / 2) refuse("the picture's data is too large");
  if (int status = av_new_packet(packet.get(), static_cast<int>(coded.bytes.size())); status < 0)
    refuse(averrorText(status));
  if (!coded.bytes.empty()) std::memcpy(packet->data, coded.bytes.data(), coded.bytes.size());
  if (coded.codec == AV_CODEC_ID_HEVC) toAnnexB(packet->data, coded.bytes.size());
  const std::string what = "HEIF picture";
  av::CodecContextPtr decoder = openPictureDecoder(what, avcodec_find_decoder(coded.codec), nullptr);
  av::FramePtr frame = decodeOnePicture(what, decoder.get(), packet.get());
  return heifImageOf(*frame);
}

template <AVCodecID codec>
heif_error newDecoder(void** decoder) {
  *decoder = new (std::nothrow) CodedPicture{codec, {}};
  return *decoder ? success() : failure("out of memory");
}

void freeDecoder(void* decoder) { delete static_cast<CodedPicture*>(decoder); }

heif_error pushData(void* decoder, const void* data, std::size_t size) {
  try {
    auto& bytes = static_cast<CodedPicture*>(decoder)->bytes;
    bytes.insert(bytes.end(), static_cast<const std::uint8_t*>(data), static_cast<const std::uint8_t*>(data) + size);
    return success();
  } catch (...) {
    return failure("out of memory");
  }
}

// No exception may cross into libheif, which runs this on its tile threads.
heif_error decodeImage(void* decoder, heif_image** out) {
  try {
    *out = decodeCodedPicture(*static_cast<CodedPicture*>(decoder)).release();
    return success();
  } catch (const std::exception& error) {
    return failure(error.what());
  } catch (...) {
    return failure("HEIF picture: decoding failed");
  }
}

void ignoreStrictness(void*, int) {}

template <heif_compression_format served>
int supports(heif_compression_format format) {
  return format == served ? kPriority : 0;
}

heif_decoder_plugin pluginFor(const char* (*name)(), const char* id, int (*doesSupport)(heif_compression_format),
                              heif_error (*makeDecoder)(void**)) {
  heif_decoder_plugin plugin{};
  plugin.plugin_api_version = 3;
  plugin.get_plugin_name = name;
  plugin.does_support_format = doesSupport;
  plugin.new_decoder = makeDecoder;
  plugin.free_decoder = freeDecoder;
  plugin.push_data = pushData;
  plugin.decode_image = decodeImage;
  plugin.set_strict_decoding = ignoreStrictness;
  plugin.id_name = id;
  return plugin;
}

const char* hevcName() { return "FFmpeg HEVC"; }
const char* av1Name() { return "FFmpeg AV1"; }

} // namespace

void registerHeifCodecs() {
  static const heif_decoder_plugin hevc =
      pluginFor(hevcName, "ffmpeg-hevc", supports<heif_compression_HEVC>, newDecoder<AV_CODEC_ID_HEVC>);
  static const heif_decoder_plugin av1 =
      pluginFor(av1Name, "ffmpeg-av1", supports<heif_compression_AV1>, newDecoder<AV_CODEC_ID_AV1>);
  static const bool registered = [] {
    heif_register_decoder_plugin(&hevc);
    heif_register_decoder_plugin(&av1);
    return true;
  }();
  (void)registered;
}
