/*
 * Runs one export on its own thread, with state that the exporter and that thread hold together.
 * make takes only the source's path, and exportAsynchronously starts the thread, which opens the
 * source, copies or transcodes it, records the outcome and then calls back. The mutex guards that
 * outcome and the hand-over between the thread's last step and the destructor, which joins or
 * detaches.
 */
#include "platform/writing/exporter.h"

#include <memory>
#include <mutex>
#include <optional>
#include <thread>

#include "platform/error.h"
#include "platform/files/input.h"
#include "platform/files/output_file.h"
#include "platform/process/background.h"
#include "platform/reading/asset.h"
#include "platform/writing/export_source.h"
#include "platform/writing/stream_copy.h"
#include "platform/writing/transcode.h"

struct MovieExporter::Shared {
  std::string sourcePath;
  mutable std::mutex mutex;
  Status status = Status::waiting;
  std::string errorText;
  std::thread thread;
  // Set after the callback has returned, so it comes later than a completed or failed status; the
  // destructor goes by this, not by status.
  bool done = false;
  std::optional<BackgroundWork> detached; // held while the export runs on without an owner

  void end(Status outcome, std::string text) {
    std::lock_guard lock(mutex);
    status = outcome;
    errorText = std::move(text);
  }
};

namespace {

void runExport(const std::shared_ptr<MovieExporter::Shared>& s, const std::string& outputPath) {
  try {
    // One opening of the source decides how to export it and sets it up.
    auto source = std::make_unique<InputFile>(s->sourcePath);
    const SourceLayout layout = exportLayoutOf(source->format(), s->sourcePath);
    if (isAlreadyProResWithPcm(source->format(), layout)) {
      copyStreams(*source, layout, outputPath);
    } else {
      transcodeSource(std::move(source), layout, outputPath);
    }
    s->end(MovieExporter::Status::completed, {});
  } catch (const OutputExistsError&) {
    s->end(MovieExporter::Status::failed, "Cannot create " + outputPath + ": File exists");
  } catch (const PlatformError& error) {
    s->end(MovieExporter::Status::failed, error.what());
  } catch (const std::bad_alloc&) {
    s->end(MovieExporter::Status::failed, "Cannot export " + s->sourcePath + ": out of memory");
  } catch (const std::exception& error) {
    // Nothing may leave the export's thread: that would end the process.
    s->end(MovieExporter::Status::failed, "Cannot export " + s->sourcePath + ": " + error.what());
  }
}

} // namespace

std::unique_ptr<MovieExporter> MovieExporter::make(const MovieAsset& asset) {
  if (asset.videoTracks().empty()) return nullptr;
  auto shared = std::make_shared<Shared>();
  shared->sourcePath = asset.path();
  return std::unique_ptr<MovieExporter>(new MovieExporter(std::move(shared)));
}

MovieExporter::~MovieExporter() {
  Shared& s = *shared_;
  std::unique_lock lock(s.mutex);
  if (!s.thread.joinable()) return;
  // Still false while the callback runs, so an exporter dropped from inside its own callback is
  // detached; joining there would make the thread wait for itself.
  if (!s.done) {
    s.detached.emplace();
    lock.unlock();
    s.thread.detach();
    return;
  }
  lock.unlock();
  s.thread.join();
}

std::vector<std::string> MovieExporter::supportedFileTypes() const { return {kQuickTimeMovieType}; }

void MovieExporter::exportAsynchronously(const std::string& outputPath, std::function<void()> done) {
  std::lock_guard lock(shared_->mutex);
  // A second call returns here without its callback being run, since status never goes back to
  // waiting.
  if (shared_->status != Status::waiting) return;
  shared_->status = Status::exporting;
  // The captured pointer keeps the shared state alive after the exporter is gone. The lock held
  // here makes the thread's outcome wait until its handle is stored.
  shared_->thread = std::thread([s = shared_, outputPath, done = std::move(done)] {
    runExport(s, outputPath);
    if (done) done();
    std::lock_guard ended(s->mutex);
    s->done = true;
    s->detached.reset();
  });
}

MovieExporter::Status MovieExporter::status() const {
  std::lock_guard lock(shared_->mutex);
  return shared_->status;
}

std::string MovieExporter::errorText() const {
  std::lock_guard lock(shared_->mutex);
  return shared_->errorText;
}
