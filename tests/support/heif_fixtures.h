#pragma once
// HEIF fixtures made at test time: heif-enc (libheif's example encoder) run on
// pictures the ffmpeg program makes, and HEIC files laid out here from
// heif-enc's coded pictures where heif-enc 1.15 cannot write what a test
// needs (grids of tiles, rotation and mirroring properties, hostile claims).

#include <cstdint>
#include <string>
#include <vector>

// fixtureDir()/name: `heif-enc <heifEncArguments>` on fixtureDir()/png (made
// by makeFixture beforehand), unless it is already there.
std::string makeHeifFixture(const std::string& name, const std::string& png, const std::string& heifEncArguments);

// The one coded HEVC picture of a single-image HEIC file as heif-enc writes
// it: its configuration box ('hvcC', whole) and its data (the file's 'mdat').
struct HevcPicture {
  std::string configuration, data;
  std::uint32_t width = 0, height = 0;
};
HevcPicture hevcPictureOf(const std::string& heic, std::uint32_t width, std::uint32_t height);

// Property boxes: a rotation by quarter turns anticlockwise ('irot'), a
// mirroring about the vertical (axis 0) or horizontal (axis 1) axis ('imir').
std::string rotationProperty(int quarterTurns);
std::string mirrorProperty(int axis);

// An nclx colour property ('colr') with these ITU-T H.273 code points.
std::string colourProperty(int primaries, int transfer, int matrix, bool fullRange);
// file (HEIC or AVIF) whose first nclx colour property says primaries and
// transfer instead (heif-enc 1.15 writes its defaults whatever it is told).
std::string withNclxCodes(std::string file, int primaries, int transfer);

// A HEIC file whose primary image is picture, with properties added to it.
std::string heicOf(const HevcPicture& picture, const std::vector<std::string>& properties = {});

// A HEIC file whose primary image is a grid of tiles (row by row), whose
// canvas says width × height (32-bit fields when a side needs them). Its size
// property says the same, unless propertySays gives another size (a hostile
// file's mismatch).
struct PictureSize {
  std::uint32_t width = 0, height = 0;
};
std::string heicGrid(const std::vector<HevcPicture>& tiles, int columns, int rows, std::uint32_t width,
                     std::uint32_t height, PictureSize propertySays = {});
