/* bench/first_frame.c: the least FFmpeg's libraries take to show one frame
 * of a movie that nothing has opened yet, the limit a helper's first touch
 * is measured against. Opens the file, reads the stream parameters only
 * when the container's headers do not give the picture's size, opens the
 * first video track's decoder with the threading asked for, seeks to the
 * key frame at or before the time (none for time 0), and decodes up to the
 * first frame at or after it, leaving out the frames before it that nothing
 * refers to. Nothing is converted or written. For AV1, "slice" means one
 * frame in flight (see below).
 *
 *   first_frame FILE SECONDS slice|frame
 *
 * prints two figures in seconds on one line: from opening the file to the
 * frame, and, asked for the same frame again through a seek, from that seek
 * to the frame (decoding from the key frame alone, with a decoder that has
 * already shown a frame).
 * Built by bench/editor.py:
 *   cc -O2 bench/first_frame.c $(pkg-config --cflags --libs libavformat libavcodec libavutil) -lm
 */
#include <math.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>

#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/log.h>

static double now(void) {
  struct timespec t;
  clock_gettime(CLOCK_MONOTONIC, &t);
  return t.tv_sec + t.tv_nsec / 1e9;
}

static int fail(const char* what) {
  fprintf(stderr, "first_frame: %s\n", what);
  return 1;
}

// Feeds packets of the track from where the file is read until the decoder
// gives the first frame at or after target (in the track's time base).
static int decodeTo(AVFormatContext* format, AVCodecContext* decoder, int index, int64_t target, AVPacket* packet,
                    AVFrame* frame) {
  int ended = 0;
  for (;;) {
    const int status = avcodec_receive_frame(decoder, frame);
    if (status == 0) {
      const int found = frame->best_effort_timestamp == AV_NOPTS_VALUE || frame->best_effort_timestamp >= target;
      av_frame_unref(frame);
      if (found) return 1;
      continue;
    }
    if (status == AVERROR_EOF || ended) return 0;
    if (av_read_frame(format, packet) < 0) {
      ended = 1;
      avcodec_send_packet(decoder, NULL);
      continue;
    }
    if (packet->stream_index == index) {
      // A frame before the time that no other frame refers to cannot be
      // the one shown nor be needed by it: the decoder may leave it out.
      decoder->skip_frame =
          packet->pts != AV_NOPTS_VALUE && packet->pts < target ? AVDISCARD_NONREF : AVDISCARD_DEFAULT;
      avcodec_send_packet(decoder, packet);
    }
    av_packet_unref(packet);
  }
}

int main(int argc, char** argv) {
  if (argc != 4 || (strcmp(argv[3], "slice") != 0 && strcmp(argv[3], "frame") != 0)) {
    fprintf(stderr, "usage: first_frame FILE SECONDS slice|frame\n");
    return 2;
  }
  const double seconds = atof(argv[2]);
  const int frameThreads = strcmp(argv[3], "frame") == 0;
  av_log_set_level(AV_LOG_QUIET);

  const double start = now();
  AVFormatContext* format = NULL;
  if (avformat_open_input(&format, argv[1], NULL, NULL) < 0) return fail("cannot open the file");
  int index = -1;
  for (unsigned i = 0; i < format->nb_streams; ++i) {
    const AVStream* stream = format->streams[i];
    if (index < 0 && stream->codecpar->codec_type == AVMEDIA_TYPE_VIDEO &&
        !(stream->disposition & AV_DISPOSITION_ATTACHED_PIC))
      index = (int)i;
  }
  if (index < 0 || format->streams[index]->codecpar->width <= 0) {
    if (avformat_find_stream_info(format, NULL) < 0) return fail("no stream parameters");
    index = av_find_best_stream(format, AVMEDIA_TYPE_VIDEO, -1, -1, NULL, 0);
    if (index < 0) return fail("no video track");
  }
  for (unsigned i = 0; i < format->nb_streams; ++i)
    if ((int)i != index) format->streams[i]->discard = AVDISCARD_ALL;
  AVStream* stream = format->streams[index];

  const AVCodec* codec = avcodec_find_decoder(stream->codecpar->codec_id);
  if (!codec) return fail("no decoder");
  AVCodecContext* decoder = avcodec_alloc_context3(codec);
  if (!decoder || avcodec_parameters_to_context(decoder, stream->codecpar) < 0) return fail("no decoder context");
  decoder->pkt_timebase = stream->time_base;
  decoder->thread_count = 0;
  decoder->thread_type = frameThreads ? FF_THREAD_FRAME | FF_THREAD_SLICE : FF_THREAD_SLICE;
  // dav1d ignores the threading type and keeps several frames in flight
  // unless told to hold one: that is its way of putting every thread on one
  // picture, which shows a first frame sooner (about a tenth at 1080p).
  // Other decoders read the flag as "no reordering", which would be wrong.
  if (codec->id == AV_CODEC_ID_AV1 && !frameThreads) decoder->flags |= AV_CODEC_FLAG_LOW_DELAY;
  if (avcodec_open2(decoder, codec, NULL) < 0) return fail("cannot open the decoder");

  const int64_t origin = stream->start_time != AV_NOPTS_VALUE ? stream->start_time : 0;
  const int64_t target =
      origin + (int64_t)llround(seconds * stream->time_base.den / stream->time_base.num);
  AVPacket* packet = av_packet_alloc();
  AVFrame* frame = av_frame_alloc();
  if (!packet || !frame) return fail("out of memory");
  if (seconds > 0 && av_seek_frame(format, index, target, AVSEEK_FLAG_BACKWARD) < 0) return fail("cannot seek");
  if (!decodeTo(format, decoder, index, target, packet, frame)) return fail("no frame at that time");
  const double shown = now();

  // The same frame again through a seek, with the decoder as the first frame
  // left it (its picture pools filled, its memory mapped), as in a player
  // that has shown a frame and is asked for one elsewhere: a seek from a
  // decoder that has decoded nothing would also count what its first
  // picture costs beyond the decoding.
  avcodec_flush_buffers(decoder);
  const double seekStart = now();
  if (av_seek_frame(format, index, target, AVSEEK_FLAG_BACKWARD) < 0) return fail("cannot seek");
  if (!decodeTo(format, decoder, index, target, packet, frame)) return fail("no frame after the seek");
  const double end = now();
  printf("%.6f %.6f\n", shown - start, end - seekStart);

  av_frame_free(&frame);
  av_packet_free(&packet);
  avcodec_free_context(&decoder);
  avformat_close_input(&format);
  return 0;
}
