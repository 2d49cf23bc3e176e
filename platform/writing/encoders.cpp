#include "platform/writing/encoders.h"

#include <algorithm>
#include <climits>
#include <string>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/channel_layout.h>
#include <libavutil/cpu.h>
#include <libavutil/opt.h>
}

#include "platform/error.h"
#include "platform/writing/encoder_memory.h"

namespace {

// Chosen by measurement on real 1080p camera footage and on rendered test
// patterns, against every stock preset of x264 and x265 at the same bit rate,
// so that no stock preset is both faster and better (bench/encode.py prints
// that frontier; the README gives the figures).
// x264: the veryfast preset with sub-pixel refinement by rate and
// distortion (subme 6), trellis quantisation, intra partitions of 8x8 only
// and a rate-control look-ahead of 20 frames for 10. On camera footage at
// the default bit rate that brings veryfast from 0.0038 SSIM below x264's
// default preset (medium) to 0.0016 below, at about half of medium's time,
// where the faster preset is 0.0024 below at 0.6 of it; on rendered frames
// it stays within 0.0003 of medium. The 4x4 intra analysis, which subme 6
// makes the dearest part, would cost a third more time for 0.0005. How far
// x264 and x265 look ahead depends on the picture size (encoder_memory.h).
constexpr const char* kX264Preset = "veryfast";
constexpr const char* kX264Analysis = "subme=6:partitions=i8x8:trellis=1";
// At a constant rate the stream says so itself (fixed_frame_rate_flag, with
// its timing at that rate): x264 otherwise marks every stream as variable,
// which tools that conform media for grading and broadcast read.
constexpr const char* kX264ConstantRate = ":force-cfr=1";
// x265: the veryfast preset, within a thousandth of medium's SSIM on
// rendered frames at about 0.7 of its time; full rate-distortion analysis
// (rd 3) would keep medium's quality there but costs as much as medium on
// camera footage, where the fast presets are as good as medium. x265 prints
// to standard error by itself, past FFmpeg's logging, unless told not to.
constexpr const char* kX265Preset = "veryfast";
constexpr const char* kX265Parameters = "log-level=none";
// prores_ks at a fixed quantiser instead of its per-slice search for a bit
// budget: several times faster than its defaults, as sharp on busy
// rendered pictures and sharper on camera footage, at up to 1.4 times their
// data rate.
constexpr int kProResQuantiser = 8;

bool isSubsampled420(VideoCodec codec) { return codec == VideoCodec::h264 || codec == VideoCodec::hevc; }

const char* encoderName(VideoCodec codec) {
  switch (codec) {
  case VideoCodec::h264: return "libx264";
  case VideoCodec::hevc: return "libx265";
  case VideoCodec::prores422:
  case VideoCodec::prores4444: return "prores_ks";
  }
  return "";
}

// The picture's area as the codec counts it: H.264 in whole macroblocks.
std::int64_t codedArea(const VideoSettings& s) {
  if (s.codec != VideoCodec::h264) return s.width * s.height;
  return (s.width + 15) / 16 * ((s.height + 15) / 16) * 256;
}

// Why the encoder cannot take settings without asking it; empty when it may.
std::string refusalBeforeOpening(const VideoSettings& s) {
  if (s.width < 1 || s.height < 1 || s.width > kMaxVideoSide || s.height > kMaxVideoSide)
    return "the frame size is not supported";
  if (codedArea(s) > largestPictureArea(s.codec)) return "the frame is larger than the codec takes";
  // 4:2:0 stores chroma for pairs of pixels, and the streams' cropping works
  // in steps of two pixels: an odd size cannot be held exactly.
  if (isSubsampled420(s.codec) && (s.width % 2 != 0 || s.height % 2 != 0))
    return "an odd frame size cannot be stored in 4:2:0";
  // x264 and x265 count the bit rate in whole kilobits per second, in an int.
  if (isSubsampled420(s.codec) && (s.averageBitRate < 1000 || s.averageBitRate / 1000 > INT_MAX))
    return "the bit rate is out of the encoder's range";
  if (s.timeBase.num <= 0 || s.timeBase.den <= 0) return "the time base is not usable";
  return {};
}

bool isConstantRate(const VideoSettings& s) { return s.frameRate.num > 0 && s.frameRate.den > 0; }

std::string x264Parameters(const VideoSettings& s, const EncoderMemoryPlan& plan) {
  std::string parameters = std::string(kX264Analysis) + ":rc-lookahead=" + std::to_string(plan.lookahead) +
                           ":bframes=" + std::to_string(plan.bFrames);
  if (plan.oneFrameAtATime) parameters += ":sliced-threads=1";
  if (isConstantRate(s)) parameters += kX264ConstantRate;
  return parameters;
}

std::string x265Parameters(const EncoderMemoryPlan& plan) {
  std::string parameters = std::string(kX265Parameters) + ":rc-lookahead=" + std::to_string(plan.lookahead) +
                           ":bframes=" + std::to_string(plan.bFrames);
  // Wavefront rows keep the threads busy on one frame.
  if (plan.oneFrameAtATime) parameters += ":frame-threads=1";
  return parameters;
}

} // namespace

bool VideoSettings::operator==(const VideoSettings& o) const {
  return codec == o.codec && width == o.width && height == o.height && averageBitRate == o.averageBitRate &&
         frameRate.num == o.frameRate.num &&
         frameRate.den == o.frameRate.den && color.primaries == o.color.primaries &&
         color.transfer == o.color.transfer && color.matrix == o.color.matrix &&
         color.fullRange == o.color.fullRange && timeBase.num == o.timeBase.num && timeBase.den == o.timeBase.den &&
         sampleAspectRatio.num == o.sampleAspectRatio.num && sampleAspectRatio.den == o.sampleAspectRatio.den;
}

