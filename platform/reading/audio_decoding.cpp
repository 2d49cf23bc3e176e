#include "platform/reading/audio_decoding.h"

#include <new>

#include "platform/error.h"
#include "platform/files/input.h"

namespace {

// Frames decoded ahead of the caller: an AAC frame is 1024 samples, so this
// keeps a few tenths of a second of sound in hand, and memory flat.
constexpr std::size_t kFramesAhead = 16;

} // namespace

AudioDecoding::AudioDecoding(InputFile& input, AVStream* stream, std::string path)
    : input_(input), stream_(stream), path_(std::move(path)) {
  const AVCodec* codec = avcodec_find_decoder(stream->codecpar->codec_id);
  if (!codec)
    throw PlatformError("Cannot decode audio of " + path_ + ": no decoder for " +
                        avcodec_get_name(stream->codecpar->codec_id));
  decoder_.reset(avcodec_alloc_context3(codec));
  if (!decoder_) fail("Cannot decode audio of", AVERROR(ENOMEM));
  int status = avcodec_parameters_to_context(decoder_.get(), stream->codecpar);
  if (status < 0) fail("Cannot decode audio of", status);
  decoder_->pkt_timebase = stream->time_base;
  status = avcodec_open2(decoder_.get(), codec, nullptr);
  if (status < 0) fail("Cannot decode audio of", status);
  packet_ = av::makePacket();
}

AudioDecoding::~AudioDecoding() {
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  changed_.notify_all();
  if (thread_.joinable()) thread_.join();
}

void AudioDecoding::start() { thread_ = std::thread([this] { run(); }); }

void AudioDecoding::fail(const std::string& what, int code) const { throwAverror(what + " " + path_, code); }

void AudioDecoding::run() {
  std::string failure;
  try {
    for (;;) {
      av::FramePtr frame;
      {
        std::unique_lock lock(mutex_);
        changed_.wait(lock, [&] { return stopping_ || ready_.size() < kFramesAhead; });
        if (stopping_) return;
        if (!spare_.empty()) {
          frame = std::move(spare_.back());
          spare_.pop_back();
        }
      }
      if (!frame) frame = av::makeFrame();
      if (!decodeInto(frame.get())) break;
      {
        std::lock_guard lock(mutex_);
        ready_.push_back(std::move(frame));
      }
      changed_.notify_all();
    }
  } catch (const PlatformError& error) {
    failure = error.what();
  } catch (const std::bad_alloc&) {
    failure = "Cannot decode audio of " + path_ + ": out of memory";
  }
  {
    std::lock_guard lock(mutex_);
    ended_ = true;
    failure_ = std::move(failure);
  }
  changed_.notify_all();
}

AVFrame* AudioDecoding::next() {
  std::unique_lock lock(mutex_);
  if (current_) {
    av_frame_unref(current_.get());
    spare_.push_back(std::move(current_));
  }
  changed_.wait(lock, [&] { return !ready_.empty() || ended_; });
  if (!ready_.empty()) {
    current_ = std::move(ready_.front());
    ready_.pop_front();
    lock.unlock();
    changed_.notify_all();
    return current_.get();
  }
  if (!failure_.empty()) throw PlatformError(failure_);
  return nullptr;
}

// The one send-packet / receive-frame loop, drain included: the next decoded
// frame of the track into frame, or false once the decoder is empty.
bool AudioDecoding::decodeInto(AVFrame* frame) {
  for (;;) {
    int status = avcodec_receive_frame(decoder_.get(), frame);
    if (status >= 0) {
      samplesDecoded_ += frame->nb_samples;
      return true;
    }
    if (status == AVERROR_EOF) return false;
    if (status == AVERROR_INVALIDDATA) continue;
    if (status != AVERROR(EAGAIN)) fail("Cannot decode audio of", status);
    if (drained_) return false; // nothing more will come
    feed();
  }
}

// Sends the track's next packet, or the drain signal at the end of the file.
// A packet the decoder refuses as invalid data has been dropped by the
// decoder and is skipped here; any other refusal, and any read error, ends
// the track.
void AudioDecoding::feed() {
  for (;;) {
    int status = av_read_frame(input_.format(), packet_.get());
    if (status == AVERROR_EOF) {
      drained_ = true;
      status = avcodec_send_packet(decoder_.get(), nullptr);
      if (status < 0 && status != AVERROR_EOF && status != AVERROR_INVALIDDATA) fail("Cannot decode audio of", status);
      return;
    }
    if (status < 0) fail("Cannot read audio of", status);
    if (packet_->stream_index != stream_->index) {
      av_packet_unref(packet_.get());
      continue;
    }
    hadPackets_ = true;
    status = avcodec_send_packet(decoder_.get(), packet_.get());
    av_packet_unref(packet_.get());
    // EAGAIN cannot happen: frames are always received until the decoder asks for input.
    if (status < 0 && status != AVERROR_INVALIDDATA) fail("Cannot decode audio of", status);
    return;
  }
}
