#pragma once
// One coded picture through an FFmpeg decoder: the decoder set up for a
// single picture within the pixel bound, and the send / receive step. Serves
// still files and the coded pictures inside HEIF files. Only platform/
// sources include this.

#include <string>

#include "platform/av_ptr.h"

// A decoder for codec on one thread (one picture has no frames to overlap),
// refusing pictures beyond kMaxPicturePixels before allocating them;
// parameters, when given, set it up as a demuxer's stream says. Throws
// PlatformError "<what>: <reason>".
av::CodecContextPtr openPictureDecoder(const std::string& what, const AVCodec* codec,
                                       const AVCodecParameters* parameters);

// Sends packet (null: end of stream) and takes the first picture that comes
// out; null while the decoder wants more input. Throws PlatformError
// "<what>: <reason>", "<what>: the file holds no picture" at the end of the
// stream.
av::FramePtr decodeStep(const std::string& what, AVCodecContext* decoder, const AVPacket* packet);

// The picture packet holds: sent, then the decoder drained.
av::FramePtr decodeOnePicture(const std::string& what, AVCodecContext* decoder, const AVPacket* packet);
