#include "platform/reading/frame_source.h"

#include <algorithm>

#include "platform/reading/asset.h"
#include "platform/reading/frame_track.h"

FrameSource::FrameSource(std::string path) : path_(std::move(path)) {}

FrameSource::FrameSource(std::string path, std::unique_ptr<MovieAsset> opened)
    : path_(std::move(path)), handedOver_(std::move(opened)) {}

FrameSource::FrameSource(std::string name, std::span<const std::uint8_t> bytes)
    : path_(std::move(name)), bytes_(bytes) {}

FrameSource::FrameSource(std::string name, std::span<const std::uint8_t> bytes, std::unique_ptr<MovieAsset> opened)
    : path_(std::move(name)), bytes_(bytes), handedOver_(std::move(opened)) {}

FrameSource::~FrameSource() {
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  wake_.notify_one();
  if (aheadThread_.joinable()) aheadThread_.join();
}

FrameSource::Counters FrameSource::counters() const {
  std::unique_lock lock(mutex_);
  // A frame asked for ahead and not yet decoded is counted first, so that
  // the figures do not depend on when the thread got to it.
  aheadDone_.wait(lock, [&] { return !aheadWanted_; });
  return counters_;
}

// Asks the thread for the frames after the current one; the caller holds
// the mutex, which the thread waits for.
void FrameSource::decodeAheadLater() {
  aheadWanted_ = true;
  if (!aheadThread_.joinable()) aheadThread_ = std::thread([this] { decodeAhead(); });
  wake_.notify_one();
}

void FrameSource::decodeAhead() {
  std::unique_lock lock(mutex_);
  for (;;) {
    wake_.wait(lock, [&] { return stopping_ || aheadWanted_; });
    if (stopping_) return;
    if (track_) {
      try {
        track_->decodeAhead(callerWaiting_);
      } catch (const std::exception&) {
        // Nothing more is held ahead; the caller decodes the frame itself
        // when it asks for it, and meets the failure then.
      }
    }
    aheadWanted_ = false;
    aheadDone_.notify_all();
  }
}

FrameSource::Track& FrameSource::openedTrack(double firstSeconds) {
  if (!track_) {
    ++counters_.opens;
    auto opened = std::make_unique<Track>(path_, bytes_, counters_);
    opened->open(std::move(handedOver_), firstSeconds);
    track_ = std::move(opened);
  }
  return *track_;
}

const MovieAsset* FrameSource::openedMovie() const {
  if (track_) return track_->asset->isCurrent() ? track_->asset.get() : nullptr;
  return handedOver_ && handedOver_->isCurrent() ? handedOver_.get() : nullptr;
}

std::optional<FrameSource::TimedPicture> FrameSource::nextFrame() {
  std::lock_guard lock(mutex_);
  Track& track = openedTrack(0);
  if (handedFirst_) {
    Track::Decoded next = track.decodeNext();
    if (!next.frame) return std::nullopt;
    track.current = std::move(next.frame);
    track.currentPts = next.pts;
  }
  handedFirst_ = true;
  const AVRational base = track.stream->time_base;
  const std::int64_t duration = std::max<std::int64_t>(0, track.current->pkt_duration);
  return TimedPicture{track.show(track.current, track.currentPts), track.currentPts, base.num, base.den, duration};
}

