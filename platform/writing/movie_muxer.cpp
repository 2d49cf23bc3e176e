#include "platform/writing/movie_muxer.h"

#include <climits>
#include <cstring>
#include <numeric>

extern "C" {
#include <libavutil/opt.h>
}

#include "platform/error.h"
#include "platform/writing/movie_writer.h"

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
  av_packet_rescale_ts(packet, from, stream->time_base);
  int status = av_write_frame(format_.get(), packet);
  av_packet_unref(packet);
  if (status < 0) refuse("Cannot write", status);
}

void MovieMuxer::finish() {
  int status = av_write_trailer(format_.get());
  if (status < 0) refuse("Cannot write", status);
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
  if (status < 0) av_free(data);
  return status;
}

namespace {

// The number of ticks a second of stream's clock has, in lowest terms.
std::int64_t ticksPerSecond(const AVStream* stream) {
  int num = 0, den = 0;
  av_reduce(&num, &den, stream->time_base.num, stream->time_base.den, INT_MAX);
  return den > 0 ? den : 0;
}

} // namespace

void useExactMovieClock(AVFormatContext* format) {
  // Every stream's ticks are whole in the least common multiple of their
  // clocks; where that does not fit the file's 32 bits, the video's own
  // clock still keeps the pictures' start exact.
  std::int64_t common = 1, video = 0;
  for (unsigned i = 0; i < format->nb_streams; ++i) {
    const AVStream* stream = format->streams[i];
    const std::int64_t ticks = ticksPerSecond(stream);
    if (ticks <= 0) continue;
    if (!video && stream->codecpar->codec_type == AVMEDIA_TYPE_VIDEO) video = ticks;
    if (common > 0) common = std::lcm(common, ticks);
    if (common > INT_MAX) common = 0;
  }
  const std::int64_t clock = common > 1 ? common : video;
  if (clock > 1) av_opt_set_int(format->priv_data, "movie_timescale", clock, 0);
}
