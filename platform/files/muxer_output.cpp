/*
 * Carries a muxer's output into an exclusively created file through FFmpeg's I/O callbacks. Bytes
 * collect in the I/O buffer until FFmpeg calls writePacket, which writes them at position_; seek
 * only moves that position. FFmpeg hands back no more than a code, so a failed write leaves its
 * full message in writeError_, which throwMuxerError prefers. makeMuxer comes before
 * writeMuxerHeader, and the MuxerOutput must outlive the muxer that writes into it.
 */
#include "platform/files/muxer_output.h"

#include <algorithm>
#include <span>

extern "C" {
#include <libavutil/error.h>
#include <libavutil/mem.h>
}

#include "platform/error.h"

namespace {

constexpr int kIoBufferSize = 1 << 18;

} // namespace

void MuxerOutput::IoDeleter::operator()(AVIOContext* io) const {
  av_freep(&io->buffer);
  avio_context_free(&io);
}

MuxerOutput::MuxerOutput(const std::string& path) : path_(path), file_(OutputFile::create(path, {})) {
  auto* buffer = static_cast<std::uint8_t*>(av_malloc(kIoBufferSize));
  if (!buffer) throwAverror("Cannot write " + path, AVERROR(ENOMEM));
  // FFmpeg keeps this pointer for the callbacks, so the object must stay at one address; it can be
  // neither copied nor moved.
  io_.reset(avio_alloc_context(buffer, kIoBufferSize, 1, this, nullptr, writePacket, seek));
  if (!io_) {
    // No I/O context took the buffer over, so it is freed here.
    av_free(buffer);
    throwAverror("Cannot write " + path, AVERROR(ENOMEM));
  }
}

// Flushing in the body, while file_ is still open, lets the last buffered bytes reach writePacket.
MuxerOutput::~MuxerOutput() { flush(); }

void MuxerOutput::flush() {
  if (io_) avio_flush(io_.get());
}

int MuxerOutput::writePacket(void* opaque, std::uint8_t* bytes, int size) {
  auto* self = static_cast<MuxerOutput*>(opaque);
  // After one failure nothing more is written, which keeps the first message.
  if (!self->writeError_.empty()) return AVERROR(EIO);
  // An exception must not unwind through FFmpeg's C frames, so it becomes a code here.
  try {
    self->file_.writeAt(static_cast<std::uint64_t>(self->position_), std::span(bytes, static_cast<size_t>(size)));
  } catch (const PlatformError& error) {
    self->writeError_ = error.what();
    return AVERROR(EIO);
  }
  self->position_ += size;
  // Rewriting earlier bytes does not grow the file: with size_ 1000, 50 bytes at 40 leave
  // position_ 90 and size_ 1000.
  self->size_ = std::max(self->size_, self->position_);
  return size;
}

std::int64_t MuxerOutput::seek(void* opaque, std::int64_t offset, int whence) {
  auto* self = static_cast<MuxerOutput*>(opaque);
  switch (whence & ~AVSEEK_FORCE) {
  case AVSEEK_SIZE: return self->size_;
  case SEEK_SET: break;
  case SEEK_CUR: offset += self->position_; break;
  case SEEK_END: offset += self->size_; break;
  default: return AVERROR(EINVAL);
  }
  if (offset < 0) return AVERROR(EINVAL);
  self->position_ = offset;
  return offset;
}

void throwMuxerError(const MuxerOutput& output, const std::string& what, int code) {
  if (!output.writeError().empty()) throw PlatformError(output.writeError());
  throwAverror(what + " " + output.path(), code);
}

av::OutputFormatPtr makeMuxer(MuxerOutput& output, const char* formatName) {
  AVFormatContext* context = nullptr;
  int status = avformat_alloc_output_context2(&context, nullptr, formatName, nullptr);
  if (status < 0) throwMuxerError(output, "Cannot write", status);
  av::OutputFormatPtr format(context);
  // Our own I/O: the muxer opens nothing by name, and does not close it.
  format->pb = output.io();
  format->flags |= AVFMT_FLAG_CUSTOM_IO;
  return format;
}

void writeMuxerHeader(AVFormatContext* format, const MuxerOutput& output) {
  AVDictionary* options = nullptr;
  av_dict_set(&options, "movflags", "+write_colr", 0);
  int status = avformat_write_header(format, &options);
  av_dict_free(&options);
  if (status < 0) throwMuxerError(output, "Cannot write", status);
}
