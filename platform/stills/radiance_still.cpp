#include "platform/stills/radiance_still.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <new>
#include <string_view>
#include <vector>

#include "platform/pictures/two_threads.h"
#include "platform/stills/common/linear_light.h"

namespace {

constexpr std::string_view kRadianceSignature = "#?RADIANCE";
constexpr std::string_view kRgbeSignature = "#?RGBE";

// CIE XYZ to linear sRGB (ITU-R BT.709 primaries, D65 white).
constexpr ColourMatrix kXyzToSrgb = {3.2404542f, -1.5371385f, -0.4985314f, -0.9692660f, 1.8760108f,
                                     0.0415560f, 0.0556434f,  -0.2040259f, 1.0572252f};

// How the stored scanlines lie in the picture, as the resolution string
// says: "-Y 480 +X 640" is rows from the top, each from the left; "+Y" rows
// from the bottom; "-X" each from the right; "+X 640 -Y 480" and its kin
// store columns.
struct Layout {
  int width = 0, height = 0;
  bool columns = false;   // scanlines are columns
  bool fromEnd = false;   // the first scanline is the last row (or column)
  bool backwards = false; // each scanline runs from its row's right (or its column's bottom)

  int scanlines() const { return columns ? width : height; }
  int scanlineLength() const { return columns ? height : width; }
  // Where pixel (x, y) of the picture lies among the stored pixels.
  std::size_t storedAt(int x, int y) const {
    int scanline = columns ? x : y, along = columns ? y : x;
    if (fromEnd) scanline = scanlines() - 1 - scanline;
    if (backwards) along = scanlineLength() - 1 - along;
    return std::size_t(scanline) * std::size_t(scanlineLength()) + std::size_t(along);
  }
};

class Reader {
public:
  Reader(const std::string& path, std::span<const std::uint8_t> bytes) : path_(path), bytes_(bytes) {}

