#pragma once
// Test fixtures made with the ffmpeg program, cached per build folder, and
// small process and file helpers.

#include <cstddef>
#include <functional>
#include <string>
#include <vector>

// The build's fixture folder (made on first use).
std::string fixtureDir();

// fixtureDir()/name, made by `ffmpeg -y -v error <arguments> <file>` unless it
// is already there. Safe when several test processes ask at once: each writes
// a file of its own and renames it into place.
std::string makeFixture(const std::string& name, const std::string& ffmpegArguments);

// fixtureDir()/name made by a program other than ffmpeg (tiffcp, convert,
// cwebp ...): commandLine, a shell command line in which "{out}" stands for
// the file to write (its name keeps name's extension), unless it is already
// there; as safe as makeFixture when several test processes ask at once.
std::string makeToolFixture(const std::string& name, const std::string& commandLine);

// fixtureDir()/name holding the bytes make() returns, written unless it is
// already there; as safe as makeFixture when several test processes ask at
// once. For fixtures patched from others.
std::string makeFixtureFile(const std::string& name, const std::function<std::string()>& make);

// Runs a shell command line of the test's own making; returns its standard
// output. exitStatus, when given, receives the status.
std::string runCommand(const std::string& commandLine, int* exitStatus = nullptr);

// A shell-quoted form of text, for command lines built by tests.
std::string shellQuote(const std::string& text);

// Where a packet lies in its file, in bytes.
struct PacketPlace {
  size_t pos = 0, size = 0;
};

// The packets of one stream of path, in file order, as ffprobe reads them;
// stream is an ffprobe stream specifier ("a:0", "v:0"). For tests that damage
// chosen packets of a fixture.
std::vector<PacketPlace> packetPlaces(const std::string& path, const std::string& stream);

// The duration of each packet of one stream of path, in file order, in the
// stream's ticks as ffprobe prints them.
std::vector<std::string> packetDurations(const std::string& path, const std::string& stream);

// The whole content of a file (empty when it cannot be read).
std::string readFile(const std::string& path);
bool pathExists(const std::string& path);

// A fresh folder, removed with everything in it when the object goes.
class TempDir {
public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::string& path() const { return path_; }
  std::string operator/(const std::string& name) const { return path_ + "/" + name; }

private:
  std::string path_;
};

// The 2 × 2 part of a display matrix: a point (x, y) of the stored picture is
// shown at (a·x + c·y, b·x + d·y), as in a QuickTime track header.
struct DisplayMatrix {
  int a = 1, b = 0, c = 0, d = 1;
};

// fixtureDir()/name: a copy of source, an MP4 or QuickTime file with one
// track, whose track header carries matrix. ffmpeg 5.1 writes no mirroring of
// its own, so the header is patched in place.
std::string makeTransformedFixture(const std::string& name, const std::string& source, DisplayMatrix matrix);

// fixtureDir()/name: a copy of source, an MPEG-4 or QuickTime file with one
// track, that states no pixel shape of its own: its 'pasp' box made a 'free'
// one and its track header's width the coded width, so that only the video
// stream itself says what shape its pixels have.
std::string makeUnshapedFixture(const std::string& name, const std::string& source, int codedWidth);

// fixtureDir()/name: a copy of source, an MPEG-4 file with one HEVC track
// whose movie header follows its data, marked as Dolby Vision profile 5 (a
// 'dvcC' box in the sample entry: no backward-compatible base layer), as such
// cameras and phones write it. The pictures are source's own.
std::string makeDolbyVisionProfile5Fixture(const std::string& name, const std::string& source);

// A copy of an ALAC file at target whose middle packet opens with a data
// stream element, which FFmpeg's decoder does not implement: decoding fails
// there with an error that is not invalid data, so the track fails partway.
void writeAlacFailingMidway(const std::string& source, const std::string& target);
