/*
 * Copies the chosen video and audio streams into a new movie without decoding them. Output streams
 * are made from the source's codec parameters, and a table from source index to output index then
 * routes each packet read. Streams must be complete before the header is written, and packets are
 * rescaled only after it, because the muxer may settle on another time base there.
 */
#include "platform/writing/stream_copy.h"

extern "C" {
#include <libavcodec/avcodec.h>
}

#include "platform/av_ptr.h"
#include "platform/error.h"
#include "platform/files/muxer_output.h"
#include "platform/reading/asset.h"
#include "platform/writing/movie_muxer.h"

void copyStreams(InputFile& source, const SourceLayout& layout, const std::string& outputPath) {
  const std::string& sourcePath = source.path();
  AVFormatContext* in = source.format();
  MuxerOutput output(outputPath);
  av::OutputFormatPtr out = makeMuxer(output, "mov");

  // -1 marks a stream that is not copied. With video at 0 and audio at 2 of three streams, the
  // table ends as 0, -1, 1.
  std::vector<int> mapping(in->nb_streams, -1);
  std::vector<int> kept = layout.audio;
  kept.insert(kept.begin(), layout.video);
  for (int index : kept) {
    const AVStream* from = in->streams[index];
    AVStream* to = avformat_new_stream(out.get(), nullptr);
    if (!to) throwMuxerError(output, "Cannot write", AVERROR(ENOMEM));
    int status = avcodec_parameters_copy(to->codecpar, from->codecpar);
    if (status < 0) throwMuxerError(output, "Cannot write", status);
    // QuickTime's own code for the ProRes flavour, whatever the source called it.
    to->codecpar->codec_tag = 0;
    if (from->codecpar->codec_id == AV_CODEC_ID_PRORES) {
      std::uint32_t code = codecSubtype(AV_CODEC_ID_PRORES, 0, from->codecpar->profile);
      // MKTAG puts its first argument in the lowest byte, so the code's highest byte goes first:
      // 0x61626364 becomes the tag with bytes a, b, c, d.
      to->codecpar->codec_tag = MKTAG(code >> 24, code >> 16 & 0xFF, code >> 8 & 0xFF, code & 0xFF);
    }
    to->time_base = from->time_base;
    to->sample_aspect_ratio = from->sample_aspect_ratio;
    to->avg_frame_rate = from->avg_frame_rate;
    if (index == layout.video)
      if (auto matrix = displayMatrixOf(from)) status = addDisplayMatrix(to, *matrix);
    if (status < 0) throwMuxerError(output, "Cannot write", status);
    mapping[static_cast<size_t>(index)] = to->index;
  }
  for (unsigned i = 0; i < in->nb_streams; ++i)
    if (mapping[i] < 0) in->streams[i]->discard = AVDISCARD_ALL;
  useExactMovieClock(out.get());
  writeMuxerHeader(out.get(), output);

  av::PacketPtr packet = av::makePacket();
  for (;;) {
    int status = av_read_frame(in, packet.get());
    if (status == AVERROR_EOF) break;
    if (status < 0) throwAverror("Cannot read " + sourcePath, status);
    const int target = mapping[static_cast<size_t>(packet->stream_index)];
    if (target < 0) {
      av_packet_unref(packet.get());
      continue;
    }
    // Needs the source index, so it must run before stream_index is overwritten.
    av_packet_rescale_ts(packet.get(), in->streams[packet->stream_index]->time_base, out->streams[target]->time_base);
    packet->stream_index = target;
    // The old byte position refers to the source file; -1 means unknown.
    packet->pos = -1;
    status = av_interleaved_write_frame(out.get(), packet.get()); // takes the packet's data
    if (status < 0) throwMuxerError(output, "Cannot write", status);
  }
  int status = av_write_trailer(out.get());
  if (status < 0) throwMuxerError(output, "Cannot write", status);
  output.flush();
  // Checked after the flush, which can itself be the write that fails.
  if (!output.writeError().empty()) throw PlatformError(output.writeError());
}
