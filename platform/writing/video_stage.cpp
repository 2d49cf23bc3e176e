#include "platform/writing/video_stage.h"

#include <algorithm>

extern "C" {
#include <libavutil/pixdesc.h>
#include <libswscale/swscale.h>
}

#include "platform/pictures/picture_frame.h"
#include "platform/writing/encoders.h"

namespace {

// Bicubic chroma filtering; accurate rounding only into formats deeper than
// 8 bits: into 8-bit 4:2:0 it measured no better (SSIM against the source
// frames) and cost a tenth of the whole encode.
constexpr int kScaleFlags = SWS_BICUBIC;
constexpr int kDeepScaleFlags = SWS_BICUBIC | SWS_ACCURATE_RND;

} // namespace

VideoStage::VideoStage(const VideoSettings& settings, const VideoTrackLook& look, av::CodecContextPtr encoder,
                       MovieMuxer& muxer)
    : settings_(settings), look_(look), encoder_(std::move(encoder)), muxer_(muxer) {}

void VideoStage::addStream() {
  stream_ = muxer_.addStream(encoder_.get());
  if (unsigned tag = containerTag(settings_.codec)) stream_->codecpar->codec_tag = tag;
  stream_->sample_aspect_ratio = encoder_->sample_aspect_ratio;
  if (encoder_->framerate.num > 0) stream_->avg_frame_rate = encoder_->framerate;
  if (look_.displayMatrix)
    if (int status = addDisplayMatrix(stream_, *look_.displayMatrix); status < 0) muxer_.refuse("Cannot write", status);
}

void VideoStage::start() {
  const AVCodecContext* encoder = encoder_.get();
  frames_.emplace([this, encoder] {
    av::FramePtr frame = av::makeFrame();
    frame->format = encoder->pix_fmt;
    frame->width = encoder->width;
    frame->height = encoder->height;
    // prores_ks writes the frame's own colour description into each frame.
    frame->color_primaries = encoder->color_primaries;
    frame->color_trc = encoder->color_trc;
    frame->colorspace = encoder->colorspace;
    frame->color_range = encoder->color_range;
    int made = av_frame_get_buffer(frame.get(), 0); // FFmpeg's padded planes
    if (made < 0) muxer_.refuse("Cannot encode video for", made);
    return frame;
  });
}

// Converts the source planes into a free frame of the encoder's format.
AVFrame* VideoStage::convert(const std::uint8_t* const planes[4], const int strides[4], int width, int height,
                             AVPixelFormat format, int matrix, bool fullRange) {
  AVFrame* frame = frames_->writable();
  CachedScaler::Key key;
  key.dstWidth = frame->width;
  key.dstHeight = frame->height;
  key.dstFormat = static_cast<AVPixelFormat>(frame->format);
  key.dstMatrix = settings_.color.matrix;
  key.dstFullRange = settings_.color.fullRange;
  const AVPixFmtDescriptor* target = av_pix_fmt_desc_get(key.dstFormat);
  key.flags = target && target->comp[0].depth > 8 ? kDeepScaleFlags : kScaleFlags;
  key.srcWidth = width;
  key.srcHeight = height;
  key.srcFormat = format;
  key.srcMatrix = matrix;
  key.srcFullRange = fullRange;
  // YCbCr taken as it is keeps its matrix: swscale would otherwise take a
  // detour through 8-bit R'G'B' to change it.
  const AVPixFmtDescriptor* from = av_pix_fmt_desc_get(format);
  if (from && !(from->flags & (AV_PIX_FMT_FLAG_RGB | AV_PIX_FMT_FLAG_PAL)) && from->nb_components >= 3)
    key.dstMatrix = key.srcMatrix;
  scaler_.scale(key, planes, strides, frame->data, frame->linesize, "Cannot convert a frame for " + muxer_.path());
  return frame;
}

