#pragma once
// Where a muxer writes: a file this process creates exclusively (nothing at
// the path is ever replaced), written through an I/O context of our own, so
// the muxer never opens anything by name. Only platform/ sources include this.

#include <cstdint>
#include <memory>
#include <string>

extern "C" {
#include <libavformat/avio.h>
}

#include "platform/output_file.h"

class MuxerOutput {
public:
  // Creates path. Throws OutputExistsError when something is there,
  // PlatformError "Cannot create <path>: <reason>" otherwise.
  explicit MuxerOutput(const std::string& path);
  ~MuxerOutput();
  MuxerOutput(const MuxerOutput&) = delete;
  MuxerOutput& operator=(const MuxerOutput&) = delete;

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

  OutputFile file_;
  std::int64_t position_ = 0;
  std::int64_t size_ = 0;
  std::string writeError_;
  std::unique_ptr<AVIOContext, IoDeleter> io_;
};
