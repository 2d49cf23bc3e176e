#pragma once
// Exporting a whole movie as a QuickTime file with ProRes 422 video and
// linear PCM sound, the form that grading applications import, on a thread of
// its own.
//
// The first video track becomes ProRes 422 ('apcn', 4:2:2 10-bit) with every
// frame at its own presentation time, so a variable frame rate stays variable
// and nothing is dropped or repeated; its colour description, sample aspect
// ratio and display matrix are kept (a rotated movie stays rotated by its
// matrix; the pictures are not turned). Every audio track becomes a 16-bit
// PCM track at its own rate and channel count, over the same stretch of time
// it has in the source. Times keep their place relative to the file's start.
// A source that already holds ProRes 422 video and PCM sound (or none) is
// copied stream by stream instead.
//
// The output is created exclusively when the export starts. The export ends
// completed or failed with one line of text, and then calls back once, from
// its own thread. Dropping an exporter whose export still runs leaves the
// export running to its end; the file it writes stays.

#include <functional>
#include <memory>
#include <string>
#include <vector>

class MovieAsset;

// The one file type the exporter writes.
inline constexpr const char* kQuickTimeMovieType = "com.apple.quicktime-movie";

class MovieExporter {
public:
  enum class Status { waiting, exporting, completed, failed };

  // An exporter for the asset's movie; none when it has no video track.
  static std::unique_ptr<MovieExporter> make(const MovieAsset& asset);
  ~MovieExporter();
  MovieExporter(const MovieExporter&) = delete;
  MovieExporter& operator=(const MovieExporter&) = delete;

  std::vector<std::string> supportedFileTypes() const;

  // Starts writing outputPath on the exporter's thread; done runs there once
  // the export has completed or failed. Only once.
  void exportAsynchronously(const std::string& outputPath, std::function<void()> done);

  Status status() const;
  // Why the export failed; empty otherwise.
  std::string errorText() const;

  struct Shared;

private:
  explicit MovieExporter(std::shared_ptr<Shared> shared) : shared_(std::move(shared)) {}
  std::shared_ptr<Shared> shared_;
};
