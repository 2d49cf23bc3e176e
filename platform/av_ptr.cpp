/*
 * Allocates FFmpeg frames and packets straight into owning pointers; a null from FFmpeg becomes a
 * PlatformError with the text for ENOMEM.
 */
#include "platform/av_ptr.h"

#include "platform/error.h"

namespace av {

FramePtr makeFrame() {
  FramePtr frame(av_frame_alloc());
  if (!frame) throwAverror("Cannot allocate a frame", AVERROR(ENOMEM));
  return frame;
}

PacketPtr makePacket() {
  PacketPtr packet(av_packet_alloc());
  if (!packet) throwAverror("Cannot allocate a packet", AVERROR(ENOMEM));
  return packet;
}

} // namespace av