void VideoStage::encode(PooledPixels pixels, std::int64_t time) {
  const PixelLayout& layout = pixels.layout();
  const std::uint8_t* planes[4] = {pixels.data(), nullptr, nullptr, nullptr};
  const int strides[4] = {static_cast<int>(layout.bytesPerRow), 0, 0, 0};
  AVFrame* frame = convert(planes, strides, layout.width, layout.height, AV_PIX_FMT_BGRA, AVCOL_SPC_BT709, true);
  pixels = {}; // back to the pool before the encoder's turn
  frame->pts = time;
  frameTimes_.push_back(time);
  lastFrameTime_ = time;
  send(frame);
}

void VideoStage::encode(std::shared_ptr<const Picture::Data> picture, std::int64_t time) {
  const AVFrame* source = picture->frame.get();
  AVFrame* frame = convert(source->data, source->linesize, source->width, source->height, formatOf(source),
                           picture->matrix, picture->fullRange);
  picture.reset();
  frame->pts = time;
  frameTimes_.push_back(time);
  lastFrameTime_ = time;
  send(frame);
}

// Sends frame (null: the end) and takes every packet that is ready.
void VideoStage::send(const AVFrame* frame) {
  int status = avcodec_send_frame(encoder_.get(), frame);
  if (status < 0 && status != AVERROR_EOF) muxer_.refuse("Cannot encode video for", status);
  for (;;) {
    av::PacketPtr out;
    if (sparePackets_.empty()) {
      out = av::makePacket();
    } else {
      out = std::move(sparePackets_.back());
      sparePackets_.pop_back();
    }
    status = avcodec_receive_packet(encoder_.get(), out.get());
    if (status == AVERROR(EAGAIN) || status == AVERROR_EOF) {
      sparePackets_.push_back(std::move(out));
      break;
    }
    if (status < 0) muxer_.refuse("Cannot encode video for", status);
    heldPackets_.push_back(std::move(out));
  }
  writeResolvedPackets();
}

std::optional<std::int64_t> VideoStage::durationOf(std::int64_t pts) const {
  auto next = std::upper_bound(frameTimes_.begin(), frameTimes_.end(), pts);
  if (next != frameTimes_.end()) return *next - pts;
  if (std::optional<std::int64_t> end = videoEnd_ ? videoEnd_ : sessionEnd_)
    return std::max<std::int64_t>(*end - pts, 1);
  return std::nullopt;
}

// Packets go to the muxer in the encoder's order once it is known how long
// each lasts: until the next frame's time, the last one until the end.
void VideoStage::writeResolvedPackets() {
  while (!heldPackets_.empty()) {
    AVPacket* next = heldPackets_.front().get();
    std::optional<std::int64_t> duration = durationOf(next->pts);
    if (!duration) return;
    next->duration = *duration;
    std::int64_t dts = next->dts;
    muxer_.write(next, stream_, encoder_->time_base);
    sparePackets_.push_back(std::move(heldPackets_.front()));
    heldPackets_.pop_front();
    // Later packets show frames at or after this decoding time.
    while (frameTimes_.size() > 1 && frameTimes_.front() < dts) frameTimes_.pop_front();
  }
}

void VideoStage::endVideoAt(std::int64_t time) {
  if (lastFrameTime_ && time <= *lastFrameTime_) return;
  videoEnd_ = time;
  writeResolvedPackets();
}

void VideoStage::endSessionAt(std::int64_t time) {
  sessionEnd_ = time;
  writeResolvedPackets();
}

std::optional<std::int64_t> VideoStage::lastFrameTime() const { return lastFrameTime_; }

void VideoStage::finish() {
  const std::int64_t last = lastFrameTime_.value_or(0);
  // Told nothing of the end, the last frame lasts as long as the one before it.
  if (!videoEnd_ && !sessionEnd_ && frameTimes_.size() >= 2)
    videoEnd_ = last + (frameTimes_.back() - frameTimes_[frameTimes_.size() - 2]);
  if (!videoEnd_ && !sessionEnd_) videoEnd_ = last + 1;
  send(nullptr);
  writeResolvedPackets();
}
