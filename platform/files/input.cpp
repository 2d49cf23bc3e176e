#include "platform/files/input.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <optional>
#include <string_view>
#include <vector>
#include <sys/stat.h>
#include <unistd.h>

#include "platform/error.h"
#include "platform/limits.h"
#include "platform/muted_stderr.h"

namespace {

constexpr int kIoBufferSize = 1 << 16;

// Formats whose content names other files, URLs or streams to open.
constexpr std::string_view kReferencingFormats[] = {
    "hls", "applehttp", "dash", "concat", "image2", "imf", "sdp", "rtp", "rtsp", "ffmetadata",
};

bool isRefusedFormat(const AVInputFormat* format) {
  if (format->flags & AVFMT_NOFILE) return true; // opens its own files by name
  std::string_view names = format->name;
  for (std::string_view refused : kReferencingFormats) {
    for (size_t start = 0; start <= names.size();) {
      size_t comma = names.find(',', start);
      if (comma == std::string_view::npos) comma = names.size();
      if (names.substr(start, comma - start) == refused) return true;
      start = comma + 1;
    }
  }
  return false;
}

int readFd(void* opaque, uint8_t* buffer, int size) {
  int fd = static_cast<const UniqueFd*>(opaque)->get();
  for (;;) {
    ssize_t got = ::read(fd, buffer, static_cast<size_t>(size));
    if (got > 0) return static_cast<int>(got);
    if (got == 0) return AVERROR_EOF;
    if (errno != EINTR) return AVERROR(errno);
  }
}

int64_t seekFd(void* opaque, int64_t offset, int whence) {
  int fd = static_cast<const UniqueFd*>(opaque)->get();
  if (whence & AVSEEK_SIZE) {
    struct stat info {};
    return ::fstat(fd, &info) == 0 ? info.st_size : AVERROR(errno);
  }
  off_t at = ::lseek(fd, offset, whence & ~AVSEEK_FORCE);
  return at < 0 ? AVERROR(errno) : at;
}

int readMemory(void* opaque, uint8_t* buffer, int size) {
  auto& memory = *static_cast<InputFile::Memory*>(opaque);
  const auto total = static_cast<std::int64_t>(memory.bytes.size());
  if (memory.at < 0 || memory.at >= total) return AVERROR_EOF;
  const int count = static_cast<int>(std::min<std::int64_t>(size, total - memory.at));
  std::memcpy(buffer, memory.bytes.data() + memory.at, static_cast<size_t>(count));
  memory.at += count;
  return count;
}

int64_t seekMemory(void* opaque, int64_t offset, int whence) {
  auto& memory = *static_cast<InputFile::Memory*>(opaque);
  const auto total = static_cast<std::int64_t>(memory.bytes.size());
  if (whence & AVSEEK_SIZE) return total;
  std::int64_t base = 0;
  switch (whence & ~AVSEEK_FORCE) {
  case SEEK_SET: break;
  case SEEK_CUR: base = memory.at; break;
  case SEEK_END: base = total; break;
  default: return AVERROR(EINVAL);
  }
  std::int64_t at = 0;
  if (__builtin_add_overflow(base, offset, &at) || at < 0) return AVERROR(EINVAL);
  memory.at = at;
  return at;
}

// Demuxers that reach for other resources (segments, data references, nested
// files) ask through this callback; the answer is always no.
int refuseNestedOpen(AVFormatContext*, AVIOContext**, const char*, int, AVDictionary**) {
  return AVERROR(EPERM);
}

} // namespace

// Reading the stream parameters decodes a few frames of each stream. Those
// decoders get the same pixel limit as ours, so a file that declares huge
// pictures is not decoded into them here either. FFmpeg takes options only
// for the streams known before the call; one that appears during it (a late
// MPEG-TS program table) keeps FFmpeg's own limit of about 2^28 pixels.
// Missing parameters are not fatal; callers check what they need.
void InputFile::findStreamParameters() {
  AVFormatContext* context = format_.get();
  // FFmpeg's JPEG XL decoder is libjxl, which prints what it finds wrong in
  // a picture to standard error, past FFmpeg's logging.
  std::optional<MutedStderr> muted;
  if (std::any_of(context->streams, context->streams + context->nb_streams,
                  [](const AVStream* stream) { return stream->codecpar->codec_id == AV_CODEC_ID_JPEGXL; }))
    muted.emplace();
  std::vector<AVDictionary*> options(context->nb_streams, nullptr);
  for (AVDictionary*& streamOptions : options) av_dict_set_int(&streamOptions, "max_pixels", kMaxPicturePixels, 0);
  avformat_find_stream_info(context, options.empty() ? nullptr : options.data());
  for (AVDictionary*& streamOptions : options) av_dict_free(&streamOptions);
}

// With custom I/O the demuxer leaves the I/O context, and its buffer, to us.
void InputFile::IoDeleter::operator()(AVIOContext* io) const {
  av_freep(&io->buffer);
  avio_context_free(&io);
}

void InputFile::FormatDeleter::operator()(AVFormatContext* format) const { avformat_close_input(&format); }

InputFile::InputFile(const std::string& path, Parameters parameters) : path_(path) {
  fd_ = openRegularFile(path);
  version_ = fileVersionOf(fd_.get());
  open(&fd_, readFd, seekFd, parameters);
}

InputFile::InputFile(const std::string& name, std::span<const std::uint8_t> bytes, Parameters parameters)
    : path_(name), memory_(std::make_unique<Memory>(Memory{bytes})) {
  open(memory_.get(), readMemory, seekMemory, parameters);
}

void InputFile::open(void* source, int (*read)(void*, uint8_t*, int), int64_t (*seek)(void*, int64_t, int),
                     Parameters parameters) {
  const std::string& path = path_;
  const std::string what = "Cannot open " + path;
  auto* buffer = static_cast<uint8_t*>(av_malloc(kIoBufferSize));
  if (!buffer) throwAverror(what, AVERROR(ENOMEM));
  io_.reset(avio_alloc_context(buffer, kIoBufferSize, 0, source, read, nullptr, seek));
  if (!io_) {
    av_free(buffer);
    throwAverror(what, AVERROR(ENOMEM));
  }

  const AVInputFormat* format = nullptr;
  int status = av_probe_input_buffer2(io_.get(), &format, path.c_str(), nullptr, 0, 0);
  if (status < 0) throwAverror(what, status);
  if (isRefusedFormat(format))
    throw PlatformError(what + ": the " + format->name + " format refers to other files and is not read");

  AVFormatContext* context = avformat_alloc_context();
  if (!context) throwAverror(what, AVERROR(ENOMEM));
  context->pb = io_.get();
  context->flags |= AVFMT_FLAG_CUSTOM_IO;
  context->io_open = refuseNestedOpen;
  context->protocol_whitelist = av_strdup("none");
  AVDictionary* options = nullptr;
  av_dict_set(&options, "enable_drefs", "0", 0);
  status = avformat_open_input(&context, path.c_str(), format, &options); // frees context on failure
  av_dict_free(&options);
  if (status < 0) throwAverror(what, status);
  format_.reset(context);
  if (parameters == Parameters::read) findStreamParameters();
}

bool InputFile::isCurrent() const {
  if (memory_) return true;
  std::optional<FileVersion> now = fileVersionAt(path_);
  return version_ && now == version_;
}

std::unique_ptr<InputFile> tryOpenInput(const std::string& path, InputFile::Parameters parameters) {
  try {
    return std::make_unique<InputFile>(path, parameters);
  } catch (const PlatformError&) {
    return nullptr;
  }
}
