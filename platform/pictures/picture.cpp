#include "platform/pictures/picture.h"

#include <algorithm>
#include <array>
#include <cerrno>
#include <climits>
#include <cmath>
#include <cstring>
#include <new>
#include <string_view>
#include <unistd.h>

extern "C" {
#include <libavutil/imgutils.h>
#include <libavutil/pixdesc.h>
}
#include <lcms2.h>

#include "platform/av_ptr.h"
#include "platform/error.h"
#include "platform/files/input.h"
#include "platform/pictures/picture_frame.h"
#include "platform/pictures/pixel_memory.h"
#include "platform/pictures/scaler.h"
#include "platform/files/unique_fd.h"

// ---------------------------------------------------------------- Picture

Picture::Picture(std::shared_ptr<const Data> data) : data_(std::move(data)) {}

int Picture::width() const { return data_->width; }
int Picture::height() const { return data_->height; }
const ColorSpace& Picture::colorSpace() const { return data_->space; }
AlphaMode Picture::alpha() const { return data_->alpha; }

namespace {

bool isGreyFormat(AVPixelFormat format) {
  const AVPixFmtDescriptor* desc = av_pix_fmt_desc_get(format);
  if (!desc) return false;
  return !(desc->flags & (AV_PIX_FMT_FLAG_RGB | AV_PIX_FMT_FLAG_PAL)) && desc->nb_components <= 2;
}

AVPixelFormat formatOf(const AVFrame* frame) { return static_cast<AVPixelFormat>(frame->format); }

} // namespace

std::optional<Picture> Picture::withColorSpace(ColorSpace space) const {
  if (isGreyFormat(formatOf(data_->frame.get()))) return std::nullopt;
  auto copy = std::make_shared<Data>(*data_);
  copy->space = std::move(space);
  return Picture(std::move(copy));
}

std::shared_ptr<const AVFrame> shareFrame(av::FramePtr frame) {
  return std::shared_ptr<const AVFrame>(frame.release(), [](const AVFrame* f) {
    auto* owned = const_cast<AVFrame*>(f);
    av_frame_free(&owned);
  });
}

int matrixOf(const AVFrame* frame, int fallback) {
  switch (frame->colorspace) {
  case AVCOL_SPC_UNSPECIFIED:
  case AVCOL_SPC_RESERVED:
  case AVCOL_SPC_RGB: return fallback;
  default: return frame->colorspace;
  }
}

bool isFullRange(const AVFrame* frame) {
  switch (formatOf(frame)) {
  case AV_PIX_FMT_YUVJ420P:
  case AV_PIX_FMT_YUVJ422P:
  case AV_PIX_FMT_YUVJ444P:
  case AV_PIX_FMT_YUVJ440P:
  case AV_PIX_FMT_YUVJ411P: return true;
  default: return frame->color_range == AVCOL_RANGE_JPEG;
  }
}

bool hasAlphaChannel(const AVFrame* frame) {
  const AVPixFmtDescriptor* desc = av_pix_fmt_desc_get(formatOf(frame));
  return desc && (desc->flags & (AV_PIX_FMT_FLAG_ALPHA | AV_PIX_FMT_FLAG_PAL));
}

// ---------------------------------------------------------------- stills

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

av::CodecContextPtr openDecoder(const std::string& path, AVCodecID id, const AVCodecParameters* parameters) {
  const AVCodec* codec = avcodec_find_decoder(id);
  if (!codec) refuseStill(path, "no decoder for this picture format");
  av::CodecContextPtr context(avcodec_alloc_context3(codec));
  if (!context) refuseStill(path, averrorText(AVERROR(ENOMEM)));
  if (parameters) {
    int status = avcodec_parameters_to_context(context.get(), parameters);
    if (status < 0) refuseStill(path, averrorText(status));
  }
  context->thread_count = 1;
  context->max_pixels = kMaxPicturePixels;
  int status = avcodec_open2(context.get(), codec, nullptr);
  if (status < 0) refuseStill(path, averrorText(status));
  return context;
}

