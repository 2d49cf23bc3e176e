#include "platform/stills/ffmpeg/ffmpeg_still.h"

#include <cstring>
#include <memory>
#include <string_view>

#include "platform/av_ptr.h"
#include "platform/colour/coded_colour.h"
#include "platform/error.h"
#include "platform/files/input.h"
#include "platform/pictures/picture_frame.h"
#include "platform/stills/ffmpeg/icon_entry.h"
#include "platform/stills/ffmpeg/picture_decoding.h"

namespace {

constexpr std::string_view kPngSignature = "\x89PNG\r\n\x1a\n";

// The decoder for a picture file's signature, for the formats whose FFmpeg
// demuxer probing is unreliable by content alone (BMP scores below the
// image-sequence reader) or costs a second decode.
AVCodecID codecForSignature(std::span<const std::uint8_t> head) {
  auto starts = [&](std::string_view magic, std::size_t at = 0) {
    return head.size() >= at + magic.size() && std::memcmp(head.data() + at, magic.data(), magic.size()) == 0;
  };
  if (starts(kPngSignature)) return AV_CODEC_ID_PNG;
  if (starts("\xFF\xD8\xFF")) return AV_CODEC_ID_MJPEG;
  if (starts("GIF87a") || starts("GIF89a")) return AV_CODEC_ID_GIF;
  if (starts("BM") && head.size() >= 18) {
    std::uint32_t infoSize = head[14] | head[15] << 8 | head[16] << 16 | std::uint32_t(head[17]) << 24;
    for (std::uint32_t known : {12u, 16u, 40u, 52u, 56u, 64u, 108u, 124u})
      if (infoSize == known) return AV_CODEC_ID_BMP;
  }
  return AV_CODEC_ID_NONE;
}

// TGA has no signature at its start; a version 2 file ends with this footer.
bool hasTgaFooter(const StillFile& file) {
  return file.size() >= 18 + 26 && file.endsWith(std::string_view("TRUEVISION-XFILE.\0", 18));
}

bool hasTgaName(const StillFile& file) {
  const std::string extension = file.extension();
  return extension == "tga" || extension == "icb" || extension == "vda" || extension == "vst";
}

// Demuxers that hold exactly one picture stream of a single-image format.
// SVG is left out: rendering it may fetch the files it references. So is
// JPEG XL, whose reader has its own (platform/stills/jxl_still.h): a file
// FFmpeg's probe takes for one that libjxl's signature check refuses is
// damaged, and FFmpeg's libjxl decoder would print to standard error.
bool isStillDemuxer(const AVInputFormat* format) {
  std::string_view name = format->name;
  if (name == "svg_pipe" || name == "jpegxl_pipe") return false;
  if (name.size() > 5 && name.substr(name.size() - 5) == "_pipe") return true;
  return name == "gif" || name == "apng" || name == "webp";
}

// The picture in size bytes at data, which must be followed by FFmpeg's
// input padding; owner, when given, holds them.
av::FramePtr decodeCoded(const std::string& path, AVCodecID codec, const std::uint8_t* data, std::size_t size,
                         AVBufferRef* owner) {
  av::PacketPtr packet = av::makePacket();
  if (owner) {
    packet->buf = av_buffer_ref(owner);
    if (!packet->buf) refuseStill(path, averrorText(AVERROR(ENOMEM)));
    packet->data = const_cast<std::uint8_t*>(data);
    packet->size = static_cast<int>(size);
  } else {
    if (int status = av_new_packet(packet.get(), static_cast<int>(size)); status < 0) throwAverror("Cannot decode " + path, status);
    std::memcpy(packet->data, data, size);
  }
  const std::string what = "Cannot decode " + path;
  av::CodecContextPtr decoder = openPictureDecoder(what, avcodec_find_decoder(codec), nullptr);
  return decodeOnePicture(what, decoder.get(), packet.get());
}

av::FramePtr decodeWhole(StillFile& file, AVCodecID codec) {
  AVBufferRef* bytes = file.buffer();
  return decodeCoded(file.path(), codec, bytes->data, static_cast<std::size_t>(file.size()), bytes);
}

av::FramePtr decodeIcon(StillFile& file) {
  const IconEntry entry = firstIconEntry(file.path(), file.bytes());
  const auto* coded = reinterpret_cast<const std::uint8_t*>(entry.coded.data());
  av::FramePtr frame = decodeCoded(file.path(), entry.codec, coded, entry.coded.size(), nullptr);
  return withIconMask(file.path(), std::move(frame), entry, file.bytes());
}

// The file opened again, as media: by its path, or over its bytes in memory.
std::unique_ptr<InputFile> openDemuxer(const StillFile& file) {
  if (const auto& bytes = file.inMemory()) return std::make_unique<InputFile>(file.path(), *bytes);
  return std::make_unique<InputFile>(file.path());
}

av::FramePtr decodeThroughDemuxer(const StillFile& file) {
  const std::string& path = file.path();
  std::unique_ptr<InputFile> input = openDemuxer(file);
  AVFormatContext* format = input->format();
  if (!isStillDemuxer(format->iformat)) refuseStill(path, "not a picture file");
  int index = av_find_best_stream(format, AVMEDIA_TYPE_VIDEO, -1, -1, nullptr, 0);
  if (index < 0) refuseStill(path, "not a picture file");
  const AVStream* stream = format->streams[index];
  const std::string what = "Cannot decode " + path;
  av::CodecContextPtr decoder =
      openPictureDecoder(what, avcodec_find_decoder(stream->codecpar->codec_id), stream->codecpar);
  av::PacketPtr packet = av::makePacket();
  for (;;) {
    int status = av_read_frame(format, packet.get());
    if (status == AVERROR_EOF) break;
    if (status < 0) refuseStill(path, averrorText(status));
    bool ours = packet->stream_index == index;
    av::FramePtr frame = ours ? decodeStep(what, decoder.get(), packet.get()) : nullptr;
    av_packet_unref(packet.get());
    if (frame) return frame;
  }
  if (av::FramePtr frame = decodeStep(what, decoder.get(), nullptr)) return frame;
  refuseStill(path, "the file holds no picture");
}

av::FramePtr decodeFrame(StillFile& file) {
  const AVCodecID codec = codecForSignature(file.head());
  if (codec != AV_CODEC_ID_NONE) return decodeWhole(file, codec);
  if (isIconDirectory(file.head())) return decodeIcon(file);
  if (hasTgaFooter(file)) return decodeWhole(file, AV_CODEC_ID_TARGA);
  try {
    return decodeThroughDemuxer(file);
  } catch (const PlatformError&) {
    if (!hasTgaName(file)) throw;
  }
  return decodeWhole(file, AV_CODEC_ID_TARGA);
}

ColorSpace stillColorSpace(const AVFrame* frame) {
  if (const AVFrameSideData* icc = av_frame_get_side_data(frame, AV_FRAME_DATA_ICC_PROFILE); icc && icc->size > 0)
    if (ColorSpace space = stillProfileSpace({icc->data, icc->data + icc->size}); space.kind == ColorSpace::Kind::iccProfile)
      return space;
  if (codedColourOf(*frame).transfer == AVCOL_TRC_IEC61966_2_1) return ColorSpace::named(ColorSpace::Kind::srgb);
  return ColorSpace::named(ColorSpace::Kind::untagged);
}

Picture stillPicture(av::FramePtr decoded) {
  auto data = std::make_shared<Picture::Data>();
  data->width = decoded->width;
  data->height = decoded->height;
  data->space = stillColorSpace(decoded.get());
  data->alpha = hasAlphaChannel(decoded.get()) ? AlphaMode::straight : AlphaMode::opaque;
  // Still formats that store YCbCr (JPEG, WebP) use the BT.601 matrix.
  data->matrix = matrixOf(decoded.get(), AVCOL_SPC_BT470BG);
  data->fullRange = isFullRange(decoded.get());
  // Side data such as an EXIF orientation's display matrix stays unapplied.
  data->frame = shareFrame(std::move(decoded));
  return Picture(std::move(data));
}

bool claimsEverything(StillFile&) { return true; }

Picture decodeFfmpegStill(StillFile& file) { return stillPicture(decodeFrame(file)); }

} // namespace

const StillReader kFfmpegStills = {"FFmpeg", claimsEverything, decodeFfmpegStill};
