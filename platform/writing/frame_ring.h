#pragma once
// Frames for an encoder that may hold on to the ones it was sent (frame
// threads keep a reference until their turn comes): the first one free again
// is reused, so a run of frames allocates only as many as the encoder holds.
// Only platform/ sources include this.

#include <functional>
#include <utility>
#include <vector>

#include "platform/av_ptr.h"

class FrameRing {
public:
  // make returns a new frame with its buffers; it may throw.
  explicit FrameRing(std::function<av::FramePtr()> make) : make_(std::move(make)) {}

  AVFrame* writable() {
    for (av::FramePtr& frame : frames_)
      if (av_frame_is_writable(frame.get())) return frame.get();
    frames_.push_back(make_());
    return frames_.back().get();
  }

private:
  std::function<av::FramePtr()> make_;
  std::vector<av::FramePtr> frames_;
};
