#include "support/fixtures.h"

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <vector>
#include <sys/wait.h>
#include <unistd.h>

namespace fs = std::filesystem;

std::string fixtureDir() {
  std::string dir = std::string(QNM_BUILD_DIR) + "/fixtures";
  fs::create_directories(dir);
  return dir;
}

std::string shellQuote(const std::string& text) {
  std::string quoted = "'";
  for (char c : text) {
    if (c == '\'') quoted += "'\\''";
    else quoted += c;
  }
  return quoted + "'";
}

std::string runCommand(const std::string& commandLine, int* exitStatus) {
  std::string output;
  FILE* pipe = ::popen(commandLine.c_str(), "r");
  if (!pipe) throw std::runtime_error("cannot run " + commandLine);
  char chunk[4096];
  size_t n;
  while ((n = std::fread(chunk, 1, sizeof chunk, pipe)) > 0) output.append(chunk, n);
  int status = ::pclose(pipe);
  if (exitStatus) *exitStatus = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return output;
}

std::string makeFixture(const std::string& name, const std::string& ffmpegArguments) {
  std::string path = fixtureDir() + "/" + name;
  if (fs::exists(path)) return path;
  // The temporary keeps the fixture's extension, which tells ffmpeg the container.
  std::string partial = fixtureDir() + "/.partial-" + std::to_string(::getpid()) + "-" + name;
  int status = 0;
  std::string errors = runCommand("ffmpeg -nostdin -y -v error " + ffmpegArguments + " " + shellQuote(partial) + " 2>&1", &status);
  if (status != 0) {
    fs::remove(partial);
    throw std::runtime_error("ffmpeg could not make " + name + ": " + errors);
  }
  fs::rename(partial, path);
  return path;
}

std::string makeToolFixture(const std::string& name, const std::string& commandLine) {
  std::string path = fixtureDir() + "/" + name;
  if (fs::exists(path)) return path;
  std::string partial = fixtureDir() + "/.partial-" + std::to_string(::getpid()) + "-" + name;
  std::string command = commandLine;
  for (std::size_t at; (at = command.find("{out}")) != std::string::npos;) command.replace(at, 5, shellQuote(partial));
  int status = 0;
  std::string errors = runCommand("(" + command + ") 2>&1", &status);
  if (status != 0 || !fs::exists(partial)) {
    fs::remove(partial);
    throw std::runtime_error("could not make " + name + ": " + errors);
  }
  fs::rename(partial, path);
  return path;
}

std::string makeFixtureFile(const std::string& name, const std::function<std::string()>& make) {
  std::string path = fixtureDir() + "/" + name;
  if (fs::exists(path)) return path;
  const std::string bytes = make();
  std::string partial = fixtureDir() + "/.partial-" + std::to_string(::getpid()) + "-" + name;
  {
    std::ofstream out(partial, std::ios::binary);
    out << bytes;
    if (!out.flush()) throw std::runtime_error("cannot write " + partial);
  }
  fs::rename(partial, path);
  return path;
}

std::vector<PacketPlace> packetPlaces(const std::string& path, const std::string& stream) {
  std::istringstream lines(runCommand("ffprobe -v error -select_streams " + shellQuote(stream) +
                                      " -show_entries packet=pos,size -of default=nw=1 " + shellQuote(path)));
  std::vector<PacketPlace> packets;
  for (std::string line; std::getline(lines, line);) {
    if (line.starts_with("size=")) packets.push_back({0, std::stoul(line.substr(5))});
    if (line.starts_with("pos=") && !packets.empty()) packets.back().pos = std::stoul(line.substr(4));
  }
  return packets;
}

std::vector<std::string> packetDurations(const std::string& path, const std::string& stream) {
  std::istringstream lines(runCommand("ffprobe -v error -select_streams " + shellQuote(stream) +
                                      " -show_entries packet=duration -of csv=p=0 " + shellQuote(path)));
  std::vector<std::string> durations;
  for (std::string line; std::getline(lines, line);) durations.push_back(line);
  return durations;
}

std::string readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream all;
  all << in.rdbuf();
  return all.str();
}

bool pathExists(const std::string& path) {
  std::error_code ignored;
  return fs::symlink_status(path, ignored).type() != fs::file_type::not_found;
}

TempDir::TempDir() {
  std::string pattern = (fs::temp_directory_path() / "qnm-test-XXXXXX").string();
  if (!::mkdtemp(pattern.data())) throw std::runtime_error("mkdtemp failed");
  path_ = pattern;
}

TempDir::~TempDir() {
  std::error_code ignored;
  fs::remove_all(path_, ignored);
}

namespace {

void putBigEndian32(std::string& bytes, size_t at, std::int32_t value) {
  auto bits = static_cast<std::uint32_t>(value);
  for (int i = 0; i < 4; ++i) bytes[at + static_cast<size_t>(i)] = static_cast<char>(bits >> (24 - 8 * i));
}

} // namespace