// Sends packet (null: end of stream) and takes the first picture that comes
// out; null while the decoder wants more input.
av::FramePtr decodeStep(const std::string& path, AVCodecContext* decoder, const AVPacket* packet) {
  int status = avcodec_send_packet(decoder, packet);
  if (status < 0 && status != AVERROR(EAGAIN) && status != AVERROR_EOF) refuseStill(path, averrorText(status));
  av::FramePtr frame = av::makeFrame();
  status = avcodec_receive_frame(decoder, frame.get());
  if (status == 0) return frame;
  if (status == AVERROR(EAGAIN)) return nullptr;
  if (status == AVERROR_EOF) refuseStill(path, "the file holds no picture");
  refuseStill(path, averrorText(status));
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

av::FramePtr decodeBytes(const std::string& path, int fd, std::int64_t size, AVCodecID codec) {
  if (size > kMaxStillFileBytes) refuseStill(path, "the file is too large");
  AVBufferRef* bytes = stillFileBytes.bytesFor(static_cast<std::size_t>(size));
  if (!bytes) refuseStill(path, averrorText(AVERROR(ENOMEM)));
  av::PacketPtr packet = av::makePacket();
  packet->buf = av_buffer_ref(bytes);
  if (!packet->buf) refuseStill(path, averrorText(AVERROR(ENOMEM)));
  packet->data = bytes->data;
  packet->size = static_cast<int>(size);
  std::memset(bytes->data + size, 0, AV_INPUT_BUFFER_PADDING_SIZE);
  for (std::int64_t done = 0; done < size;) {
    ssize_t got = ::pread(fd, bytes->data + done, static_cast<std::size_t>(size - done), done);
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) throwErrno("Cannot read " + path, errno);
    if (got == 0) refuseStill(path, "the file is shorter than its size");
    done += got;
  }

  av::CodecContextPtr decoder = openDecoder(path, codec, nullptr);
  if (av::FramePtr frame = decodeStep(path, decoder.get(), packet.get())) return frame;
  if (av::FramePtr frame = decodeStep(path, decoder.get(), nullptr)) return frame;
  refuseStill(path, "the file holds no picture");
}

av::FramePtr decodeThroughDemuxer(const std::string& path) {
  InputFile input(path);
  AVFormatContext* format = input.format();
  if (!isStillDemuxer(format->iformat)) refuseStill(path, "not a picture file");
  int index = av_find_best_stream(format, AVMEDIA_TYPE_VIDEO, -1, -1, nullptr, 0);
  if (index < 0) refuseStill(path, "not a picture file");
  const AVStream* stream = format->streams[index];
  av::CodecContextPtr decoder = openDecoder(path, stream->codecpar->codec_id, stream->codecpar);
  av::PacketPtr packet = av::makePacket();
  for (;;) {
    int status = av_read_frame(format, packet.get());
    if (status == AVERROR_EOF) break;
    if (status < 0) refuseStill(path, averrorText(status));
    bool ours = packet->stream_index == index;
    av::FramePtr frame = ours ? decodeStep(path, decoder.get(), packet.get()) : nullptr;
    av_packet_unref(packet.get());
    if (frame) return frame;
  }
  if (av::FramePtr frame = decodeStep(path, decoder.get(), nullptr)) return frame;
  refuseStill(path, "the file holds no picture");
}

