#pragma once
// A new movie file, written by a thread of its own.
//
// Set-up happens on the caller's thread and touches nothing on disk: the
// container, one video input and any number of audio inputs. startWriting
// creates the file exclusively (O_CREAT | O_EXCL: nothing that is at the path,
// or appears there after a caller's check, is replaced) and writes its header.
// From then on appends are queued and the writer thread converts, encodes and
// muxes them, so that encoding one frame overlaps obtaining and drawing the
// next. An input is ready for more when its queue has room; audio is also held
// back while it runs more than a second ahead of the video, which keeps the
// file interleaved and memory flat. Each queue holds at most a few entries.
//
// Times: video frames at presentation times in the video time base (1/60000 s
// unless the settings say otherwise), strictly increasing; audio as
// interleaved 16-bit samples whose first sample sits at a time counted in
// samples. An audio track begins at its first sample's time; a gap between
// appends is filled with silence, an overlap is dropped. endSession fixes
// where the movie ends: the last frame lasts until then, unless the video's
// own end was given, and audio is cut there to the sample (AAC ends with its
// last frame, and its encoder delay is hidden by the file's edit list).
// Without a session end each audio track ends where its sound ends.
//
// finishWriting hands the end of the file to the thread, which then calls the
// callback once, from that thread. A failure anywhere puts the writer in the
// failed state with one line naming what failed and FFmpeg's own words; the
// file stays as written so far. Dropping a writer that was not asked to
// finish stops and joins its thread; one that was asked finishes on its own.

#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>

#include "platform/pictures/picture.h"
#include "platform/pictures/pixel_pool.h"
#include "platform/writing/encoder_settings.h"

enum class MovieContainer { quickTime, mpeg4 };

// How the video track is shown, beyond its pixels; for copies of movies.
struct VideoTrackLook {
  // QuickTime display matrix (a b u / c d v / x y w, 16.16 and 2.30 fixed
  // point), or none for the identity.
  std::optional<std::array<std::int32_t, 9>> displayMatrix;
};

class MovieWriter {
public:
  enum class Status { idle, writing, completed, failed };

  MovieWriter(std::string path, MovieContainer container);
  ~MovieWriter();
  MovieWriter(const MovieWriter&) = delete;
  MovieWriter& operator=(const MovieWriter&) = delete;

  const std::string& path() const;

  // Whether the encoder takes these settings, found by opening it with them.
  bool canApply(const VideoSettings& settings);
  // The video input, before writing starts. false when the settings cannot
  // be applied or there is one already.
  bool addVideoInput(const VideoSettings& settings, const VideoTrackLook& look = {});
  // An audio input, before writing starts: its number, or none when refused.
  std::optional<int> addAudioInput(const AudioSettings& settings);

  // Before writing starts: no session end will be given, and each track
  // ends where its own samples end, so sound is never held back for a cut.
  void letTracksEndOnTheirOwn();

  // Creates the file and writes its header. false when that fails: the
  // writer has then failed (errorText says why) or, when something already
  // was at the path, outputExisted() is true.
  bool startWriting();
  bool outputExisted() const;

  // Video input. A buffer of the frame size from the input's pool, to draw
  // into and append; empty when none is free.
  bool isVideoReadyForMore() const;
  PooledPixels videoBuffer();
  // A BGRA buffer (straight alpha for codecs that keep it), or a decoded
  // picture as it is (its own pixel format and colour matrix, scaled to the
  // frame size; not turned). false when the writer is not writing or the time
  // does not follow the previous one.
  bool appendVideo(PooledPixels pixels, std::int64_t time);
  bool appendVideo(const Picture& picture, std::int64_t time);
  // Whether picture can be appended as it is, with the colours that drawing
  // it into an ITU-R 709 buffer would give: opaque and unturned, and either
  // R'G'B' declared in ITU-R 709, or a video frame's YCbCr with the video
  // input's own matrix and range; never HDR, which drawing tone-maps.
  bool takesAsIs(const Picture& picture) const;
  // No more frames; endTime, when given (after the last frame's time), is
  // where the last frame ends.
  void markVideoFinished(std::optional<std::int64_t> endTime = std::nullopt);

  // Audio input number input.
  bool isAudioReadyForMore(int input) const;
  bool appendAudio(int input, std::span<const std::uint8_t> samples, std::int64_t sampleTime);
  void markAudioFinished(int input);

  // Where the movie ends, in the video time base.
  void endSession(std::int64_t time);
  // Finishes the file on the writer thread; done runs there when the writer
  // has completed or failed.
  void finishWriting(std::function<void()> done);

  Status status() const;
  std::string errorText() const;

  struct Shared; // the state the writer thread shares with the caller

private:
  std::shared_ptr<Shared> shared_;
};
