#pragma once
// Still files written byte by byte, where no program on the machine writes
// what a test needs: TGA files with each origin corner, PNG files whose
// profile chunk holds what we choose, and small DNG files (no camera is at
// hand; LibRaw reads them as it reads a camera's).

#include <cstdint>
#include <string>

// A 32-bit uncompressed TGA of width × height straight-alpha RGBA pixels
// (rows top to bottom), stored from the corner its image descriptor names:
// rightToLeft stores each row from its right end, bottomUp the last row
// first. With a version 2 footer when footer.
std::string tgaOf(const std::string& rgba, int width, int height, bool rightToLeft, bool bottomUp, bool footer);

// png with a chunk of type (four letters) holding data after its header
// chunk, its CRC as the format says.
std::string pngWithChunk(const std::string& png, const std::string& type, const std::string& data);
// png with an iCCP chunk holding chunkData (profile name, compression method
// and the compressed profile, or anything else) after its header chunk.
std::string pngWithProfileChunk(const std::string& png, const std::string& chunkData);
// chunkData for a profile, compressed as the PNG format says.
std::string profileChunkData(const std::string& profile);

// A DNG as cameras and phones write one: a colour filter array (RGGB) of
// 16-bit samples, the DNG tags LibRaw needs (version, colour matrix from XYZ
// to the sensor's RGB, here linear sRGB's own; an as-shot white of equal
// parts), 4 vertical bands of a linear scene: grey, red, green, blue.
// orientation is the TIFF Orientation tag (1: as stored).
struct DngBands {
  int width = 64, height = 48;
  int orientation = 1;
};
std::string dngOf(const DngBands& bands);

// The picture the still tests make their files from: testsrc2 at 70 × 46
// (not a multiple of any block, strip or tile size), 8-bit RGB; the same at
// 16 bits; and with alpha rising across it, fully transparent at the left,
// in an ffmpeg pixel format with alpha (rgba, rgba64be, ya8, ya16be).
std::string stillPicture();
std::string deepStillPicture();
std::string alphaStillPicture(const std::string& format = "rgba");

// A fixture that ImageMagick's convert makes from source with options.
std::string convertFrom(const std::string& source, const std::string& name, const std::string& options);
