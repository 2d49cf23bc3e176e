#pragma once
// The video input of a movie being written, on the writer's thread: each
// picture converted into the encoder's pixel format, encoded, and its packet
// handed to the muxer once it is known how long its frame lasts (until the
// next frame's time; the last one until the video's own end, or the session's
// end). Only platform/ sources include this.

#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
#include <vector>

#include "platform/av_ptr.h"
#include "platform/pictures/picture.h"
#include "platform/pictures/pixel_pool.h"
#include "platform/pictures/scaler.h"
#include "platform/writing/encoder_settings.h"
#include "platform/writing/frame_ring.h"
#include "platform/writing/movie_muxer.h"
#include "platform/writing/movie_writer.h"

class VideoStage {
public:
  // encoder is open with settings; frames are muxed through muxer.
  VideoStage(const VideoSettings& settings, const VideoTrackLook& look, av::CodecContextPtr encoder,
             MovieMuxer& muxer);

  // Before the muxer's header: the track, with the look it is shown with.
  void addStream();
  // After the header.
  void start();

  // A BGRA buffer, given back to its pool as soon as it is converted, or a
  // decoded picture as it is, at time (the encoder's time base).
  void encode(PooledPixels pixels, std::int64_t time);
  void encode(std::shared_ptr<const Picture::Data> picture, std::int64_t time);

  // Where the last frame ends: the video's own end, told with its last frame;
  // the session's end, which serves when the video's own is not told.
  void endVideoAt(std::int64_t time);
  void endSessionAt(std::int64_t time);
  // Drains the encoder; the last frame lasts until the end told, or, told
  // nothing, as long as the one before it.
  void finish();

  const AVRational& timeBase() const { return encoder_->time_base; }
  // The time of the last frame encoded; none before the first.
  std::optional<std::int64_t> lastFrameTime() const;

private:
  AVFrame* convert(const std::uint8_t* const planes[4], const int strides[4], int width, int height,
                   AVPixelFormat format, int matrix, bool fullRange);
  void send(const AVFrame* frame);
  std::optional<std::int64_t> durationOf(std::int64_t pts) const;
  void writeResolvedPackets();

  VideoSettings settings_;
  VideoTrackLook look_;
  av::CodecContextPtr encoder_;
  MovieMuxer& muxer_;
  AVStream* stream_ = nullptr;
  CachedScaler scaler_;
  std::optional<FrameRing> frames_;

  // Times of the frames given to the encoder and not yet behind the muxer,
  // increasing: a packet lasts until the next frame's time, or the end.
  std::deque<std::int64_t> frameTimes_;
  std::deque<av::PacketPtr> heldPackets_;
  std::vector<av::PacketPtr> sparePackets_;
  std::optional<std::int64_t> lastFrameTime_;
  std::optional<std::int64_t> videoEnd_, sessionEnd_;
};
