#include "platform/sound/audio_decoding.h"

#include <new>

#include "platform/error.h"
#include "platform/files/input.h"

namespace {

// Frames decoded ahead of the caller: an AAC frame is 1024 samples, so this
// keeps a few tenths of a second of sound in hand, and memory flat.
constexpr std::size_t kFramesAhead = 16;
// Each side waits for the other in batches of this many frames: woken for
// every frame of sound, the threads would spend more on waking than on the
// sound (a few microseconds of conversion per frame).
constexpr std::size_t kBatch = kFramesAhead / 2;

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
  std::vector<av::FramePtr> decoded, blank;
  // Hands what is decoded over, and takes back frames the caller is done
  // with; false once the reader is being dropped.
  auto handOver = [&](bool last, std::string failure) {
    bool wake;
    {
      std::unique_lock lock(mutex_);
      for (av::FramePtr& frame : decoded) ready_.push_back(std::move(frame));
      decoded.clear();
      if (last) {
        ended_ = true;
        failure_ = std::move(failure);
      } else if (!stopping_ && ready_.size() >= kFramesAhead) {
        decoderWaiting_ = true;
        changed_.wait(lock, [&] { return stopping_ || ready_.size() <= kFramesAhead - kBatch; });
        decoderWaiting_ = false;
      }
      while (!spare_.empty() && blank.size() < kBatch) {
        blank.push_back(std::move(spare_.back()));
        spare_.pop_back();
      }
      wake = callerWaiting_;
      if (stopping_) return false;
    }
    if (wake || last) changed_.notify_all();
    return true;
  };
  try {
    for (;;) {
      bool ended = false;
      while (decoded.size() < kBatch) {
        av::FramePtr frame;
        if (blank.empty()) {
          frame = av::makeFrame();
        } else {
          frame = std::move(blank.back());
          blank.pop_back();
        }
        if (!decodeInto(frame.get())) {
          ended = true;
          break;
        }
        decoded.push_back(std::move(frame));
      }
      if (!handOver(ended, {}) || ended) return;
    }
  } catch (const PlatformError& error) {
    handOver(true, error.what());
  } catch (const std::bad_alloc&) {
    handOver(true, "Cannot decode audio of " + path_ + ": out of memory");
  }
}

AVFrame* AudioDecoding::next() {
  if (current_) {
    av_frame_unref(current_.get());
    used_.push_back(std::move(current_));
  }
  if (taken_.empty()) {
    std::unique_lock lock(mutex_);
    for (av::FramePtr& frame : used_) spare_.push_back(std::move(frame));
    used_.clear();
    if (ready_.empty() && !ended_) {
      callerWaiting_ = true;
      changed_.wait(lock, [&] { return !ready_.empty() || ended_; });
      callerWaiting_ = false;
    }
    if (ready_.empty()) {
      if (!failure_.empty()) throw PlatformError(failure_);
      return nullptr;
    }
    std::swap(taken_, ready_);
    const bool wake = decoderWaiting_;
    lock.unlock();
    if (wake) changed_.notify_all();
  }
  current_ = std::move(taken_.front());
  taken_.pop_front();
  return current_.get();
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