AVPixelFormat encoderPixelFormat(VideoCodec codec) {
  switch (codec) {
  case VideoCodec::h264:
  case VideoCodec::hevc: return AV_PIX_FMT_YUV420P;
  case VideoCodec::prores422: return AV_PIX_FMT_YUV422P10LE;
  case VideoCodec::prores4444: return AV_PIX_FMT_YUVA444P10LE;
  }
  return AV_PIX_FMT_NONE;
}

bool keepsAlpha(VideoCodec codec) { return codec == VideoCodec::prores4444; }

unsigned containerTag(VideoCodec codec) { return codec == VideoCodec::hevc ? MKTAG('h', 'v', 'c', '1') : 0; }

av::CodecContextPtr openVideoEncoder(const VideoSettings& s, std::string& why) {
  why = refusalBeforeOpening(s);
  if (!why.empty()) return nullptr;
  const AVCodec* codec = avcodec_find_encoder_by_name(encoderName(s.codec));
  if (!codec) {
    why = std::string("the ") + encoderName(s.codec) + " encoder is not available";
    return nullptr;
  }
  av::CodecContextPtr context(avcodec_alloc_context3(codec));
  if (!context) {
    why = averrorText(AVERROR(ENOMEM));
    return nullptr;
  }
  context->width = static_cast<int>(s.width);
  context->height = static_cast<int>(s.height);
  context->pix_fmt = encoderPixelFormat(s.codec);
  context->time_base = AVRational{s.timeBase.num, s.timeBase.den};
  if (s.frameRate.num > 0 && s.frameRate.den > 0) context->framerate = AVRational{s.frameRate.num, s.frameRate.den};
  if (s.sampleAspectRatio.num > 0) context->sample_aspect_ratio = {s.sampleAspectRatio.num, s.sampleAspectRatio.den};
  context->color_primaries = static_cast<AVColorPrimaries>(s.color.primaries);
  context->color_trc = static_cast<AVColorTransferCharacteristic>(s.color.transfer);
  context->colorspace = static_cast<AVColorSpace>(s.color.matrix);
  context->color_range = s.color.fullRange ? AVCOL_RANGE_JPEG : AVCOL_RANGE_MPEG;
  // QuickTime and MPEG-4 keep parameter sets in the sample description.
  context->flags |= AV_CODEC_FLAG_GLOBAL_HEADER;
  context->thread_count = 0;

  const EncoderMemoryPlan plan = encoderMemoryPlan(s.codec, s.width, s.height, av_cpu_count());
  AVDictionary* options = nullptr;
  switch (s.codec) {
  case VideoCodec::h264:
    context->bit_rate = s.averageBitRate;
    av_dict_set(&options, "preset", kX264Preset, 0);
    av_dict_set(&options, "x264-params", x264Parameters(s, plan).c_str(), 0);
    break;
  case VideoCodec::hevc:
    context->bit_rate = s.averageBitRate;
    av_dict_set(&options, "preset", kX265Preset, 0);
    av_dict_set(&options, "x265-params", x265Parameters(plan).c_str(), 0);
    break;
  case VideoCodec::prores422:
  case VideoCodec::prores4444:
    av_dict_set(&options, "profile", s.codec == VideoCodec::prores422 ? "standard" : "4444", 0);
    context->flags |= AV_CODEC_FLAG_QSCALE;
    context->global_quality = kProResQuantiser * FF_QP2LAMBDA;
    if (plan.oneFrameAtATime) {
      context->thread_type = FF_THREAD_SLICE;
    } else {
      context->thread_type = FF_THREAD_FRAME | FF_THREAD_SLICE;
      context->thread_count = plan.frameThreads;
    }
    break;
  }
  int status = avcodec_open2(context.get(), codec, &options);
  av_dict_free(&options);
  if (status < 0) {
    why = averrorText(status);
    return nullptr;
  }
  return context;
}

av::CodecContextPtr openAudioEncoder(const AudioSettings& s, std::string& why) {
  if (s.sampleRate <= 0 || s.channels < 1 || s.channels > 8) {
    why = "the audio format is not supported";
    return nullptr;
  }
  const AVCodec* codec = avcodec_find_encoder_by_name(s.codec == AudioCodec::aac ? "aac" : "pcm_s16le");
  if (!codec) {
    why = "the audio encoder is not available";
    return nullptr;
  }
  av::CodecContextPtr context(avcodec_alloc_context3(codec));
  if (!context) {
    why = averrorText(AVERROR(ENOMEM));
    return nullptr;
  }
  context->sample_rate = s.sampleRate;
  context->time_base = {1, s.sampleRate};
  av_channel_layout_default(&context->ch_layout, s.channels);
  context->sample_fmt = s.codec == AudioCodec::aac ? AV_SAMPLE_FMT_FLTP : AV_SAMPLE_FMT_S16;
  if (s.codec == AudioCodec::aac) context->bit_rate = s.bitRate;
  context->flags |= AV_CODEC_FLAG_GLOBAL_HEADER;
  int status = avcodec_open2(context.get(), codec, nullptr);
  if (status < 0) {
    why = averrorText(status);
    return nullptr;
  }
  return context;
}
