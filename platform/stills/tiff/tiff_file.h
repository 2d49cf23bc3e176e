#pragma once
// A TIFF file held in memory, opened with libtiff: quiet (warnings dropped,
// errors kept for the failure's text) and bounded in what libtiff may
// allocate at once. Only platform/ sources include this.

#include <cstdint>
#include <memory>
#include <span>
#include <string>

#include <tiffio.h>

// libtiff's process-wide warning and error handlers set to nothing, so that
// no code path of it writes to standard error. Called once, at start.
void silenceTiffLibrary();

class TiffFile {
public:
  // Opens the first directory of the TIFF or BigTIFF file whose bytes are
  // file (borrowed: they must outlive the object). Throws PlatformError
  // "Cannot decode <path>: <libtiff's words>".
  TiffFile(const std::string& path, std::span<const std::uint8_t> file);
  ~TiffFile();
  TiffFile(const TiffFile&) = delete;
  TiffFile& operator=(const TiffFile&) = delete;

  TIFF* tif() const { return tif_; }
  // Another handle on the same bytes, with the same JPEG colour mode, for
  // reading other strips or tiles on another thread.
  std::unique_ptr<TiffFile> another() const;
  const std::string& path() const { return path_; }
  // Throws PlatformError "Cannot decode <path>: <text>", where text is the
  // first error libtiff reported, else reason.
  [[noreturn]] void fail(const std::string& reason) const;

  // What libtiff reads through: the bytes, where it is, its first error.
  struct Source {
    std::span<const std::uint8_t> bytes;
    std::uint64_t at = 0;
    std::string error;
  };

private:
  std::string path_;
  std::unique_ptr<Source> source_;
  TIFF* tif_ = nullptr;
};
