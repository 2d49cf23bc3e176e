/*
 * Turns runs of interleaved 16-bit samples placed at sample positions into one continuous stream
 * of encoder frames and hands the resulting packets to the muxer. Runs wait in a queue until
 * encodeUpTo walks them against a limit, and feed copies the chosen samples, or silence, into the
 * frame being filled. A full frame goes through sendFrame to send, which collects the packets.
 * encodedUpTo_ ties these steps together: it decides what is overlap, what is gap, and each
 * frame's timestamp. start must run before anything is encoded, since it makes the packet and the
 * frames.
 */
#include "platform/writing/audio_stage.h"

#include <algorithm>
#include <cstring>
#include <utility>

extern "C" {
#include <libavutil/channel_layout.h>
}

namespace {

// Samples per encoder call for codecs that take any number (PCM).
constexpr int kPcmFrameSamples = 4096;

} // namespace

AudioStage::AudioStage(const AudioSettings& settings, av::CodecContextPtr encoder, MovieMuxer& muxer)
    : settings_(settings), encoder_(std::move(encoder)), muxer_(muxer) {}

void AudioStage::addStream() { stream_ = muxer_.addStream(encoder_.get()); }

void AudioStage::start() {
  packet_ = av::makePacket();
  frameSamples_ = encoder_->frame_size > 0 ? encoder_->frame_size : kPcmFrameSamples;
  const AVCodecContext* encoder = encoder_.get();
  const int samples = frameSamples_;
  frames_.emplace([this, encoder, samples] {
    av::FramePtr frame = av::makeFrame();
    frame->format = encoder->sample_fmt;
    frame->nb_samples = samples;
    frame->sample_rate = encoder->sample_rate;
    int made = av_channel_layout_copy(&frame->ch_layout, &encoder->ch_layout);
    if (made >= 0) made = av_frame_get_buffer(frame.get(), 0);
    if (made < 0) muxer_.refuse("Cannot encode audio for", made);
    return frame;
  });
}

void AudioStage::hold(std::vector<std::uint8_t> samples, std::int64_t start) {
  held_.push_back(HeldSamples{start, std::move(samples)});
}

void AudioStage::encodeUpTo(std::int64_t limit) {
  const std::int64_t frameBytes = 2 * settings_.channels;
  if (!started_ && !held_.empty()) {
    // The track begins where its first sample lies; the muxer's edit list
    // keeps it in place, with no silence of ours before it.
    encodedUpTo_ = std::max<std::int64_t>(0, held_.front().start);
    started_ = true;
  }
  while (!held_.empty() && encodedUpTo_ < limit) {
    HeldSamples& next = held_.front();
    // A run is measured in samples per channel: with 2 channels, 4000 bytes starting at 500 end at
    // 1500.
    const std::int64_t heldEnd = next.start + static_cast<std::int64_t>(next.bytes.size()) / frameBytes;
    if (heldEnd <= encodedUpTo_) { // all of it overlaps what is already in
      held_.pop_front();
      continue;
    }
    // Silence stops at the limit if that comes before the run; otherwise the next pass finds the
    // run starting exactly at encodedUpTo_.
    if (next.start > encodedUpTo_) {
      feed(nullptr, std::min(next.start, limit) - encodedUpTo_);
      continue;
    }
    // Skips the part already encoded: with encodedUpTo_ at 1000, a run from 900 to 1400 gives from
    // 100 and count 400. The run stays queued even when used up, and the next pass drops it; if
    // the limit cut it, a later call resumes inside it.
    const std::int64_t from = encodedUpTo_ - next.start;
    const std::int64_t count = std::min(heldEnd, limit) - encodedUpTo_;
    feed(next.bytes.data() + from * frameBytes, count);
  }
}

// Copies count samples (null: silence) into the encoder's frame, sending each
// frame as it fills.
void AudioStage::feed(const std::uint8_t* samples, std::int64_t count) {
  const int channels = settings_.channels;
  while (count > 0) {
    if (!frame_) {
      frame_ = frames_->writable();
      frame_->nb_samples = 0; // filled so far
    }
    AVFrame* frame = frame_;
    const int room = frameSamples_ - frame->nb_samples;
    const int n = static_cast<int>(std::min<std::int64_t>(room, count));
    if (frame->format == AV_SAMPLE_FMT_FLTP) {
      for (int c = 0; c < channels; ++c) {
        float* out = reinterpret_cast<float*>(frame->extended_data[c]) + frame->nb_samples;
        for (int i = 0; i < n; ++i) {
          std::int16_t value = 0;
          if (samples) std::memcpy(&value, samples + (std::size_t(i) * channels + c) * 2, 2);
          // Maps the 16-bit range to -1.0 up to just under 1.0, so 16384 becomes 0.5.
          out[i] = static_cast<float>(value) / 32768.0f;
        }
      }
    } else {
      std::uint8_t* out = frame->data[0] + std::size_t(frame->nb_samples) * channels * 2;
      if (samples) std::memcpy(out, samples, std::size_t(n) * channels * 2);
      else std::memset(out, 0, std::size_t(n) * channels * 2);
    }
    frame->nb_samples += n;
    encodedUpTo_ += n;
    // A null pointer must stay null, because it marks silence for the remaining passes.
    if (samples) samples += std::size_t(n) * channels * 2;
    count -= n;
    if (frame->nb_samples == frameSamples_) sendFrame();
  }
}

// Sends the frame as filled so far (a short one only at the end).
void AudioStage::sendFrame() {
  AVFrame* frame = std::exchange(frame_, nullptr);
  if (!frame || frame->nb_samples == 0) return;
  // encodedUpTo_ already counts this frame, so subtracting its length gives its first sample: 2048
  // less 1024 gives 1024.
  frame->pts = encodedUpTo_ - frame->nb_samples;
  send(frame);
}

// Takes every packet that is ready after each frame, so the encoder can accept the next one. A
// null frame starts the drain, which ends with AVERROR_EOF rather than EAGAIN.
void AudioStage::send(const AVFrame* frame) {
  int status = avcodec_send_frame(encoder_.get(), frame);
  if (status < 0 && status != AVERROR_EOF) muxer_.refuse("Cannot encode audio for", status);
  for (;;) {
    status = avcodec_receive_packet(encoder_.get(), packet_.get());
    if (status == AVERROR(EAGAIN) || status == AVERROR_EOF) break;
    if (status < 0) muxer_.refuse("Cannot encode audio for", status);
    muxer_.write(packet_.get(), stream_, encoder_->time_base);
  }
}

void AudioStage::finish(std::int64_t limit) {
  encodeUpTo(limit);
  sendFrame();
  send(nullptr);
}
