#include "platform/reading/decoder_threads.h"

#include <algorithm>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/cpu.h>
#include <libavutil/pixdesc.h>
}

#include "platform/colour/coded_colour.h"

namespace {

// What frame threads may hold together, beyond the fewest below: 10 threads
// for 8-bit 1080p pictures. The memory stays with the decoder while its
// movie is open, so it counts against what the helper holds between
// requests; and beyond a few frame threads a decoder gains little that the
// drawing and the pipe would let a request see (4K H.264: 100 frames in
// 0.64 s on 4 threads, 0.45 s on 8, 0.44 s on 16).
constexpr std::int64_t kFrameThreadBytes = std::int64_t{64} << 20;
// As many as FFmpeg itself starts on two cores, whatever the picture size.
constexpr int kFewestFrameThreads = 3;
// FFmpeg's own bound on the threads it starts for a decoder by itself.
constexpr int kMostThreads = 16;

// A picture's bytes as decoded: from its pixel format when known, else 4:2:0
// at 8 bits, or 10 bits (stored in 16) for HDR.
std::int64_t pictureBytes(const AVCodecParameters* parameters) {
  const std::int64_t pixels = std::int64_t{std::max(parameters->width, 1)} * std::max(parameters->height, 1);
  if (const AVPixFmtDescriptor* format = av_pix_fmt_desc_get(static_cast<AVPixelFormat>(parameters->format))) {
    const int bytesPerSample = format->comp[0].depth > 8 ? 2 : 1;
    const int chromaShift = format->log2_chroma_w + format->log2_chroma_h;
    const int planes = format->nb_components > 1 ? 2 : 0; // two chroma planes
    return pixels * bytesPerSample + planes * (pixels >> chromaShift) * bytesPerSample;
  }
  return pixels * 3 / 2 * (isHdrTransfer(codedColourOf(*parameters).transfer) ? 2 : 1);
}

int frameThreads(const AVCodecParameters* parameters) {
  // FFmpeg's own count: one a core and one more, or one on a single core.
  const int cores = av_cpu_count();
  const int most = cores > 1 ? std::min(cores + 1, kMostThreads) : 1;
  const auto fit =
      static_cast<int>(std::min<std::int64_t>(kMostThreads, kFrameThreadBytes / (2 * pictureBytes(parameters))));
  return std::clamp(fit, std::min(kFewestFrameThreads, most), most);
}

bool isIntraOnly(AVCodecID codec) {
  const AVCodecDescriptor* descriptor = avcodec_descriptor_get(codec);
  return descriptor && (descriptor->props & AV_CODEC_PROP_INTRA_ONLY);
}

DecoderThreads sliceThreads() { return {FF_THREAD_SLICE, 0, false}; }

DecoderThreads frameThreadsUpTo(int count) {
  // A single frame thread is no threading at all; slices may still help.
  if (count < 2) return sliceThreads();
  return {FF_THREAD_FRAME, count, false};
}

} // namespace

DecoderThreads decoderThreadsFor(const AVCodecParameters* parameters, DecodingRun run) {
  const AVCodecID codec = parameters->codec_id;
  // FFmpeg 5.1's WebP decoder can fail after it has already produced its
  // picture (a broken chunk behind the image data, alpha that does not
  // decode). Under frame threads that failure reaches libavcodec as a
  // picture without pixels, and libavcodec aborts the process on it; decoded
  // on the calling thread, the packet just fails. A WebP stream is one
  // picture, so frame threads gain nothing there.
  if (codec == AV_CODEC_ID_WEBP || isIntraOnly(codec)) return sliceThreads();
  // libdav1d runs threads of its own, a core each, over tiles and frames.
  if (codec == AV_CODEC_ID_AV1) return {FF_THREAD_FRAME | FF_THREAD_SLICE, 0, run == DecodingRun::onePicture};
  const int most = frameThreads(parameters);
  if (run == DecodingRun::manyPictures) return frameThreadsUpTo(most);
  switch (codec) {
  case AV_CODEC_ID_H264: return frameThreadsUpTo(std::clamp(parameters->video_delay + 1, 2, most));
  case AV_CODEC_ID_HEVC:
  case AV_CODEC_ID_VP9: return sliceThreads();
  default: return frameThreadsUpTo(most);
  }
}

void applyDecoderThreads(AVCodecContext* decoder, const DecoderThreads& threads) {
  decoder->thread_type = threads.type;
  decoder->thread_count = threads.count;
  if (threads.lowDelay) decoder->flags |= AV_CODEC_FLAG_LOW_DELAY;
}