ColorSpace stillColorSpace(const AVFrame* frame) {
  if (const AVFrameSideData* icc = av_frame_get_side_data(frame, AV_FRAME_DATA_ICC_PROFILE); icc && icc->size > 0)
    return ColorSpace{ColorSpace::Kind::iccProfile, std::vector<std::uint8_t>(icc->data, icc->data + icc->size)};
  if (frame->color_trc == AVCOL_TRC_IEC61966_2_1) return ColorSpace::named(ColorSpace::Kind::srgb);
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

  std::uint8_t head[32] = {};
  ssize_t got = ::pread(fd.get(), head, sizeof head, 0);
  if (got < 0) throwErrno("Cannot read " + path, errno);
  AVCodecID codec = codecForSignature(head, static_cast<std::size_t>(got));
  if (codec != AV_CODEC_ID_NONE) return stillPicture(decodeBytes(path, fd.get(), size, codec));
  return stillPicture(decodeThroughDemuxer(path));
}

// ---------------------------------------------------------------- colour

namespace {

struct ProfileDeleter {
  void operator()(void* profile) const { cmsCloseProfile(profile); }
};
struct TransformDeleter {
  void operator()(void* transform) const { cmsDeleteTransform(transform); }
};
using ProfilePtr = std::unique_ptr<void, ProfileDeleter>;
using TransformPtr = std::unique_ptr<void, TransformDeleter>;

struct ToneCurveDeleter {
  void operator()(cmsToneCurve* curve) const { cmsFreeToneCurve(curve); }
};

// ITU-R BT.709: sRGB's primaries and white, with the BT.709 transfer curve.
ProfilePtr makeRec709Profile() {
  const cmsCIExyY white = {0.3127, 0.3290, 1.0};
  const cmsCIExyYTRIPLE primaries = {{0.640, 0.330, 1.0}, {0.300, 0.600, 1.0}, {0.150, 0.060, 1.0}};
  // Decoding curve: ((V + 0.099) / 1.099)^(1/0.45) above 0.081, V / 4.5 below.
  const cmsFloat64Number parameters[5] = {1.0 / 0.45, 1.0 / 1.099, 0.099 / 1.099, 1.0 / 4.5, 0.081};
  std::unique_ptr<cmsToneCurve, ToneCurveDeleter> curve(cmsBuildParametricToneCurve(nullptr, 4, parameters));
  if (!curve) return nullptr;
  cmsToneCurve* curves[3] = {curve.get(), curve.get(), curve.get()};
  return ProfilePtr(cmsCreateRGBProfile(&white, &primaries, curves));
}

ProfilePtr makeNamedProfile(ColorSpace::Kind kind) {
  if (kind == ColorSpace::Kind::itur709) return makeRec709Profile();
  return ProfilePtr(cmsCreate_sRGBProfile());
}

// How a picture's colours reach a surface's space: not at all, through an
// RGB transform, or, for grey pictures with a grey profile, through a table
// of the 256 grey levels.
struct ColourConversion {
  TransformPtr rgb;
  bool greyTable = false;
  std::array<std::array<std::uint8_t, 3>, 256> grey{};

