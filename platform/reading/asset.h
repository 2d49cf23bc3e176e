#pragma once
// Movie and sound assets: a file opened for reading, its video and audio
// tracks in file order, and their properties. Opening never fails: a file
// that cannot be opened, or is not media, simply shows no tracks.

#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "platform/av_ptr.h"

class InputFile;
struct AVPacket;

// A time as a count of ticks at a timescale, with the special states the
// callers distinguish.
struct MediaTime {
  enum class State { valid, invalid, positiveInfinity, negativeInfinity };
  std::int64_t value = 0;
  std::int32_t timescale = 0;
  State state = State::invalid;
};

inline constexpr std::int32_t kPreferredTimescale = 60000;

// seconds at the preferred timescale, rounded to the nearest tick; NaN gives
// an invalid time, ±infinity (or a value beyond the tick range) an infinite one.
MediaTime mediaTimeFromSeconds(double seconds, std::int32_t timescale = kPreferredTimescale);
// NaN for an invalid time, ±infinity for an infinite one.
double secondsOf(const MediaTime& time);

struct AffineTransform {
  double a = 1, b = 0, c = 0, d = 1, tx = 0, ty = 0;
  bool isIdentity() const { return a == 1 && b == 0 && c == 0 && d == 1 && tx == 0 && ty == 0; }
};

struct SizeD {
  double width = 0, height = 0;
};

// The size as a vector through the transform, without translation:
// width' = a·w + c·h, height' = b·w + d·h.
SizeD applyTransform(SizeD size, const AffineTransform& transform);

struct VideoTrack {
  int streamIndex = -1;
  // Coded size with a non-square sample aspect ratio applied to the width.
  SizeD naturalSize;
  // From the stream's display matrix; identity when there is none.
  AffineTransform preferredTransform;
  // Average frame rate, else the base rate, else 0, as a 32-bit float.
  float nominalFrameRate = 0;
  // Codec codes, most significant byte first ('avc1' is 0x61766331); empty
  // when FFmpeg does not know the codec.
  std::vector<std::uint32_t> formatSubtypes;
  // The track's own duration; invalid when the container gives none.
  MediaTime timeRangeDuration;
  // Whether its pictures can be decoded and drawn: at least one pixel each
  // way and at most kMaxPicturePixels, both as stored and as shown (the
  // transformed natural size, truncated), and stretched at most
  // kMaxPictureStretch times along a side between the two. A hostile pixel
  // aspect ratio or display matrix can blow a small picture up into a huge
  // one, and a stream can claim pictures that are not there (a container
  // that states no size then reports 0 × 0). Probing and reading frames
  // refuse a track without it alike.
  bool hasSupportedPictureSize = false;
};

struct AudioTrack {
  int streamIndex = -1;
};

// How an asset learns the facts of its tracks.
enum class TrackFacts {
  // From the container and from decoding a few frames of each track.
  decoded,
  // From the container alone where its headers state every fact of the first
  // video track that a probe reports and that decoding it needs (a
  // QuickTime, MPEG-4, Matroska or WebM file whose H.264, HEVC, ProRes, VP9
  // or AV1 track states its size, rate and duration; the size and pixel
  // shape are checked against the codec's own headers: the parameter sets,
  // the sequence header, or the first frame's header), so nothing is
  // decoded; else decoded. The first video track's facts are the same
  // either way; other tracks may know less.
  statedWhereComplete,
};

class MovieAsset {
public:
  explicit MovieAsset(const std::string& path, TrackFacts facts = TrackFacts::decoded);
  // The same over a file's bytes held in memory (borrowed: they must outlive
  // the asset and whatever takes its file over), named name in messages. For
  // the fuzz targets, which read no files; the helper itself opens paths.
  MovieAsset(const std::string& name, std::span<const std::uint8_t> bytes, TrackFacts facts = TrackFacts::decoded);
  ~MovieAsset();
  MovieAsset(MovieAsset&&) noexcept;
  MovieAsset& operator=(MovieAsset&&) noexcept;

  const std::string& path() const { return path_; }
  // Video streams other than attached pictures (cover art), in file order.
  // The facts are those learnt on opening: reading the file on does not
  // change them.
  const std::vector<VideoTrack>& videoTracks() const { return videoTracks_; }
  const std::vector<AudioTrack>& audioTracks() const { return audioTracks_; }
  // The container's duration; invalid when it gives none.
  MediaTime duration() const { return duration_; }
  // Whether the path still names the file opened, unchanged since; always
  // for bytes in memory, never for a file that could not be opened.
  bool isCurrent() const;

  // Whether frames were decoded to learn the tracks' facts; for tests and
  // measurements.
  bool decodedForFacts() const { return decodedForFacts_; }

  // The open file, or null when it could not be opened. For platform/ code.
  InputFile* input() const { return input_.get(); }

  // The file's next packet, of any stream, as av_read_frame gives it (0, or
  // a negative error at the end). Packets read while learning the facts, or
  // looked at with peekPacket, come first: code that reads the file through
  // the asset reads each packet once. For platform/ code.
  int readPacket(AVPacket* packet);
  // The packet index places ahead of the next one readPacket gives (0 is
  // that one), read from the file and held until then; null at the end of
  // the file or past a read error.
  const AVPacket* peekPacket(std::size_t index);
  // The first packet of the stream streamIndex among the next within
  // packets (looked at as peekPacket does); null when none of them is.
  const AVPacket* peekStreamPacket(int streamIndex, std::size_t within);
  // Drops the packets held ahead, after a seek has moved the reading.
  void forgetPeekedPackets();
  // Hands the open file over, for code that reads it on its own (the facts
  // stay; packets held ahead are dropped). For platform/ code.
  std::unique_ptr<InputFile> releaseInput();

private:
  void open();
  void learnFacts(TrackFacts facts);
  bool statesTrackFacts();

  std::string path_;
  std::optional<std::span<const std::uint8_t>> bytes_; // when the file is in memory
  std::unique_ptr<InputFile> input_;
  bool decodedForFacts_ = false;
  std::vector<VideoTrack> videoTracks_;
  std::vector<AudioTrack> audioTracks_;
  MediaTime duration_;
  std::deque<av::PacketPtr> ahead_;
  bool endOfFile_ = false;
};

// The code of a video codec: the container's tag when it is four printable
// characters, else the usual code of the codec. For platform/ code.
std::uint32_t codecSubtype(int codecId, std::uint32_t containerTag, int profile);
