#pragma once
// The fuzz targets' own folder for the files they write: made fresh under
// $TMPDIR (or /tmp) when a target starts, removed with everything in it when
// the target exits normally.

#include <filesystem>
#include <set>
#include <string>

class ScratchFolder {
public:
  explicit ScratchFolder(const std::string& prefix);
  ~ScratchFolder();
  ScratchFolder(const ScratchFolder&) = delete;
  ScratchFolder& operator=(const ScratchFolder&) = delete;

  const std::filesystem::path& path() const { return path_; }
  std::string operator/(const std::string& name) const { return (path_ / name).string(); }

  // Copies every regular file of folder in, under its own name; those files
  // are kept by sweep(). A folder that cannot be read adds nothing.
  void addKeptFiles(const std::string& folder);
  // Removes everything in the folder but the kept files.
  void sweep() const;

private:
  std::filesystem::path path_;
  std::set<std::string> kept_;
};

// Writes size bytes of data as the whole content of path; aborts on failure,
// which is the harness's fault, not the program's.
void writeWholeFile(const std::string& path, const unsigned char* data, std::size_t size);
