#pragma once
// The sections of a Photoshop document (PSD, and PSB, its large form) that
// its merged picture is read from: the header, the colour mode data (an
// indexed picture's palette), the image resources (ICC profile,
// transparent index, names of saved channels), what the layer section says
// of the merged picture's transparency, and where the merged image data
// lies. Only platform/ sources include this.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

enum class PsdMode : std::uint16_t {
  bitmap = 0,
  grey = 1,
  indexed = 2,
  rgb = 3,
  cmyk = 4,
  multichannel = 7,
  duotone = 8,
  lab = 9,
};

struct PsdLayout {
  bool large = false; // PSB: wider length fields
  int channels = 0;   // in the merged image data: colour channels, then extra ones
  std::uint32_t width = 0, height = 0;
  int depth = 8; // bits a sample: 1, 8, 16 or 32
  PsdMode mode = PsdMode::rgb;
  std::span<const std::uint8_t> colourData;
  std::vector<std::uint8_t> profile; // empty when the file has none
  std::optional<std::uint16_t> transparentIndex;
  // How many extra channels the file names: saved selections and spot
  // colours, which are not the picture's transparency.
  int namedChannels = 0;
  // Whether the layer section says that the first extra channel of the
  // merged image is its transparency.
  bool mergedTransparency = false;
  // Whether the file carries Photoshop's version information (image
  // resource 1057), as Photoshop and the writers that follow its ways do.
  bool photoshopVersionInfo = false;
  // The image data section: its compression field, then the samples.
  std::span<const std::uint8_t> imageData;
};

// Whether head starts a PSD or PSB file.
bool isPsd(std::span<const std::uint8_t> head);

// The layout of the file whose bytes are file. Throws PlatformError
// "Cannot decode <path>: <reason>" when the sections do not hold together.
PsdLayout readPsdLayout(const std::string& path, std::span<const std::uint8_t> file);
