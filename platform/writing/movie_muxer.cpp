/*
 * Writes encoded packets into a QuickTime or MP4 file through FFmpeg. The calls go in order:
 * create, addStream for each track, writeHeader, write for each packet, finish. A failed call in
 * addStream, write or finish goes to refuse, which throws.
 */
#include "platform/writing/movie_muxer.h"

#include <climits>
#include <cstring>

extern "C" {
#include <libavutil/opt.h>
}

#include "platform/error.h"
#include "platform/writing/movie_writer.h"

namespace {

constexpr std::int64_t kFinestDefaultClock = 10000;

} // namespace

MovieMuxer::MovieMuxer(std::string path, MovieContainer container) : path_(std::move(path)), container_(container) {}

void MovieMuxer::create() {
  output_ = std::make_unique<MuxerOutput>(path_); // throws OutputExistsError
  format_ = makeMuxer(*output_, container_ == MovieContainer::quickTime ? "mov" : "mp4");
}

AVStream* MovieMuxer::addStream(const AVCodecContext* encoder) {
  AVStream* stream = avformat_new_stream(format_.get(), nullptr);
  if (!stream) refuse("Cannot write", AVERROR(ENOMEM));
  int status = avcodec_parameters_from_context(stream->codecpar, encoder);
  if (status < 0) refuse("Cannot write", status);
  stream->time_base = encoder->time_base;
  return stream;
}

void MovieMuxer::writeHeader() {
  useExactMovieClock(format_.get());
  writeMuxerHeader(format_.get(), *output_);
}

void MovieMuxer::write(AVPacket* packet, AVStream* stream, AVRational from) {
  packet->stream_index = stream->index;
  // The stream's time base is read at each write because writing the header may change the one
  // addStream asked for.
  av_packet_rescale_ts(packet, from, stream->time_base);
  int status = av_write_frame(format_.get(), packet);
  // Emptied before the status is looked at, so the packet holds no data even when refuse throws.
  av_packet_unref(packet);
  if (status < 0) refuse("Cannot write", status);
}

void MovieMuxer::finish() {
  int status = av_write_trailer(format_.get());
  if (status < 0) refuse("Cannot write", status);
  // The end of the file can still sit in the output's buffer, so a write error may show only after
  // this.
  output_->flush();
  if (!output_->writeError().empty()) throw PlatformError(output_->writeError());
}

void MovieMuxer::refuse(const std::string& what, int code) const {
  if (output_) throwMuxerError(*output_, what, code);
  throwAverror(what + " " + path_, code);
}

int addDisplayMatrix(AVStream* stream, const std::array<std::int32_t, 9>& matrix) {
  auto* data = static_cast<std::uint8_t*>(av_malloc(sizeof matrix));
  if (!data) return AVERROR(ENOMEM);
  std::memcpy(data, matrix.data(), sizeof matrix);
  int status = av_stream_add_side_data(stream, AV_PKT_DATA_DISPLAYMATRIX, data, sizeof matrix);
  // The stream owns the block once it is added; only on failure is it still this function's to
  // free.
  if (status < 0) av_free(data);
  return status;
}

void useExactMovieClock(AVFormatContext* format) {
  for (unsigned i = 0; i < format->nb_streams; ++i) {
    const AVStream* stream = format->streams[i];
    if (stream->codecpar->codec_type != AVMEDIA_TYPE_VIDEO) continue;
    int num = 0, den = 0;
    // Reduced first, so 2/50 gives 25 ticks a second. Doubling 25 nine times gives 12800, in which
    // a frame time is still a whole number of ticks; 30000 stays as it is.
    av_reduce(&num, &den, stream->time_base.num, stream->time_base.den, INT_MAX);
    if (den < 1) return;
    // As the muxer gives the track itself: at least 10000 ticks a second,
    // so that the other tracks' edits are exact to a tenth of a millisecond.
    std::int64_t clock = den;
    while (clock < kFinestDefaultClock) clock *= 2;
    if (clock <= INT_MAX) av_opt_set_int(format->priv_data, "movie_timescale", clock, 0);
    return;
  }
}
