#include "platform/stills/common/still_reader.h"

#include <algorithm>
#include <cctype>
#include <climits>
#include <cstdlib>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <memory>
#include <unistd.h>

#include <lcms2.h>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/imgutils.h>
#include <libavutil/pixdesc.h>
}

#include "platform/colour/coded_colour.h"
#include "platform/error.h"
#include "platform/files/unique_fd.h"
#include "platform/pictures/picture_frame.h"
#include "platform/pictures/pixel_memory.h"

namespace {

// A picture file larger than this is not read into memory.
constexpr std::int64_t kMaxStillFileBytes = std::int64_t{1} << 30;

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

bool makesTransform(void* profile) {
  cmsUInt32Number format = TYPE_RGB_8;
  if (cmsGetColorSpace(profile) == cmsSigGrayData) format = TYPE_GRAY_8;
  if (cmsGetColorSpace(profile) == cmsSigCmykData) format = TYPE_CMYK_8;
  LcmsProfilePtr srgb(cmsCreate_sRGBProfile());
  cmsHTRANSFORM transform = cmsCreateTransform(profile, format, srgb.get(), TYPE_RGB_8, INTENT_PERCEPTUAL,
                                               cmsFLAGS_NOOPTIMIZE | cmsFLAGS_NOCACHE);
  if (!transform) return false;
  cmsDeleteTransform(transform);
  return true;
}

} // namespace

StillFile::StillFile(const std::string& path) : path_(path) {
  long long size = 0;
  fd_ = openRegularFile(path, &size);
  size_ = size;
  ssize_t got;
  do got = ::pread(fd_.get(), head_, sizeof head_, 0);
  while (got < 0 && errno == EINTR);
  if (got < 0) throwErrno("Cannot read " + path, errno);
  headSize_ = static_cast<std::size_t>(got);
}

StillFile::StillFile(const std::string& name, std::span<const std::uint8_t> bytes)
    : path_(name), memory_(bytes), size_(static_cast<std::int64_t>(bytes.size())) {
  headSize_ = std::min(bytes.size(), sizeof head_);
  std::copy_n(bytes.begin(), headSize_, head_);
}

bool StillFile::endsWith(std::string_view suffix) const {
  if (static_cast<std::uint64_t>(size_) < suffix.size()) return false;
  if (memory_) return std::equal(suffix.begin(), suffix.end(), memory_->end() - static_cast<std::ptrdiff_t>(suffix.size()));
  std::string tail(suffix.size(), '\0');
  const auto at = static_cast<off_t>(size_ - static_cast<std::int64_t>(suffix.size()));
  ssize_t got;
  do got = ::pread(fd_.get(), tail.data(), tail.size(), at);
  while (got < 0 && errno == EINTR);
  return got == static_cast<ssize_t>(tail.size()) && tail == suffix;
}

std::string StillFile::extension() const {
  std::string name = std::filesystem::path(path_).filename().string();
  std::size_t dot = name.rfind('.');
  if (dot == std::string::npos || dot == 0) return {};
  std::string extension = name.substr(dot + 1);
  for (char& c : extension) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return extension;
}

AVBufferRef* StillFile::buffer() {
  if (whole_) return whole_;
  if (size_ > kMaxStillFileBytes) refuseStill(*this, "the file is too large");
  AVBufferRef* bytes = stillFileBytes.bytesFor(static_cast<std::size_t>(size_));
  if (!bytes) refuseStill(*this, averrorText(AVERROR(ENOMEM)));
  std::memset(bytes->data + size_, 0, AV_INPUT_BUFFER_PADDING_SIZE);
  if (memory_) std::copy(memory_->begin(), memory_->end(), bytes->data);
  for (std::int64_t done = memory_ ? size_ : 0; done < size_;) {
    ssize_t got = ::pread(fd_.get(), bytes->data + done, static_cast<std::size_t>(size_ - done), done);
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) throwErrno("Cannot read " + path_, errno);
    if (got == 0) refuseStill(*this, "the file is shorter than its size");
    done += got;
  }
  whole_ = bytes;
  return whole_;
}

std::span<const std::uint8_t> StillFile::bytes() {
  return {buffer()->data, static_cast<std::size_t>(size_)};
}

void refuseStill(const std::string& path, const std::string& reason) {
  throw PlatformError("Cannot decode " + path + ": " + reason);
}

void refuseStill(const StillFile& file, const std::string& reason) { refuseStill(file.path(), reason); }

void checkStillSize(const std::string& path, std::int64_t width, std::int64_t height) {
  if (width < 1 || height < 1 || width > kMaxPicturePixels || height > kMaxPicturePixels ||
      width * height > kMaxPicturePixels)
    refuseStill(path, "the picture size is not supported");
}

