#pragma once
// Where a muxer writes: a file this process creates exclusively (nothing at
// the path is ever replaced), written through an I/O context of our own, so
// the muxer never opens anything by name. Only platform/ sources include this.

#include <cstdint>
#include <memory>
#include <string>

extern "C" {
#include <libavformat/avformat.h>
}

#include "platform/av_ptr.h"
#include "platform/files/output_file.h"

class MuxerOutput {
public:
  // Creates path. Throws OutputExistsError when something is there,
  // PlatformError "Cannot create <path>: <reason>" otherwise.
  explicit MuxerOutput(const std::string& path);
  ~MuxerOutput();
  MuxerOutput(const MuxerOutput&) = delete;
  MuxerOutput& operator=(const MuxerOutput&) = delete;

  const std::string& path() const { return path_; }
  AVIOContext* io() const { return io_.get(); }
  // Writes out what the I/O context still buffers.
  void flush();
  // The first write that failed ("Cannot write <path>: <reason>"), or empty.
  const std::string& writeError() const { return writeError_; }

private:
  static int writePacket(void* opaque, std::uint8_t* bytes, int size);
  static std::int64_t seek(void* opaque, std::int64_t offset, int whence);

  struct IoDeleter {
    void operator()(AVIOContext* io) const;
  };

  std::string path_;
  OutputFile file_;
  std::int64_t position_ = 0;
  std::int64_t size_ = 0;
  std::string writeError_;
  std::unique_ptr<AVIOContext, IoDeleter> io_;
};

// A muxer of the named format ("mov", "mp4") that writes into output and
// opens nothing by name. Throws PlatformError "Cannot write <path>: <reason>".
av::OutputFormatPtr makeMuxer(MuxerOutput& output, const char* formatName);

// Writes the muxer's header, with the colour description also in the
// container ('colr'), where importers look first. Same errors.
void writeMuxerHeader(AVFormatContext* format, const MuxerOutput& output);

// Throws the failure of a muxer call: the output's own write error when there
// was one, else "<what> <path>: <FFmpeg's text for code>".
[[noreturn]] void throwMuxerError(const MuxerOutput& output, const std::string& what, int code);