namespace {

// Where the display matrix of the first track header of a QuickTime or
// MPEG-4 file starts; the track's width and height follow it (16.16 fixed
// point). After the type: version and flags (4 bytes), then creation and
// modification times, track id, a reserved word and the duration (5 words,
// three of them 64-bit in version 1), 8 reserved bytes, layer, group, volume
// and 2 reserved bytes; then the matrix a b u c d v x y w.
size_t trackMatrixAt(const std::string& bytes, const std::string& source) {
  size_t type = bytes.find("tkhd");
  if (type == std::string::npos || type + 4 >= bytes.size())
    throw std::runtime_error("no track header in " + source);
  size_t matrixAt = type + 4 + 4 + (bytes[type + 4] == 1 ? 32 : 20) + 8 + 8;
  if (matrixAt + 44 > bytes.size()) throw std::runtime_error("short track header in " + source);
  return matrixAt;
}

} // namespace

std::string makeTransformedFixture(const std::string& name, const std::string& source, DisplayMatrix matrix) {
  return makeFixtureFile(name, [&] {
    std::string bytes = readFile(source);
    const size_t matrixAt = trackMatrixAt(bytes, source);
    const std::int32_t one = 0x10000;
    putBigEndian32(bytes, matrixAt + 0, matrix.a * one);
    putBigEndian32(bytes, matrixAt + 4, matrix.b * one);
    putBigEndian32(bytes, matrixAt + 12, matrix.c * one);
    putBigEndian32(bytes, matrixAt + 16, matrix.d * one);
    return bytes;
  });
}

std::string makeUnshapedFixture(const std::string& name, const std::string& source, int codedWidth) {
  return makeFixtureFile(name, [&] {
    std::string bytes = readFile(source);
    const size_t pasp = bytes.find("pasp");
    if (pasp != std::string::npos) bytes.replace(pasp, 4, "free");
    putBigEndian32(bytes, trackMatrixAt(bytes, source) + 36, codedWidth * 0x10000);
    return bytes;
  });
}

namespace {

std::uint32_t bigEndian32At(const std::string& bytes, size_t at) {
  std::uint32_t value = 0;
  for (int i = 0; i < 4; ++i) value = value << 8 | static_cast<unsigned char>(bytes.at(at + static_cast<size_t>(i)));
  return value;
}

// The box of type name among the boxes in [from, to): where its size field starts.
size_t childBox(const std::string& bytes, size_t from, size_t to, const char* name, const std::string& source) {
  for (size_t at = from; at + 8 <= to;) {
    const std::uint32_t size = bigEndian32At(bytes, at);
    if (size < 8 || at + size > to) break;
    if (bytes.compare(at + 4, 4, name) == 0) return at;
    at += size;
  }
  throw std::runtime_error(std::string("no ") + name + " box in " + source);
}

} // namespace

std::string makeDolbyVisionProfile5Fixture(const std::string& name, const std::string& source) {
  return makeFixtureFile(name, [&] {
    std::string bytes = readFile(source);
    // Down to the HEVC sample entry, noting every box that will hold the new
    // one: each grows by its size. Past its type, stsd has a version word and
    // an entry count, a visual sample entry 78 bytes of fields.
    struct Step {
      const char* name;
      size_t header;
    };
    const Step path[] = {{"moov", 8}, {"trak", 8}, {"mdia", 8}, {"minf", 8}, {"stbl", 8}, {"stsd", 16}};
    std::vector<size_t> holders;
    size_t from = 0, to = bytes.size();
    for (const Step& step : path) {
      const size_t at = childBox(bytes, from, to, step.name, source);
      holders.push_back(at);
      from = at + step.header;
      to = at + bigEndian32At(bytes, at);
    }
    // The sample entry: stsd's first child, 'hvc1' or (as ffmpeg writes) 'hev1'.
    if (bytes.compare(from + 4, 4, "hvc1") != 0 && bytes.compare(from + 4, 4, "hev1") != 0)
      throw std::runtime_error("no HEVC sample entry in " + source);
    holders.push_back(from);
    to = from + bigEndian32At(bytes, from);
    from += 86;
    const size_t hvcC = childBox(bytes, from, to, "hvcC", source);
    // Chunk offsets point into the data: they stay right only if it comes first.
    if (childBox(bytes, 0, bytes.size(), "mdat", source) > holders.front())
      throw std::runtime_error("the movie header of " + source + " comes before its data");
    // Version 1.0; profile 5, level 1, an RPU and a base layer, no enhancement
    // layer; base-layer compatibility 0 (none); the rest reserved.
    std::string dvcC("\0\0\0\x20" "dvcC" "\x01\x00\x0a\x0d", 12);
    dvcC.append(20, '\0');
    bytes.insert(hvcC + bigEndian32At(bytes, hvcC), dvcC);
    for (size_t at : holders)
      putBigEndian32(bytes, at, static_cast<std::int32_t>(bigEndian32At(bytes, at) + dvcC.size()));
    return bytes;
  });
}

void writeAlacFailingMidway(const std::string& source, const std::string& target) {
  std::string bytes = readFile(source);
  std::vector<PacketPlace> packets = packetPlaces(source, "a:0");
  // The first 3 bits of a packet name its first element; 4 is a data stream element.
  char& first = bytes.at(packets.at(packets.size() / 2).pos);
  first = static_cast<char>((first & 0x1F) | 4 << 5);
  std::ofstream(target, std::ios::binary) << bytes;
}
