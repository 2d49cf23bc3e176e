#pragma once
// The decoder of one audio track, run ahead on a thread of its own: it reads
// and decodes the next few frames while the caller converts and writes the
// ones before them, so that on two cores decoding and resampling overlap.
// Frames come out in order, then the end of the track, or the failure where
// it happened. Only platform/ sources include this.

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

extern "C" {
#include <libavformat/avformat.h>
}

#include "platform/av_ptr.h"

class InputFile;

class AudioDecoding {
public:
  // Opens the decoder of stream, one of input's streams; throws PlatformError
  // ("Cannot decode audio of <path>: <reason>"). From start on, input is read
  // by the decoding thread alone.
  AudioDecoding(InputFile& input, AVStream* stream, std::string path);
  // Stops the thread, which may be waiting for room or reading, and joins it.
  ~AudioDecoding();
  AudioDecoding(const AudioDecoding&) = delete;
  AudioDecoding& operator=(const AudioDecoding&) = delete;

  void start();

  // The next decoded frame, valid until the next call (the one before it is
  // taken back for reuse); null at the end of the track. Throws the failure
  // that ended decoding (PlatformError), after the frames decoded before it.
  // A packet or frame the decoder rejects as invalid data is lost, as
  // players lose it, and decoding goes on with the next one.
  AVFrame* next();

  // Once next has returned null: whether the track had any packet, and how
  // many samples (per channel) were decoded.
  bool hadPackets() const { return hadPackets_; }
  std::int64_t samplesDecoded() const { return samplesDecoded_; }

private:
  void run();
  bool decodeInto(AVFrame* frame);
  void feed();
  [[noreturn]] void fail(const std::string& what, int code) const;

  InputFile& input_;
  AVStream* stream_;
  std::string path_;
  av::CodecContextPtr decoder_;
  av::PacketPtr packet_;

  // The decoding thread's own.
  bool drained_ = false;
  bool hadPackets_ = false;
  std::int64_t samplesDecoded_ = 0;

  // Shared, under mutex_.
  std::mutex mutex_;
  std::condition_variable changed_;
  std::deque<av::FramePtr> ready_;
  std::vector<av::FramePtr> spare_;
  bool ended_ = false;
  bool stopping_ = false;
  bool callerWaiting_ = false, decoderWaiting_ = false;
  std::string failure_;

  // The caller's own: frames taken from ready_ in one go, the frame handed
  // out by next, and frames done with, given back in one go.
  std::deque<av::FramePtr> taken_;
  av::FramePtr current_;
  std::vector<av::FramePtr> used_;
  std::thread thread_;
};