Picture FrameSource::frameAt(double seconds, FrameUse use) {
  callerWaiting_.store(true, std::memory_order_relaxed);
  std::lock_guard lock(mutex_); // waits for the frame being decoded ahead
  callerWaiting_.store(false, std::memory_order_relaxed);
  // A source kept between requests answers only for the file its path names
  // now: one replaced, rewritten, truncated or removed since is dropped and
  // the path opened afresh, so its frames, or its error, are the new ones.
  if (track_ && !track_->asset->isCurrent()) track_.reset();
  const std::int64_t opensBefore = counters_.opens;
  Track& track = openedTrack(seconds);
  const std::int64_t target = track.targetFor(seconds);
  aheadAfterReply_ = false;
  track.keepsShown = use == FrameUse::shown;

  if (std::optional<FrameShelf::Found> kept = track.shelf.find(target)) {
    ++counters_.framesKept;
    // Played on into frames already decoded ahead: the decoder's place
    // follows, and the thread decodes on, unless what comes next is kept
    // already.
    if (track.currentPts <= kept->pts && !track.queued.empty() && track.queued.front().pts <= target) {
      track.takeQueuedUpTo(target);
      if (kept->untilPts != kEndOfTime && !track.shelf.find(kept->untilPts)) decodeAheadLater();
    }
    pastEnd_ = kept->untilPts == kEndOfTime && track.isPastEndOf(kept->frame.get(), kept->pts, target);
    return track.show(kept->frame, kept->pts);
  }

  // A track opened without decoding stands at the start of the file, with no
  // decoder yet: it seeks only when a key frame lies between its first
  // packet and the target.
  const bool fresh = !track.decoder && !track.decoderReleased;
  const bool behind = track.decoderReleased || (!fresh && (!track.current || track.currentPts > target));
  const bool ahead =
      fresh || (!behind && (!track.queued.empty() ? track.queued.front().pts <= target : !track.decoderEnded));
  const bool seeks = behind || (ahead && track.isWorthSeekingAhead(target));
  const bool near = track.isNear(target);
  if (near && target < track.shownPts) track.edited = true;
  struct Request {
    Track& track;
    ~Request() {
      track.seeking = kNoTime;
      // Frames decoded ahead of an edited source are kept as they come;
      // otherwise those from the one shown on, unless the caller takes
      // each frame once.
      track.keepFrom = !track.keepsShown ? kEndOfTime : track.edited ? kNoTime : track.shownPts;
    }
  } request{track};
  track.seeking = target;
  // Stepping or scrubbing in an edited source, the frames just before the
  // target are asked for next: as many as the cache has room for are
  // decoded in full and kept. Frames further back, and those a jump decodes
  // on its way, are decoded only as far as the target needs them, and not
  // kept: holding them costs fresh memory for what is seldom asked again.
  // The target and what follows it are kept for a caller that shows them,
  // and playing on, the frame shown before it too (its next frame, which
  // tells where it ends, may come out only now).
  track.keepFrom = !track.keepsShown                  ? kEndOfTime
                   : track.edited && near          ? saturatingAdd(target, -track.keptSpan())
                   : near && target > track.shownPts ? track.shownPts
                                                   : target;
  const std::int64_t seeksBefore = counters_.seeks;
  if (seeks) track.seekBefore(behind && near && track.edited ? track.stepBackSeekTime(target) : target);
  else if (fresh) track.useDecoderFor(target);
  track.advanceTo(target);
  pastEnd_ = track.isPastLastFrame(target);
  Picture picture = track.show(track.current, track.currentPts);
  // Read in order: the next frame is likely asked for next. The first frame
  // of a movie just opened is sent first, on cores the decoding ahead would
  // otherwise share.
  if (counters_.seeks == seeksBefore && track.queued.size() < kFramesAhead && !track.decoderEnded) {
    if (counters_.opens == opensBefore) decodeAheadLater();
    else aheadAfterReply_ = true;
  }
  return picture;
}

void FrameSource::releaseDecoder() {
  std::lock_guard lock(mutex_); // waits for frames being decoded ahead
  aheadAfterReply_ = false;
  if (track_) track_->releaseDecoder();
}

void FrameSource::decodeAheadAfterReply() {
  std::lock_guard lock(mutex_);
  if (!aheadAfterReply_) return;
  aheadAfterReply_ = false;
  decodeAheadLater();
}

// Neither takes the mutex: the thread may be decoding ahead meanwhile, while
// the caller draws the frame just shown.
void FrameSource::keepForShown(std::shared_ptr<const void> made, std::size_t bytes) {
  if (!track_ || track_->shownPts == kNoTime) return;
  track_->shelf.keepDrawing(track_->shownPts, std::move(made), bytes);
  track_->drawnHdr = track_->hdr;
}

std::shared_ptr<const void> FrameSource::keptForShown() {
  if (!track_) return nullptr;
  // A frame shown in another light (HDR levels carried over from another
  // frame) is drawn anew, as is every frame when nothing was shown yet.
  const bool sameLight = track_->drawnHdr == track_->hdr;
  return track_->shelf.drawingOf(sameLight ? track_->shownPts : kNoTime);
}
