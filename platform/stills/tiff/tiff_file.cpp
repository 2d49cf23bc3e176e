#include "platform/stills/tiff/tiff_file.h"

#include <algorithm>
#include <cstdarg>
#include <cstdio>
#include <cstring>

#include "platform/error.h"

namespace {

// The most libtiff may allocate at once for its own tables and buffers; our
// own buffers are bounded where they are made.
constexpr tmsize_t kMaxLibtiffAllocation = tmsize_t{1} << 30;

TiffFile::Source& sourceOf(thandle_t handle) { return *static_cast<TiffFile::Source*>(handle); }

tmsize_t readBytes(thandle_t handle, void* into, tmsize_t size) {
  TiffFile::Source& source = sourceOf(handle);
  if (size <= 0 || source.at >= source.bytes.size()) return 0;
  const auto count = static_cast<std::size_t>(
      std::min<std::uint64_t>(static_cast<std::uint64_t>(size), source.bytes.size() - source.at));
  std::memcpy(into, source.bytes.data() + source.at, count);
  source.at += count;
  return static_cast<tmsize_t>(count);
}

tmsize_t writeNothing(thandle_t, void*, tmsize_t) { return 0; }

toff_t seekTo(thandle_t handle, toff_t offset, int whence) {
  TiffFile::Source& source = sourceOf(handle);
  std::uint64_t base = whence == SEEK_CUR ? source.at : whence == SEEK_END ? source.bytes.size() : 0;
  // Offsets are unsigned; a seek before the start wraps and lands far past the end, where reads find nothing.
  source.at = base + offset;
  return source.at;
}

int closeNothing(thandle_t) { return 0; }

toff_t sizeOf(thandle_t handle) { return sourceOf(handle).bytes.size(); }

// The bytes are in memory already: libtiff reads uncompressed strips and
// compressed data straight from them instead of copying.
int mapBytes(thandle_t handle, void** base, toff_t* size) {
  TiffFile::Source& source = sourceOf(handle);
  *base = const_cast<std::uint8_t*>(source.bytes.data());
  *size = source.bytes.size();
  return 1;
}

void unmapNothing(thandle_t, void*, toff_t) {}

int keepFirstError(TIFF*, void* userData, const char* module, const char* format, va_list arguments) {
  auto& source = *static_cast<TiffFile::Source*>(userData);
  if (source.error.empty()) {
    char text[512];
    std::vsnprintf(text, sizeof text, format, arguments);
    source.error = text;
    if (source.error.empty() && module) source.error = module;
  }
  return 1; // handled: nothing reaches the process-wide handler
}

int dropWarning(TIFF*, void*, const char*, const char*, va_list) { return 1; }

struct OptionsDeleter {
  void operator()(TIFFOpenOptions* options) const { TIFFOpenOptionsFree(options); }
};

} // namespace

void silenceTiffLibrary() {
  TIFFSetErrorHandler(nullptr);
  TIFFSetWarningHandler(nullptr);
  TIFFSetErrorHandlerExt(nullptr);
  TIFFSetWarningHandlerExt(nullptr);
}

TiffFile::TiffFile(const std::string& path, std::span<const std::uint8_t> file)
    : path_(path), source_(std::make_unique<Source>()) {
  source_->bytes = file;
  std::unique_ptr<TIFFOpenOptions, OptionsDeleter> options(TIFFOpenOptionsAlloc());
  if (!options) fail("out of memory");
  TIFFOpenOptionsSetMaxSingleMemAlloc(options.get(), kMaxLibtiffAllocation);
  TIFFOpenOptionsSetErrorHandlerExtR(options.get(), keepFirstError, source_.get());
  TIFFOpenOptionsSetWarningHandlerExtR(options.get(), dropWarning, source_.get());
  // "r": read only, memory-mapped through mapBytes; the first directory is
  // read on opening.
  tif_ = TIFFClientOpenExt(path.c_str(), "r", source_.get(), readBytes, writeNothing, seekTo, closeNothing, sizeOf,
                           mapBytes, unmapNothing, options.get());
  if (!tif_) fail("libtiff cannot open the file");
}

std::unique_ptr<TiffFile> TiffFile::another() const {
  auto other = std::make_unique<TiffFile>(path_, source_->bytes);
  std::uint16_t compression = COMPRESSION_NONE;
  TIFFGetFieldDefaulted(tif_, TIFFTAG_COMPRESSION, &compression);
  int colourMode = 0;
  if (compression == COMPRESSION_JPEG && TIFFGetField(tif_, TIFFTAG_JPEGCOLORMODE, &colourMode))
    TIFFSetField(other->tif_, TIFFTAG_JPEGCOLORMODE, colourMode);
  return other;
}

TiffFile::~TiffFile() {
  if (tif_) TIFFClose(tif_);
}

void TiffFile::fail(const std::string& reason) const {
  throw PlatformError("Cannot decode " + path_ + ": " + (source_->error.empty() ? reason : source_->error));
}