  std::string_view line() {
    const auto* begin = bytes_.data() + at_;
    const void* end = std::memchr(begin, '\n', bytes_.size() - at_);
    if (!end) refuseStill(path_, "the header is cut short");
    std::string_view text(reinterpret_cast<const char*>(begin),
                          static_cast<std::size_t>(static_cast<const std::uint8_t*>(end) - begin));
    at_ += text.size() + 1;
    return text;
  }
  std::uint8_t byte() {
    if (at_ >= bytes_.size()) refuseStill(path_, "the file is cut short");
    return bytes_[at_++];
  }
  bool peek(std::uint8_t out[4]) const {
    if (bytes_.size() - at_ < 4) return false;
    std::memcpy(out, bytes_.data() + at_, 4);
    return true;
  }
  [[noreturn]] void fail(const std::string& reason) const { refuseStill(path_, reason); }

private:
  const std::string& path_;
  std::span<const std::uint8_t> bytes_;
  std::size_t at_ = 0;
};

// Reads "<sign><axis> <size>" of a resolution string.
bool axisOf(std::string_view& text, char& sign, char& axis, int& size) {
  while (!text.empty() && text.front() == ' ') text.remove_prefix(1);
  if (text.size() < 4 || (text[0] != '-' && text[0] != '+') || (text[1] != 'X' && text[1] != 'Y') || text[2] != ' ')
    return false;
  sign = text[0];
  axis = text[1];
  text.remove_prefix(3);
  long long value = 0;
  std::size_t digits = 0;
  while (digits < text.size() && text[digits] >= '0' && text[digits] <= '9' && value <= (1 << 30))
    value = value * 10 + (text[digits++] - '0');
  if (digits == 0 || value < 1 || value > (1 << 30)) return false;
  size = static_cast<int>(value);
  text.remove_prefix(digits);
  return true;
}

Layout layoutOf(Reader& reader) {
  std::string_view text = reader.line();
  char sign[2], axis[2];
  int size[2];
  if (!axisOf(text, sign[0], axis[0], size[0]) || !axisOf(text, sign[1], axis[1], size[1]) || axis[0] == axis[1])
    reader.fail("the resolution string is not understood");
  Layout layout;
  layout.columns = axis[0] == 'X';
  layout.width = layout.columns ? size[0] : size[1];
  layout.height = layout.columns ? size[1] : size[0];
  // Radiance's Y axis points up: rows stored from the top run along -Y.
  layout.fromEnd = layout.columns ? sign[0] == '-' : sign[0] == '+';
  layout.backwards = layout.columns ? sign[1] == '+' : sign[1] == '-';
  return layout;
}

// The header's lines up to the empty one; whether the pixels are XYZ.
bool readHeader(Reader& reader) {
  bool xyz = false;
  for (std::string_view text = reader.line(); !text.empty(); text = reader.line()) {
    if (text.substr(0, 7) != "FORMAT=") continue;
    const std::string_view format = text.substr(7);
    if (format == "32-bit_rle_xyze") xyz = true;
    else if (format != "32-bit_rle_rgbe") reader.fail("the pixel format is not RGBE or XYZE");
  }
  return xyz;
}

// One scanline, run-length coded component by component ("new" coding).
void readComponentRuns(Reader& reader, std::uint8_t* pixels, int length) {
  for (int component = 0; component < 4; ++component) {
    for (int x = 0; x < length;) {
      int count = reader.byte();
      const bool run = count > 128;
      if (run) count -= 128;
      if (count == 0 || count > length - x) reader.fail("the run-length data is damaged");
      if (run) {
        const std::uint8_t value = reader.byte();
        for (int i = 0; i < count; ++i) pixels[std::size_t(x++) * 4 + std::size_t(component)] = value;
      } else {
        for (int i = 0; i < count; ++i) pixels[std::size_t(x++) * 4 + std::size_t(component)] = reader.byte();
      }
    }
  }
}

// One scanline of whole pixels, where a pixel 1, 1, 1, n repeats the one
// before it n times (n shifted up by 8 bits for each such pixel in a row):
// flat files, and the "old" run-length coding.
void readPixelRuns(Reader& reader, std::uint8_t* pixels, int length, const std::uint8_t* previousLine) {
  int shift = 0;
  for (int x = 0; x < length;) {
    std::uint8_t pixel[4] = {reader.byte(), reader.byte(), reader.byte(), reader.byte()};
    if (pixel[0] == 1 && pixel[1] == 1 && pixel[2] == 1) {
      const std::uint8_t* before = x > 0 ? pixels + std::size_t(x - 1) * 4 : previousLine;
      const long long count = static_cast<long long>(pixel[3]) << shift;
      if (!before || shift > 16 || count > length - x) reader.fail("the run-length data is damaged");
      for (long long i = 0; i < count; ++i, ++x) std::memcpy(pixels + std::size_t(x) * 4, before, 4);
      shift += 8;
      continue;
    }
    std::memcpy(pixels + std::size_t(x++) * 4, pixel, 4);
    shift = 0;
  }
}

void readScanline(Reader& reader, std::uint8_t* pixels, int length, const std::uint8_t* previousLine) {
  std::uint8_t start[4];
  if (length >= 8 && length <= 0x7FFF && reader.peek(start) && start[0] == 2 && start[1] == 2 && !(start[2] & 0x80)) {
    if ((start[2] << 8 | start[3]) != length) reader.fail("a scanline's length is not the picture's");
    for (int i = 0; i < 4; ++i) reader.byte();
    readComponentRuns(reader, pixels, length);
    return;
  }
  // The last pixel of the scanline before is what a run at the start repeats.
  readPixelRuns(reader, pixels, length, previousLine ? previousLine + std::size_t(length - 1) * 4 : nullptr);
}

// As most readers take it (Radiance's own adds half a step, which gives
// a channel stored as 0 a faint light of its own).
float valueOf(std::uint8_t mantissa, std::uint8_t exponent) {
  return exponent == 0 ? 0.0f : std::ldexp(static_cast<float>(mantissa), exponent - (128 + 8));
}

bool claimsRadiance(StillFile& file) {
  const std::span<const std::uint8_t> head = file.head();
  auto starts = [&](std::string_view signature) {
    return head.size() >= signature.size() && std::memcmp(head.data(), signature.data(), signature.size()) == 0;
  };
  return starts(kRadianceSignature) || starts(kRgbeSignature);
}

Picture decodeRadiance(StillFile& still) {
  Reader reader(still.path(), still.bytes());
  const bool xyz = readHeader(reader);
  const Layout layout = layoutOf(reader);
  checkStillSize(still.path(), layout.width, layout.height);
  // Grown scanline by scanline, so that a file cut short costs only what
  // it holds.
  std::vector<std::uint8_t> stored;
  const std::size_t scanlineBytes = std::size_t(layout.scanlineLength()) * 4;
  try {
    stored.reserve(std::min<std::size_t>(scanlineBytes * std::size_t(layout.scanlines()), std::size_t{1} << 26));
    for (int i = 0; i < layout.scanlines(); ++i) {
      stored.resize(scanlineBytes * std::size_t(i + 1));
      std::uint8_t* pixels = stored.data() + scanlineBytes * std::size_t(i);
      readScanline(reader, pixels, layout.scanlineLength(), i > 0 ? pixels - scanlineBytes : nullptr);
    }
  } catch (const std::bad_alloc&) {
    reader.fail("out of memory");
  }

  LinearPicture picture(still.path(), layout.width, layout.height, LinearChannels::rgb,
                        xyz ? std::optional(kXyzToSrgb) : std::nullopt);
  auto rows = [&](int begin, int end) {
    std::vector<float> line(std::size_t(layout.width) * 3);
    for (int y = begin; y < end; ++y) {
      for (int x = 0; x < layout.width; ++x) {
        const std::uint8_t* pixel = stored.data() + layout.storedAt(x, y) * 4;
        for (int c = 0; c < 3; ++c) line[std::size_t(x) * 3 + std::size_t(c)] = valueOf(pixel[c], pixel[3]);
      }
      picture.setRow(y, line.data(), false);
    }
  };
  if (isWorthTwoThreads(std::int64_t{layout.width} * layout.height)) onTwoThreads(layout.height, 16, rows);
  else rows(0, layout.height);
  return picture.finish();
}

} // namespace

const StillReader kRadianceStills = {"Radiance HDR", claimsRadiance, decodeRadiance};
