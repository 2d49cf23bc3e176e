/*
 * Backs a scratch folder whose set of kept names, filled as files are copied in, decides what a
 * sweep spares; failing to create the folder or write an input aborts, while failed removals are
 * ignored.
 */
#include "scratch.h"

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <vector>

namespace fs = std::filesystem;

ScratchFolder::ScratchFolder(const std::string& prefix) {
  const char* tmp = std::getenv("TMPDIR");
  // An empty TMPDIR counts as unset; otherwise the pattern would start at the root folder.
  std::string pattern = std::string(tmp && *tmp ? tmp : "/tmp") + "/" + prefix + "-XXXXXX";
  // mkdtemp overwrites the six X's in place, so it needs a writable, null-terminated buffer, which
  // then holds the real name.
  std::vector<char> name(pattern.begin(), pattern.end());
  name.push_back('\0');
  if (!::mkdtemp(name.data())) {
    std::perror("mkdtemp");
    std::abort();
  }
  path_ = name.data();
}

ScratchFolder::~ScratchFolder() {
  std::error_code ignored;
  fs::remove_all(path_, ignored);
}

void ScratchFolder::addKeptFiles(const std::string& folder) {
  std::error_code error;
  for (const fs::directory_entry& entry : fs::directory_iterator(folder, error)) {
    if (!entry.is_regular_file()) continue;
    std::string name = entry.path().filename().string();
    fs::copy_file(entry.path(), path_ / name, fs::copy_options::overwrite_existing, error);
    // Only a completed copy is kept, so sweep() removes what a failed one left.
    if (!error) kept_.insert(name);
  }
}

void ScratchFolder::sweep() const {
  std::error_code error;
  for (const fs::directory_entry& entry : fs::directory_iterator(path_, error)) {
    if (kept_.count(entry.path().filename().string())) continue;
    std::error_code ignored;
    fs::remove_all(entry.path(), ignored);
  }
}

void writeWholeFile(const std::string& path, const unsigned char* data, std::size_t size) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
  // Closing flushes buffered bytes, so a late write error shows in the check below.
  out.close();
  if (!out) {
    std::fprintf(stderr, "cannot write the fuzz input to %s\n", path.c_str());
    std::abort();
  }
}
