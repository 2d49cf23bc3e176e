#pragma once
// Opening a media file for reading, safely: exactly the named local file and
// nothing else. The path is opened by us, never handed to FFmpeg as a URL, so
// protocol prefixes ("concat:", "http:", "pipe:" ...) and file-name patterns
// mean nothing; formats that pull in other files or URLs (playlists, concat
// lists, image sequences, network descriptions) are refused; and the demuxer
// may open no further I/O of its own. Only platform/ sources include this.

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>

#include "platform/files/unique_fd.h"

extern "C" {
#include <libavformat/avformat.h>
}

class InputFile {
public:
  // When the streams' parameters are read.
  enum class Parameters {
    // On opening: a few frames of each stream are decoded.
    read,
    // Later, if at all, by findStreamParameters: the container's headers may
    // already say all a caller needs.
    later,
  };

  // Opens path, identifies its format by content (and name), and reads the
  // stream parameters unless told to leave them for later. Throws
  // PlatformError "Cannot open <path>: <reason>".
  explicit InputFile(const std::string& path, Parameters parameters = Parameters::read);
  // The same over a file's bytes held in memory (borrowed: they must outlive
  // the object), named name in messages and in format guessing. For the fuzz
  // targets, which read no files; the helper itself opens paths.
  InputFile(const std::string& name, std::span<const std::uint8_t> bytes, Parameters parameters = Parameters::read);
  // Reads the stream parameters, decoding a few frames of each stream.
  void findStreamParameters();
  InputFile(const InputFile&) = delete;
  InputFile& operator=(const InputFile&) = delete;

  AVFormatContext* format() const { return format_.get(); }
  const std::string& path() const { return path_; }
  // Whether the path still names the file opened, unchanged since (same
  // file, size and modification time). An open file reads on as it was when
  // the path has been given to another file or removed since. Bytes in
  // memory are always current.
  bool isCurrent() const;

  // Bytes in memory, and where the demuxer reads in them.
  struct Memory {
    std::span<const std::uint8_t> bytes;
    std::int64_t at = 0;
  };

private:
  struct IoDeleter {
    void operator()(AVIOContext* io) const;
  };
  struct FormatDeleter {
    void operator()(AVFormatContext* format) const;
  };

  void open(void* source, int (*read)(void*, uint8_t*, int), int64_t (*seek)(void*, int64_t, int),
            Parameters parameters);

  // Declared in the order of making, so that they are released in reverse:
  // demuxer, then its I/O, then the descriptor.
  std::string path_;
  UniqueFd fd_;
  std::optional<FileVersion> version_;
  std::unique_ptr<Memory> memory_;
  std::unique_ptr<AVIOContext, IoDeleter> io_;
  std::unique_ptr<AVFormatContext, FormatDeleter> format_;
};

// The same, or null when the file cannot be opened or is not media.
std::unique_ptr<InputFile> tryOpenInput(const std::string& path,
                                        InputFile::Parameters parameters = InputFile::Parameters::read);
