#pragma once
// Opening the encoders that platform/writing/encoder_settings.h describes. Only
// platform/ sources include this.

#include <string>

extern "C" {
#include <libavutil/pixfmt.h>
}

#include "platform/av_ptr.h"
#include "platform/writing/encoder_settings.h"

// The pixel format the codec's encoder is fed.
AVPixelFormat encoderPixelFormat(VideoCodec codec);
bool keepsAlpha(VideoCodec codec);

// The opened encoder, or null with why set to one line saying why the
// settings cannot be applied.
av::CodecContextPtr openVideoEncoder(const VideoSettings& settings, std::string& why);
av::CodecContextPtr openAudioEncoder(const AudioSettings& settings, std::string& why);

// The container tag the codec is stored under ('hvc1' for HEVC), or 0 for
// the muxer's own choice.
unsigned containerTag(VideoCodec codec);