av::FramePtr stillFrame(const std::string& path, int width, int height, AVPixelFormat format) {
  // As av_frame_get_buffer: rows of a width rounded up to the alignment,
  // the height rounded up to 32 rows, and slack after the planes.
  constexpr int kAlignment = 64;
  constexpr std::size_t kSlack = 16 + kAlignment;
  int linesizes[4] = {};
  if (width < 1 || height < 1 || width > INT_MAX - kAlignment ||
      av_image_fill_linesizes(linesizes, format, FFALIGN(width, kAlignment)) < 0)
    refuseStill(path, "the picture size is not supported");
  std::ptrdiff_t strides[4] = {};
  for (int plane = 0; plane < 4; ++plane) {
    linesizes[plane] = FFALIGN(linesizes[plane], kAlignment);
    strides[plane] = linesizes[plane];
  }
  std::size_t sizes[4] = {};
  if (av_image_fill_plane_sizes(sizes, format, FFALIGN(height, 32), strides) < 0)
    refuseStill(path, "the picture size is not supported");
  std::size_t total = kSlack + kAlignment;
  for (std::size_t size : sizes) total += size;

  auto* block = static_cast<std::uint8_t*>(std::malloc(total));
  if (!block) refuseStill(path, "out of memory");
  // Written once, row after row, by the decoder: in 2 MB pages its first
  // touch faults once per 2 MB.
  preferLargePages(block, total);
  AVBufferRef* buffer = av_buffer_create(block, total, [](void*, std::uint8_t* data) { std::free(data); }, nullptr, 0);
  if (!buffer) {
    std::free(block);
    refuseStill(path, "out of memory");
  }
  av::FramePtr frame = av::makeFrame();
  frame->buf[0] = buffer;
  frame->format = format;
  frame->width = width;
  frame->height = height;
  std::uint8_t* at = block + (-reinterpret_cast<std::uintptr_t>(block) & (kAlignment - 1));
  for (int plane = 0; plane < 4 && sizes[plane] > 0; ++plane) {
    frame->data[plane] = at;
    frame->linesize[plane] = linesizes[plane];
    at += sizes[plane];
  }
  return frame;
}

void clearRowPadding(AVFrame* frame) {
  const AVPixFmtDescriptor* description = av_pix_fmt_desc_get(formatOf(frame));
  int used[4] = {};
  if (!description || av_image_fill_linesizes(used, formatOf(frame), frame->width) < 0) return;
  for (int plane = 0; plane < 4 && frame->data[plane]; ++plane) {
    const bool chroma = plane == 1 || plane == 2;
    const int rows = chroma ? AV_CEIL_RSHIFT(frame->height, description->log2_chroma_h) : frame->height;
    const std::ptrdiff_t padding = frame->linesize[plane] - used[plane];
    if (padding <= 0) continue;
    for (int y = 0; y < rows; ++y)
      std::memset(frame->data[plane] + std::ptrdiff_t(y) * frame->linesize[plane] + used[plane], 0,
                  static_cast<std::size_t>(padding));
  }
}

Picture readerPicture(av::FramePtr frame, ColorSpace space, AlphaMode alpha) {
  clearRowPadding(frame.get());
  auto data = std::make_shared<Picture::Data>();
  data->width = frame->width;
  data->height = frame->height;
  data->space = std::move(space);
  data->alpha = alpha;
  data->matrix = AVCOL_SPC_RGB; // no YCbCr left to convert
  data->fullRange = true;
  data->frame = shareFrame(std::move(frame));
  return Picture(std::move(data));
}

ColorSpace stillProfileSpace(std::vector<std::uint8_t> profile) {
  if (profile.empty()) return ColorSpace::named(ColorSpace::Kind::untagged);
  LcmsProfilePtr opened(cmsOpenProfileFromMem(profile.data(), static_cast<cmsUInt32Number>(profile.size())));
  if (!opened) return ColorSpace::named(ColorSpace::Kind::untagged);
  switch (cmsGetDeviceClass(opened.get())) {
  case cmsSigInputClass:
  case cmsSigDisplayClass:
  case cmsSigOutputClass:
  case cmsSigColorSpaceClass: break;
  default: return ColorSpace::named(ColorSpace::Kind::untagged); // links, abstract and named-colour profiles
  }
  switch (cmsGetColorSpace(opened.get())) {
  case cmsSigRgbData:
  case cmsSigGrayData:
  case cmsSigCmykData: break;
  default: return ColorSpace::named(ColorSpace::Kind::untagged);
  }
  // A profile whose tags do not hold together (a tag cut short, say) opens,
  // but no transform can be made from it. Made here without the tables a
  // real conversion builds, so the check costs little.
  if (!makesTransform(opened.get())) return ColorSpace::named(ColorSpace::Kind::untagged);
  return ColorSpace{ColorSpace::Kind::iccProfile, std::move(profile)};
}
