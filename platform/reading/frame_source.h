#pragma once
// Exact-time frames of a movie's first video track.
//
// The frame shown at time t is the last frame whose presentation time, counted
// from the track's first frame, is at or before t; past the end it is the last
// frame. A source keeps its file, its decoder and the frame it showed last, so
// asking again for the same frame decodes nothing, a later time decodes
// forward, and only a jump backward, or ahead past a key frame, seeks.
// Frames come rotated and mirrored as the track's display matrix says, with
// its sample aspect ratio applied: the size a movie probe reports.
//
// Read in order (a frame reached by decoding forward, without a seek), the
// source decodes the next frames on a thread of its own while the caller
// converts and sends the one it has, so that frames read one after another
// cost the decoding and the sending side by side rather than one after the
// other. At most two frames are held ahead: the next one, and the one after
// it that shows where the next one ends. A seek drops them, and so does
// dropping the source.
//
// The frames a source shows, and those it decodes ahead of them, go on its
// shelf of the frame cache (platform/reading/frame_cache.h) from the first
// request on, and it answers from there what the shelf holds: the first step
// back after playing finds its frame kept, as later ones do. Once asked for
// a frame a little before the one it showed last (a step back, a scrub), a
// source is being edited: a step back that must decode decodes the frames
// before its target in full, none skipped, as many as the cache has room
// for, and keeps them, so that the next steps back find theirs kept (with
// key frames close together, it starts a few frames before the target for
// the same reason). The frames a jump decodes on its way to its target are
// not kept, and a caller that takes each frame once (an encode's source)
// has none kept.
//
// The decoder's threads are chosen for the decoding at hand
// (platform/reading/decoder_threads.h): the first frame and a jump to a key
// frame on threads that share one picture, a run of frames on frame threads.

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <thread>

#include "platform/pictures/picture.h"

class MovieAsset;

// What a caller does with the frames it asks for.
enum class FrameUse {
  // Shows them, and may step back through them: they are kept.
  shown,
  // Takes each once, in order (an encode): none is kept for it.
  once,
};

class FrameSource {
public:
  // Opens nothing yet: the file is opened by the first frameAt, and again by
  // each later one for as long as opening fails. A movie already opened on
  // path (by a probe, with the track facts the headers state where complete)
  // is taken over by the first frameAt, when its file is still the one path
  // names.
  explicit FrameSource(std::string path);
  FrameSource(std::string path, std::unique_ptr<MovieAsset> opened);
  // The same over a movie's bytes held in memory (borrowed: they must
  // outlive the source), named name in messages. For the fuzz targets, which
  // read no files; the helper itself opens paths.
  FrameSource(std::string name, std::span<const std::uint8_t> bytes);
  // The same, taking over opened, a movie opened on those bytes.
  FrameSource(std::string name, std::span<const std::uint8_t> bytes, std::unique_ptr<MovieAsset> opened);
  ~FrameSource();
  FrameSource(const FrameSource&) = delete;
  FrameSource& operator=(const FrameSource&) = delete;

  // The frame shown at seconds (0 or more; +infinity reads as past the end).
  // The file is opened again when its path no longer names the file opened
  // before, unchanged. Throws PlatformError: the file's own opening error
  // ("Cannot open <path>: <reason>"), a missing video track, a picture size
  // beyond kMaxPicturePixels, or a track with no decodable frame.
  Picture frameAt(double seconds, FrameUse use = FrameUse::shown);
  // Whether the time the last frameAt asked for lay at or past the end of the
  // track's last frame (its time plus its duration): the frame it gave was
  // held past the end of the movie's pictures. Known once decoding has reached
  // the last frame, which asking past it does; false before.
  bool wasPastEnd() const { return pastEnd_; }

  // The next frame in presentation order (the first one on the first call),
  // with its presentation time in the stream's own clock (ticks of
  // timeBaseNum / timeBaseDen seconds, as stored, not counted from the first
  // frame); none after the last. For reading a track through once, in place
  // of frameAt. Throws as frameAt does.
  struct TimedPicture {
    Picture picture;
    std::int64_t pts;
    int timeBaseNum, timeBaseDen;
    // How long the frame lasts as stored (its packet's duration); 0 when the
    // file does not say.
    std::int64_t duration = 0;
  };
  std::optional<TimedPicture> nextFrame();

  // Lets the decoder go, and what it holds (its threads' state, reference
  // pictures), for a source left idle; the movie stays open and its kept
  // frames kept. The next frame that is not kept is decoded from a seek.
  void releaseDecoder();

  // Starts decoding ahead of the frame the last frameAt returned, when that
  // frameAt opened the movie: its caller sends that first frame before the
  // decoding ahead takes the cores. Nothing otherwise.
  void decodeAheadAfterReply();

  // The movie the source has open, or has been handed and not yet taken
  // over, when its file is still the one the path names; null otherwise. Its
  // track facts are fixed once it is open, so reading them never waits for
  // the frames being decoded ahead.
  const MovieAsset* openedMovie() const;

  struct Counters {
    std::int64_t opens = 0;
    std::int64_t seeks = 0;
    std::int64_t framesDecoded = 0;
    // frameAt calls answered from the frame cache.
    std::int64_t framesKept = 0;
  };
  // What the source has done so far; for tests and measurements.
  Counters counters() const;

  // Something made from the frame the last frameAt returned (its RGBA
  // drawing), held on the source's shelf within the frame cache's budget,
  // and dropped with the shelf.
  void keepForShown(std::shared_ptr<const void> made, std::size_t bytes);
  // What keepForShown held, when it was made from the very frame the last
  // frameAt returned, and as that frame is shown now; null otherwise, and
  // then what was held is let go (FrameShelf::drawingOf).
  std::shared_ptr<const void> keptForShown();

private:
  struct Track;
  std::string path_;
  std::optional<std::span<const std::uint8_t>> bytes_; // when the movie is in memory
  std::unique_ptr<MovieAsset> handedOver_;             // not yet taken over
  bool handedFirst_ = false;
  bool pastEnd_ = false; // the caller's alone, as frameAt left it

  // The track and its counters are the caller's, and the thread's while it
  // decodes ahead: it holds the mutex meanwhile. What the caller was shown
  // last, and the drawing kept for it, are the caller's alone: the thread
  // never touches them, so the caller draws while the thread decodes.
  mutable std::mutex mutex_;
  std::unique_ptr<Track> track_;
  Counters counters_;
  std::condition_variable wake_;
  mutable std::condition_variable aheadDone_;
  bool aheadWanted_ = false, stopping_ = false;
  // Set while the caller waits for the mutex: the thread then stops decoding
  // ahead after the frame in hand, for a request that may want none of them
  // (a jump) and would otherwise wait for them all.
  std::atomic<bool> callerWaiting_{false};
  bool aheadAfterReply_ = false; // the caller's: see decodeAheadAfterReply
  std::thread aheadThread_;

  Track& openedTrack(double firstSeconds);
  void decodeAheadLater();
  void decodeAhead();
};
