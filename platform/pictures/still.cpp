#include "platform/pictures/still.h"

#include <cerrno>
#include <cstring>
#include <string_view>
#include <unistd.h>

#include "platform/av_ptr.h"
#include "platform/error.h"
#include "platform/files/input.h"
#include "platform/files/unique_fd.h"
#include "platform/pictures/coded_colour.h"
#include "platform/pictures/heif_boxes.h"
#include "platform/pictures/heif_still.h"
#include "platform/pictures/picture_decoding.h"
#include "platform/pictures/picture_frame.h"

namespace {

// A picture file larger than this is not read into memory.
constexpr std::int64_t kMaxStillFileBytes = std::int64_t{1} << 30;

[[noreturn]] void refuseStill(const std::string& path, const std::string& reason) {
  throw PlatformError("Cannot decode " + path + ": " + reason);
}

// The decoder for a picture file's signature, for the formats whose FFmpeg
// demuxer probing is unreliable by content alone (BMP scores below the
// image-sequence reader) or costs a second decode.
AVCodecID codecForSignature(const std::uint8_t* head, std::size_t size) {
  auto starts = [&](std::string_view magic, std::size_t at = 0) {
    return size >= at + magic.size() && std::memcmp(head + at, magic.data(), magic.size()) == 0;
  };
  if (starts("\x89PNG\r\n\x1a\n")) return AV_CODEC_ID_PNG;
  if (starts("\xFF\xD8\xFF")) return AV_CODEC_ID_MJPEG;
  if (starts(std::string_view("II*\0", 4)) || starts(std::string_view("MM\0*", 4))) return AV_CODEC_ID_TIFF;
  if (starts("RIFF") && starts("WEBP", 8)) return AV_CODEC_ID_WEBP;
  if (starts("GIF87a") || starts("GIF89a")) return AV_CODEC_ID_GIF;
  if (starts("BM") && size >= 18) {
    std::uint32_t infoSize = head[14] | head[15] << 8 | head[16] << 16 | std::uint32_t(head[17]) << 24;
    for (std::uint32_t known : {12u, 16u, 40u, 52u, 56u, 64u, 108u, 124u})
      if (infoSize == known) return AV_CODEC_ID_BMP;
  }
  return AV_CODEC_ID_NONE;
}

// Demuxers that hold exactly one picture stream of a single-image format.
// SVG is left out: rendering it may fetch the files it references.
bool isStillDemuxer(const AVInputFormat* format) {
  std::string_view name = format->name;
  if (name == "svg_pipe") return false;
  if (name.size() > 5 && name.substr(name.size() - 5) == "_pipe") return true;
  return name == "gif" || name == "apng" || name == "ico" || name == "webp";
}

// The file's bytes, in a buffer kept from one still to the next: a run of
// rendered frames reads each into the same memory.
struct FileBytes {
  struct Free {
    void operator()(AVBufferRef* owned) const { av_buffer_unref(&owned); }
  };
  std::unique_ptr<AVBufferRef, Free> buffer;

  // A buffer of at least size bytes and padding that no one else holds.
  AVBufferRef* bytesFor(std::size_t size) {
    const std::size_t needed = size + AV_INPUT_BUFFER_PADDING_SIZE;
    if (!buffer || !av_buffer_is_writable(buffer.get()) || buffer->size < needed) {
      buffer.reset();
      buffer.reset(av_buffer_alloc(needed));
    }
    return buffer.get();
  }
};

thread_local FileBytes stillFileBytes;

// The whole file, read into stillFileBytes' buffer and followed by zeroed
// decoder padding; valid until the next call on this thread.
AVBufferRef* readWholeStill(const std::string& path, int fd, std::int64_t size) {
  if (size > kMaxStillFileBytes) refuseStill(path, "the file is too large");
  AVBufferRef* bytes = stillFileBytes.bytesFor(static_cast<std::size_t>(size));
  if (!bytes) refuseStill(path, averrorText(AVERROR(ENOMEM)));
  std::memset(bytes->data + size, 0, AV_INPUT_BUFFER_PADDING_SIZE);
  for (std::int64_t done = 0; done < size;) {
    ssize_t got = ::pread(fd, bytes->data + done, static_cast<std::size_t>(size - done), done);
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) throwErrno("Cannot read " + path, errno);
    if (got == 0) refuseStill(path, "the file is shorter than its size");
    done += got;
  }
  return bytes;
}

av::FramePtr decodeBytes(const std::string& path, int fd, std::int64_t size, AVCodecID codec) {
  AVBufferRef* bytes = readWholeStill(path, fd, size);
  av::PacketPtr packet = av::makePacket();
  packet->buf = av_buffer_ref(bytes);
  if (!packet->buf) refuseStill(path, averrorText(AVERROR(ENOMEM)));
  packet->data = bytes->data;
  packet->size = static_cast<int>(size);

  const std::string what = "Cannot decode " + path;
  av::CodecContextPtr decoder = openPictureDecoder(what, avcodec_find_decoder(codec), nullptr);
  return decodeOnePicture(what, decoder.get(), packet.get());
}

av::FramePtr decodeThroughDemuxer(const std::string& path) {
  InputFile input(path);
  AVFormatContext* format = input.format();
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

ColorSpace stillColorSpace(const AVFrame* frame) {
  if (const AVFrameSideData* icc = av_frame_get_side_data(frame, AV_FRAME_DATA_ICC_PROFILE); icc && icc->size > 0)
    return ColorSpace{ColorSpace::Kind::iccProfile, std::vector<std::uint8_t>(icc->data, icc->data + icc->size)};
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

} // namespace

Picture decodeStill(const std::string& path) {
  long long size = 0;
  UniqueFd fd = openRegularFile(path, &size);

  // Enough for a HEIF file-type box and its list of brands.
  std::uint8_t head[256] = {};
  ssize_t got = ::pread(fd.get(), head, sizeof head, 0);
  if (got < 0) throwErrno("Cannot read " + path, errno);
  if (hasHeifBrand(head, static_cast<std::size_t>(got)))
    return decodeHeifStill(path, readWholeStill(path, fd.get(), size)->data, static_cast<std::size_t>(size));
  AVCodecID codec = codecForSignature(head, static_cast<std::size_t>(got));
  if (codec != AV_CODEC_ID_NONE) return stillPicture(decodeBytes(path, fd.get(), size, codec));
  return stillPicture(decodeThroughDemuxer(path));
}
