#pragma once
// Decoding into a fresh frame on one core while the other has its pages
// made. Only platform/ sources include this.

#include <utility>

extern "C" {
#include <libavutil/frame.h>
}

namespace fresh_frame {
void run(const AVFrame* frame, void (*decode)(const void* context), const void* context);
} // namespace fresh_frame

// Runs decode() here while the helper thread of two_threads has the kernel
// fault in frame's memory, from its start, ahead of the rows decode writes.
// A decoder that fills a large frame from one stream (PNG's inflate,
// JPEG's entropy decoding) keeps one core busy; in a fresh process every
// page it first touches is zeroed by the kernel on that same core, a third
// of the time for a 24-megapixel picture. Small frames are decoded alone.
// An exception from decode is raised here once both are done.
template <typename Decode>
void decodeIntoFreshFrame(const AVFrame* frame, const Decode& decode) {
  fresh_frame::run(frame, [](const void* context) { (*static_cast<const Decode*>(context))(); }, &decode);
}
