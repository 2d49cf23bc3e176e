#include "platform/stills/exr/exr_still.h"

#include <algorithm>
#include <cstring>
#include <mutex>
#include <set>
#include <span>
#include <vector>

#include <ImfChannelList.h>
#include <ImfHeader.h>
#include <ImfIO.h>
#include <ImfRgbaFile.h>
#include <ImfStandardAttributes.h>
#include <ImfThreading.h>
#include <Iex.h>

#include "platform/error.h"
#include "platform/pictures/two_threads.h"
#include "platform/stills/exr/exr_header.h"
#include "platform/stills/common/linear_light.h"

namespace {

// The file's bytes as OpenEXR reads a file: its own reads then take
// pointers into them rather than copies.
class MemoryStream : public Imf::IStream {
public:
  MemoryStream(const std::string& name, std::span<const std::uint8_t> bytes) : Imf::IStream(name.c_str()), bytes_(bytes) {}

  bool isMemoryMapped() const override { return true; }
  bool read(char c[], int n) override {
    std::memcpy(c, take(n), static_cast<std::size_t>(n));
    return at_ < bytes_.size();
  }
  char* readMemoryMapped(int n) override { return const_cast<char*>(take(n)); }
  std::uint64_t tellg() override { return at_; }
  void seekg(std::uint64_t at) override { at_ = at; }

private:
  const char* take(int n) {
    if (n < 0 || at_ > bytes_.size() || static_cast<std::uint64_t>(n) > bytes_.size() - at_)
      throw Iex::InputExc("Unexpected end of file.");
    const char* start = reinterpret_cast<const char*>(bytes_.data()) + at_;
    at_ += static_cast<std::uint64_t>(n);
    return start;
  }

