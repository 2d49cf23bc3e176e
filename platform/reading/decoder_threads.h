#pragma once
// How a frame source's decoder spreads its work over the machine's cores,
// chosen for the decoding at hand.
//
// One picture from a key frame (a movie's first frame, a jump to a key
// frame) is best decoded by threads that share that picture: slices, the
// rows of HEVC's wavefronts, VP9's tiles, AV1's tiles with nothing held
// back. Frame threads would first take a picture each, so that the one
// wanted comes out only after as many packets as there are threads. A run
// of pictures (play, a jump into the middle of a group of pictures, steps
// back) goes fastest on frame threads, each with a picture of its own, as
// many as the machine has cores but no more than fit in a memory budget by
// picture size: each thread holds a copy of the decoder's state and a
// picture in flight, about twice the picture's bytes (26 MB at 4K). H.264
// streams have slices only when their encoder made them, so one picture of
// H.264 goes on two or more frame threads too: as many as the stream holds
// pictures back for reordering, plus one, which decode side by side before
// the first comes out. Intra-only codecs (ProRes, DNxHD, Motion JPEG) share
// every picture among slice threads. Only platform/ sources include this.

#include <cstdint>

struct AVCodecContext;
struct AVCodecParameters;

enum class DecodingRun { onePicture, manyPictures };

struct DecoderThreads {
  int type = 0;  // FF_THREAD_FRAME or FF_THREAD_SLICE
  int count = 0; // 0: FFmpeg's own choice, a thread a core
  // The decoder outputs each picture as soon as it is decoded rather than
  // holding some back to decode several at once (AV1's decoder only: for
  // the others the flag changes which pictures come out).
  bool lowDelay = false;
  bool operator==(const DecoderThreads&) const = default;
};

// The threads for decoding a run of the track's pictures.
DecoderThreads decoderThreadsFor(const AVCodecParameters* parameters, DecodingRun run);

// Sets the decoder up before it is opened.
void applyDecoderThreads(AVCodecContext* decoder, const DecoderThreads& threads);
