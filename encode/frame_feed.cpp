#include "encode/frame_feed.h"

#include "channel/failure.h"
#include "encode/audio_mux.h"
#include "encode/waits.h"
#include "inspect/native_image.h"
#include "inspect/rgba.h"
#include "platform/error.h"
#include "platform/pictures/surface.h"
#include "platform/reading/asset.h"
#include "platform/stills/still.h"

namespace {

const std::string& orDefault(const std::string& text, const std::string& fallback) {
  return text.empty() ? fallback : text;
}

void waitUntilReady(EncodeState& state) {
  MovieWriter& writer = *state.writer;
  auto waitStart = encode_waits::Clock::now();
  while (!writer.isVideoReadyForMore()) {
    if (writer.status() != MovieWriter::Status::writing)
      fail(orDefault(writer.errorText(), "Video encoder stopped"));
    if (pumpAudio(state, state.endTime)) waitStart = encode_waits::Clock::now();
    if (encode_waits::hasStalled(waitStart)) fail("Native video encoder stalled");
    encode_waits::pause();
  }
}

// A rendered frame file, its pixel values taken as ITU-R 709 (grey pictures,
// which have no such form, are converted by the drawing instead).
Picture renderedFrame(const std::string& path) {
  std::optional<Picture> picture;
  try {
    picture = decodeStill(path);
  } catch (const PlatformError&) {
    fail("Cannot read rendered video frame");
  }
  if (std::optional<Picture> retagged = picture->withColorSpace(ColorSpace::named(ColorSpace::Kind::itur709)))
    return *retagged;
  return *picture;
}

// Draws picture over the whole frame into a pool buffer: stretched to the
// frame, over opaque black, or, for codecs that keep alpha, over a cleared
// buffer and with the alpha divided out again.
PooledPixels drawnFrame(EncodeState& state, const Picture& picture) {
  PooledPixels pixels = state.writer->videoBuffer();
  need(static_cast<bool>(pixels), "Video pixel allocation failed");
  const PixelLayout& layout = pixels.layout();
  std::optional<Surface> surface = Surface::over(pixels.data(), state.width, state.height, layout.bytesPerRow,
                                                 SurfaceLayout::bgraPremultiplied, ColorSpace::Kind::itur709);
  need(surface.has_value(), "Video bitmap allocation failed");
  const bool keepsAlpha = state.codec == VideoCodec::prores4444;
  // A reused buffer still holds an earlier frame; transparent parts of this
  // one must not show it. An opaque picture covers every pixel itself.
  if (picture.alpha() != AlphaMode::opaque) surface->fill(0, keepsAlpha ? 0 : 1);
  surface->draw(picture);
  if (keepsAlpha)
    for (int y = 0; y < layout.height; ++y)
      straightenAlpha(pixels.data() + y * layout.bytesPerRow, static_cast<std::size_t>(layout.width) * 4);
  return pixels;
}

// Source mode: whether seconds lies past the source's real media, the later
// of the end of its last frame and the end of the sound being muxed, both as
// read: its pictures have ended by then (the frame given was held past the
// last one), and so has the sound, if any. A legitimate movie whose sound
// outlasts its pictures has its last frame held to the sound's end. How long
// a container claims the movie lasts, which may have sized the request
// through a probe, does not count: a tiny file claiming hours would have
// hours of frames written.
bool isPastRealMedia(const EncodeState& state, double seconds) {
  if (!wasPastVideoEnd(*state.source)) return false;
  const AudioState& audio = state.audio;
  return !audio.input || (audio.ranOut && audio.soundEnd <= seconds);
}

// Appends frame index; false, with nothing appended, when a source's real
// media ended before the frame's time.
bool appendFrame(EncodeState& state, std::int64_t index) {
  const double seconds = static_cast<double>(index) / state.fps;
  MovieWriter& writer = *state.writer;
  // An encode takes each source frame once: none is kept for stepping back.
  Picture picture = state.source ? nativeImage(*state.source, seconds, false, FrameUse::once)
                                 : renderedFrame(state.framePaths[static_cast<std::size_t>(index)]);
  if (state.source && index > 0 && isPastRealMedia(state, seconds)) return false;
  // A picture that drawing would only copy goes to the encoder as it is:
  // the same colours, one conversion fewer.
  // Written at index frames of the track's clock, whose tick is one frame.
  bool appended = writer.takesAsIs(picture) ? writer.appendVideo(picture, index)
                                            : writer.appendVideo(drawnFrame(state, picture), index);
  if (!appended) fail(orDefault(writer.errorText(), "Video frame append failed"));
  return true;
}

} // namespace

void feedFrames(EncodeState& state) {
  for (std::int64_t i = 0; i < state.frameCount; ++i) {
    waitUntilReady(state);
    if (!appendFrame(state, i)) {
      // The movie ends where the source's media does; the reply counts the
      // frames written.
      state.frameCount = i;
      state.endTime = static_cast<double>(i) / state.fps;
      return;
    }
    pumpAudio(state, state.endTime);
  }
}