  bool needed() const { return rgb || greyTable; }
};

ColorSpace::Kind plainKind(ColorSpace::Kind kind) {
  return kind == ColorSpace::Kind::untagged ? ColorSpace::Kind::srgb : kind;
}

ColourConversion conversionFor(const Picture::Data& picture, ColorSpace::Kind target, SurfaceLayout layout) {
  ColourConversion conversion;
  ColorSpace::Kind source = plainKind(picture.space.kind);
  if (source == ColorSpace::Kind::surfaceNative) return conversion;
  ProfilePtr from;
  if (source == ColorSpace::Kind::iccProfile) {
    const auto& bytes = picture.space.iccProfile;
    from.reset(cmsOpenProfileFromMem(bytes.data(), static_cast<cmsUInt32Number>(bytes.size())));
    bool grey = isGreyFormat(formatOf(picture.frame.get()));
    cmsColorSpaceSignature model = from ? cmsGetColorSpace(from.get()) : cmsSigRgbData;
    // A profile that does not describe the decoded pixels (unreadable, or a
    // CMYK profile of a JPEG that FFmpeg already turned into RGB) is ignored.
    bool fits = from && (model == cmsSigRgbData || (model == cmsSigGrayData && grey));
    if (!fits) {
      from.reset();
      source = ColorSpace::Kind::srgb;
    }
  }
  if (!from) {
    if (source == plainKind(target)) return conversion;
    from = makeNamedProfile(source);
  }
  ProfilePtr to = makeNamedProfile(target);
  if (!from || !to) return conversion;

  if (cmsGetColorSpace(from.get()) == cmsSigGrayData) {
    TransformPtr table(cmsCreateTransform(from.get(), TYPE_GRAY_8, to.get(), TYPE_RGB_8, INTENT_PERCEPTUAL, 0));
    if (!table) return conversion;
    std::array<std::uint8_t, 256> levels{};
    for (int i = 0; i < 256; ++i) levels[i] = static_cast<std::uint8_t>(i);
    cmsDoTransform(table.get(), levels.data(), conversion.grey.data(), 256);
    if (layout == SurfaceLayout::bgraPremultiplied)
      for (auto& entry : conversion.grey) std::swap(entry[0], entry[2]);
    conversion.greyTable = true;
    return conversion;
  }
  cmsUInt32Number format = layout == SurfaceLayout::rgbaPremultiplied ? TYPE_RGBA_8 : TYPE_BGRA_8;
  conversion.rgb.reset(
      cmsCreateTransform(from.get(), format, to.get(), format, INTENT_PERCEPTUAL, cmsFLAGS_COPY_ALPHA));
  return conversion;
}

// Converts straight-alpha (or opaque) 4-byte pixels in place.
void convertColours(const ColourConversion& conversion, std::uint8_t* pixels, int width, int height,
                    std::ptrdiff_t bytesPerRow) {
  if (conversion.rgb) {
    cmsDoTransformLineStride(conversion.rgb.get(), pixels, pixels, static_cast<cmsUInt32Number>(width),
                             static_cast<cmsUInt32Number>(height), static_cast<cmsUInt32Number>(bytesPerRow),
                             static_cast<cmsUInt32Number>(bytesPerRow), 0, 0);
    return;
  }
  if (!conversion.greyTable) return;
  for (int y = 0; y < height; ++y) {
    std::uint8_t* p = pixels + y * bytesPerRow;
    for (int x = 0; x < width; ++x, p += 4) {
      const auto& rgb = conversion.grey[p[1]]; // grey pixels: any colour byte is the level
      p[0] = rgb[0];
      p[1] = rgb[1];
      p[2] = rgb[2];
    }
  }
}

// ---------------------------------------------------------------- scaling

constexpr int kScaleFlags = SWS_BICUBIC;
const std::string kDrawing = "Cannot draw the picture";

// One scaler per use, kept between calls: a run of equal frames reuses its
// tables instead of rebuilding them for every picture.
thread_local CachedScaler frameScaler;
thread_local CachedScaler rgbaScaler;

AVPixelFormat pixelFormatOf(SurfaceLayout layout) {
  return layout == SurfaceLayout::rgbaPremultiplied ? AV_PIX_FMT_RGBA : AV_PIX_FMT_BGRA;
}

[[noreturn]] void refuseDrawing(const std::string& reason) { throw PlatformError(kDrawing + ": " + reason); }

// Pixels in FFmpeg's layout (platform/pictures/pixel_memory.h): where they start and
// how far apart their rows are.
struct PixelRows {
  std::uint8_t* data;
  std::ptrdiff_t bytesPerRow;
};

void scaleInto(CachedScaler& scaler, const CachedScaler::Key& key, const std::uint8_t* const srcData[4],
               const int srcStrides[4], PixelRows dst) {
  std::uint8_t* dstData[4] = {dst.data, nullptr, nullptr, nullptr};
  const int dstStrides[4] = {static_cast<int>(dst.bytesPerRow), 0, 0, 0};
  scaler.scale(key, srcData, srcStrides, dstData, dstStrides, kDrawing);
}

// The picture's stored pixels, converted to 8-bit 4-byte pixels of format and
// scaled to width × height.
void scalePicture(const Picture::Data& picture, AVPixelFormat format, int width, int height, PixelRows dst) {
  const AVFrame* frame = picture.frame.get();
  CachedScaler::Key key;
  key.srcWidth = frame->width;
  key.srcHeight = frame->height;
  key.srcFormat = formatOf(frame);
  key.dstWidth = width;
  key.dstHeight = height;
  key.dstFormat = format;
  key.srcMatrix = key.dstMatrix = picture.matrix;
  key.srcFullRange = picture.fullRange;
  key.flags = kScaleFlags;
  scaleInto(frameScaler, key, frame->data, frame->linesize, dst);
}

void scalePixels(PixelRows src, int srcW, int srcH, AVPixelFormat format, int width, int height, PixelRows dst) {
  CachedScaler::Key key;
  key.srcWidth = srcW;
  key.srcHeight = srcH;
  key.srcFormat = key.dstFormat = format;
  key.dstWidth = width;
  key.dstHeight = height;
  key.flags = kScaleFlags;
  const std::uint8_t* srcData[4] = {src.data, nullptr, nullptr, nullptr};
  const int srcStrides[4] = {static_cast<int>(src.bytesPerRow), 0, 0, 0};
  scaleInto(rgbaScaler, key, srcData, srcStrides, dst);
}

// ---------------------------------------------------------------- pixels

// Working memory for pictures that cannot be drawn straight into the surface,
// kept between calls so that a run of frames allocates it once.
class Scratch {
public:
  PixelRows get(int width, int height) {
    std::optional<PixelLayout> layout = paddedPixelLayout(width, height);
    if (!layout) refuseDrawing("the picture is too large");
    if (!memory_ || memory_->layout().bytes < layout->bytes) {
      memory_.reset();
      memory_ = PixelMemory::allocate(width, height, false);
      if (!memory_) refuseDrawing("out of memory");
    }
    return {memory_->data(), layout->bytesPerRow};
  }

private:
  std::optional<PixelMemory> memory_;
};

thread_local Scratch straightScratch;
thread_local Scratch scaledScratch;

void premultiply(PixelRows pixels, int width, int height) {
  for (int y = 0; y < height; ++y) {
    std::uint8_t* p = pixels.data + y * pixels.bytesPerRow;
    for (int x = 0; x < width; ++x, p += 4) {
      unsigned a = p[3];
      if (a == 255) continue;
      for (int c = 0; c < 3; ++c) p[c] = static_cast<std::uint8_t>((p[c] * a + 127) / 255);
    }
  }
}

// Copies (opaque) or blends source-over (premultiplied) the stored pixels src,
// of size srcW × srcH, into the surface memory, read through orientation.
template <bool blend>
void composite(PixelRows src, int srcW, int srcH, const Orientation& o, std::uint8_t* dst, int width, int height,
               std::ptrdiff_t bytesPerRow) {
  const std::ptrdiff_t srcRow = src.bytesPerRow;
  // Per displayed row: where its first pixel is read, and the step between pixels.
  const std::ptrdiff_t stepX = o.swapAxes ? (o.flipY ? -srcRow : srcRow) : (o.flipX ? -4 : 4);
  for (int y = 0; y < height; ++y) {
    std::ptrdiff_t startX, startY;
    if (o.swapAxes) {
      startX = o.flipX ? srcW - 1 - y : y;
      startY = o.flipY ? srcH - 1 : 0;
    } else {
      startX = o.flipX ? srcW - 1 : 0;
      startY = o.flipY ? srcH - 1 - y : y;
    }
    const std::uint8_t* s = src.data + startY * srcRow + startX * 4;
    std::uint8_t* d = dst + y * bytesPerRow;
    for (int x = 0; x < width; ++x, s += stepX, d += 4) {
      if constexpr (blend) {
        unsigned keep = 255u - s[3];
        if (keep == 255) continue;
        for (int c = 0; c < 4; ++c) d[c] = static_cast<std::uint8_t>(s[c] + (d[c] * keep + 127) / 255);
      } else {
        std::memcpy(d, s, 4);
      }
    }
  }
}

} // namespace