  std::span<const std::uint8_t> bytes_;
  std::uint64_t at_ = 0;
};

// OpenEXR decodes the chunks of one read on its global thread pool. A
// picture worth a second core gets both; small ones are decoded here,
// without waking the pool.
int threadsFor(std::int64_t pixels) {
  if (!isWorthTwoThreads(pixels)) return 0;
  static std::once_flag pool;
  std::call_once(pool, [] { Imf::setGlobalThreadCount(2); });
  return 2;
}

void prepareLibrary() {
  static std::once_flag once;
  std::call_once(once, [] { Imf::staticInitialize(); });
}

// Files whose channels all lie in layers ("diffuse.R" ...) are read from
// their first layer that has colour or luminance.
void chooseLayer(Imf::RgbaInputFile& file) {
  if (file.channels() & (Imf::WRITE_RGB | Imf::WRITE_Y)) return;
  std::set<std::string> layers;
  file.header().channels().layers(layers);
  for (const std::string& layer : layers) {
    file.setLayerName(layer);
    if (file.channels() & (Imf::WRITE_RGB | Imf::WRITE_Y)) return;
  }
  file.setLayerName("");
}

LinearChannels channelsOf(Imf::RgbaChannels stored, bool uncovered) {
  const bool grey = !(stored & (Imf::WRITE_RGB | Imf::WRITE_C)) && (stored & Imf::WRITE_Y);
  const bool alpha = (stored & Imf::WRITE_A) || uncovered;
  if (grey) return alpha ? LinearChannels::greyAlpha : LinearChannels::grey;
  return alpha ? LinearChannels::rgbAlpha : LinearChannels::rgb;
}

std::optional<ColourMatrix> colourMatrixOf(const Imf::Header& header) {
  if (!Imf::hasChromaticities(header)) return std::nullopt;
  const Imf::Chromaticities& c = Imf::chromaticities(header);
  return matrixToSrgb({c.red.x, c.red.y, c.green.x, c.green.y, c.blue.x, c.blue.y, c.white.x, c.white.y});
}

// The rows [top, bottom] of the display window that the data window
// covers, and their columns, in the file's coordinates.
struct Covered {
  int left = 0, right = -1, top = 0, bottom = -1;
  bool empty() const { return left > right || top > bottom; }
};

Covered coveredPart(const Imath::Box2i& data, const Imath::Box2i& display) {
  return {std::max(data.min.x, display.min.x), std::min(data.max.x, display.max.x), std::max(data.min.y, display.min.y),
          std::min(data.max.y, display.max.y)};
}

// Rows decoded at once: enough chunks for both threads (the largest chunks
// hold 256 rows), little memory.
int rowsPerRead(int dataWidth) { return std::clamp((1 << 20) / std::max(dataWidth, 1), 1, 256); }

// Reads the picture: the display window, what lies outside the data window
// transparent.
Picture readPicture(const std::string& path, Imf::RgbaInputFile& file, int threads) {
  const Imath::Box2i data = file.dataWindow(), display = file.displayWindow();
  const Covered covered = coveredPart(data, display);
  const bool uncovered = covered.empty() || covered.left != display.min.x || covered.right != display.max.x ||
                         covered.top != display.min.y || covered.bottom != display.max.y;
  const std::int64_t width = std::int64_t{display.max.x} - display.min.x + 1;
  const std::int64_t height = std::int64_t{display.max.y} - display.min.y + 1;
  checkStillSize(path, width, height);
  LinearPicture picture(path, static_cast<int>(width), static_cast<int>(height), channelsOf(file.channels(), uncovered),
                        colourMatrixOf(file.header()));
  const std::size_t perPixel = samplesPerPixel(picture.channels());
  const bool grey = perPixel < 3;
  const std::vector<float> nothing(static_cast<std::size_t>(width) * perPixel, 0.0f);
  for (int y = 0; y < picture.height(); ++y)
    if (y + display.min.y < covered.top || y + display.min.y > covered.bottom) picture.setRow(y, nothing.data(), false);
  if (covered.empty()) return picture.finish();

  const std::int64_t dataWidth = std::int64_t{data.max.x} - data.min.x + 1;
  checkStillSize(path, dataWidth, 1);
  const int chunkRows = rowsPerRead(static_cast<int>(dataWidth));
  std::vector<Imf::Rgba> chunk(static_cast<std::size_t>(dataWidth) * static_cast<std::size_t>(chunkRows));
  for (int top = covered.top; top <= covered.bottom; top += chunkRows) {
    const int bottom = std::min(covered.bottom, top + chunkRows - 1);
    // OpenEXR writes pixel (x, y) at base + x + y * dataWidth: base is where
    // pixel (0, 0) would lie, far outside the chunk.
    const std::ptrdiff_t origin = std::ptrdiff_t{data.min.x} + std::ptrdiff_t{top} * dataWidth;
    const auto base = reinterpret_cast<std::uintptr_t>(chunk.data()) - static_cast<std::uintptr_t>(origin) * sizeof(Imf::Rgba);
    file.setFrameBuffer(reinterpret_cast<Imf::Rgba*>(base), 1, static_cast<std::size_t>(dataWidth));
    file.readPixels(top, bottom);
    auto rows = [&](int begin, int end) {
      std::vector<float> line(static_cast<std::size_t>(width) * perPixel, 0.0f);
      for (int y = top + begin; y < top + end; ++y) {
        const Imf::Rgba* in = chunk.data() + std::ptrdiff_t{y - top} * dataWidth + (covered.left - data.min.x);
        float* out = line.data() + std::size_t(covered.left - display.min.x) * perPixel;
        for (int x = covered.left; x <= covered.right; ++x, ++in, out += perPixel) {
          out[0] = in->r;
          if (grey) {
            if (perPixel == 2) out[1] = in->a;
            continue;
          }
          out[1] = in->g;
          out[2] = in->b;
          if (perPixel == 4) out[3] = in->a;
        }
        picture.setRow(y - display.min.y, line.data(), true);
      }
    };
    if (threads > 0) onTwoThreads(bottom - top + 1, 16, rows);
    else rows(0, bottom - top + 1);
  }
  return picture.finish();
}

bool claimsExr(StillFile& file) { return hasExrSignature(file.head()); }

Picture decodeExr(StillFile& still) {
  const std::string& path = still.path();
  const std::span<const std::uint8_t> bytes = still.bytes();
  const ExrDeclared declared = exrDeclared(bytes);
  checkExrDeclared(path, declared, still.size());
  prepareLibrary();
  const ExrBox shown = declared.displayWindow.value_or(ExrBox{});
  try {
    MemoryStream stream(path, bytes);
    const int threads = threadsFor(shown.width() * shown.height());
    Imf::RgbaInputFile file(stream, threads);
    chooseLayer(file);
    if (!(file.channels() & (Imf::WRITE_RGB | Imf::WRITE_Y))) refuseStill(path, "the file holds no colour or luminance");
    return readPicture(path, file, threads);
  } catch (const PlatformError&) {
    throw;
  } catch (const std::exception& error) {
    refuseStill(path, error.what());
  }
}

} // namespace

const StillReader kExrStills = {"OpenEXR", claimsExr, decodeExr};
