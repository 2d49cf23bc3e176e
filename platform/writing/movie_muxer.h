#pragma once
// The container of a movie being written: the file, created exclusively when
// writing starts, its streams, and the packets written to it as they come.
// Streams are not held back for interleaving: the writer's input queues keep
// the sound within a second of the pictures. Only platform/ sources include
// this.

#include <array>
#include <cstdint>
#include <memory>
#include <string>

extern "C" {
#include <libavformat/avformat.h>
}

#include "platform/av_ptr.h"
#include "platform/files/muxer_output.h"

enum class MovieContainer;

class MovieMuxer {
public:
  // Touches nothing on disk.
  MovieMuxer(std::string path, MovieContainer container);

  const std::string& path() const { return path_; }

  // Creates the file (throws OutputExistsError when something is at the
  // path) and the container, ready for streams.
  void create();
  // A new stream with the encoder's parameters and time base.
  AVStream* addStream(const AVCodecContext* encoder);
  void writeHeader();
  // Writes packet, whose times are in from, to stream; the packet is left
  // empty.
  void write(AVPacket* packet, AVStream* stream, AVRational from);
  // Writes the trailer and whatever is still buffered; throws the first
  // write error.
  void finish();
  // Lets go of a container whose header could not be written.
  void discard() { format_.reset(); }

  // Throws the failure of a call about this movie: the output's own write
  // error when there was one, else "<what> <path>: <FFmpeg's text for code>".
  [[noreturn]] void refuse(const std::string& what, int code) const;

private:
  std::string path_;
  MovieContainer container_;
  std::unique_ptr<MuxerOutput> output_;
  av::OutputFormatPtr format_;
};

// Before the header: counts the movie's edit lists (where a track that starts
// late begins, how long each track lasts) in the video track's own clock, so
// that the pictures' start is kept to the tick. The muxers' own clock (1/1000
// s) would round a video that starts at 1/12 s a third of a millisecond early.
// A clock common to every track's could make long movies need 64-bit
// headers, which QuickTime-family readers seldom meet; sound that starts late
// is kept to a tick of the video's clock (at most a tenth of a millisecond).
void useExactMovieClock(AVFormatContext* format);

// Gives stream a display matrix (QuickTime layout: a b u / c d v / x y w, in
// 16.16 and 2.30 fixed point). An FFmpeg error code when that fails.
int addDisplayMatrix(AVStream* stream, const std::array<std::int32_t, 9>& matrix);