// ---------------------------------------------------------------- Surface

std::optional<Surface> Surface::over(std::uint8_t* memory, std::int64_t width, std::int64_t height,
                                     std::ptrdiff_t bytesPerRow, SurfaceLayout layout, ColorSpace::Kind space) {
  if (!memory || width < 1 || height < 1 || width > INT_MAX || height > INT_MAX) return std::nullopt;
  if (av_image_check_size(static_cast<unsigned>(width), static_cast<unsigned>(height), 0, nullptr) < 0) return std::nullopt;
  std::optional<PixelLayout> padded = paddedPixelLayout(width, height);
  if (!padded || bytesPerRow < padded->bytesPerRow || bytesPerRow > INT_MAX) return std::nullopt;
  if (space != ColorSpace::Kind::srgb && space != ColorSpace::Kind::itur709) return std::nullopt;
  return Surface(memory, static_cast<int>(width), static_cast<int>(height), bytesPerRow, layout, space);
}

void Surface::fill(double grey, double alpha) {
  auto level = [](double v) { return static_cast<std::uint8_t>(std::lround(std::clamp(v, 0.0, 1.0) * 255)); };
  std::uint8_t a = level(alpha), g = level(grey * std::clamp(alpha, 0.0, 1.0));
  const std::uint8_t pixel[4] = {g, g, g, a};
  for (int y = 0; y < height_; ++y) {
    std::uint8_t* row = memory_ + y * bytesPerRow_;
    for (int x = 0; x < width_; ++x) std::memcpy(row + x * 4, pixel, 4);
  }
}

void Surface::draw(const Picture& picture) {
  const Picture::Data& data = picture.data();
  const Orientation& o = data.orientation;
  const AVPixelFormat format = pixelFormatOf(layout_);
  const int storedW = o.swapAxes ? height_ : width_;
  const int storedH = o.swapAxes ? width_ : height_;
  const ColourConversion colours = conversionFor(data, space_, layout_);
  const PixelRows surface{memory_, bytesPerRow_};

  if (data.alpha == AlphaMode::opaque) {
    if (o.isIdentity()) {
      scalePicture(data, format, width_, height_, surface);
      convertColours(colours, memory_, width_, height_, bytesPerRow_);
      return;
    }
    PixelRows stored = scaledScratch.get(storedW, storedH);
    scalePicture(data, format, storedW, storedH, stored);
    convertColours(colours, stored.data, storedW, storedH, stored.bytesPerRow);
    composite<false>(stored, storedW, storedH, o, memory_, width_, height_, bytesPerRow_);
    return;
  }

  // With alpha, colours are converted while straight and scaled once
  // premultiplied, so that transparent pixels lend no colour to their
  // neighbours.
  const AVFrame* frame = data.frame.get();
  const int srcW = frame->width, srcH = frame->height;
  PixelRows straight = straightScratch.get(srcW, srcH);
  scalePicture(data, format, srcW, srcH, straight);
  if (colours.needed()) convertColours(colours, straight.data, srcW, srcH, straight.bytesPerRow);
  if (data.alpha == AlphaMode::straight) premultiply(straight, srcW, srcH);
  PixelRows stored = straight;
  if (srcW != storedW || srcH != storedH) {
    stored = scaledScratch.get(storedW, storedH);
    scalePixels(straight, srcW, srcH, format, storedW, storedH, stored);
  }
  composite<true>(stored, storedW, storedH, o, memory_, width_, height_, bytesPerRow_);
}
