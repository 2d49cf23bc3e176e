#include "platform/stills/netpbm/netpbm_still.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstring>
#include <vector>

#include "platform/pictures/picture_frame.h"
#include "platform/pictures/two_threads.h"
#include "platform/stills/common/linear_light.h"
#include "platform/stills/netpbm/netpbm_header.h"

namespace {

using Raster = NetpbmHeader::Raster;

bool isSpace(std::uint8_t c) { return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r'; }

// Samples above maxval are taken as maxval.
struct Levels {
  std::uint32_t maxval;
  std::uint32_t top; // 255 or 65535
  std::uint32_t operator()(std::uint32_t sample) const {
    return static_cast<std::uint32_t>((std::uint64_t{std::min(sample, maxval)} * top + maxval / 2) / maxval);
  }
};

// 8-bit samples where maxval allows, else 16-bit: every level kept. Deep
// colour is kept in planes (G, B, R, A as FFmpeg orders them), which the
// drawing reads several times faster than packed samples.
AVPixelFormat formatOf(const NetpbmHeader& header) {
  const bool deep = header.maxval > 255;
  switch (header.channels) {
  case 1: return deep ? AV_PIX_FMT_GRAY16 : AV_PIX_FMT_GRAY8;
  case 2: return deep ? AV_PIX_FMT_YA16 : AV_PIX_FMT_YA8;
  case 3: return deep ? AV_PIX_FMT_GBRP16 : AV_PIX_FMT_RGB24;
  default: return deep ? AV_PIX_FMT_GBRAP16 : AV_PIX_FMT_RGBA;
  }
}

// One row of stored samples (depth a pixel) into row y of frame.
void storeRow(AVFrame& frame, int y, const std::uint32_t* samples, const NetpbmHeader& header) {
  const int width = header.width, channels = header.channels;
  const std::size_t depth = static_cast<std::size_t>(header.depth);
  if (header.maxval <= 255) {
    const Levels level{header.maxval, 255};
    std::uint8_t* out = frame.data[0] + std::ptrdiff_t{y} * frame.linesize[0];
    for (int x = 0; x < width; ++x, samples += depth)
      for (int c = 0; c < channels; ++c) *out++ = static_cast<std::uint8_t>(level(samples[c]));
    return;
  }
  const Levels level{header.maxval, 65535};
  auto row = [&](int plane) {
    return reinterpret_cast<std::uint16_t*>(frame.data[plane] + std::ptrdiff_t{y} * frame.linesize[plane]);
  };
  if (channels <= 2) {
    std::uint16_t* out = row(0);
    for (int x = 0; x < width; ++x, samples += depth)
      for (int c = 0; c < channels; ++c) *out++ = static_cast<std::uint16_t>(level(samples[c]));
    return;
  }
  constexpr int kPlaneOf[4] = {2, 0, 1, 3};
  std::uint16_t* planes[4] = {};
  for (int c = 0; c < channels; ++c) planes[c] = row(kPlaneOf[c]);
  for (int x = 0; x < width; ++x, samples += depth)
    for (int c = 0; c < channels; ++c) planes[c][x] = static_cast<std::uint16_t>(level(samples[c]));
}

// The raster as text: P1's '0' and '1' characters (which need no space
// between them), P2 and P3's decimal numbers.
class PlainText {
public:
  PlainText(const std::string& path, std::span<const std::uint8_t> bytes, std::size_t at)
      : path_(path), bytes_(bytes), at_(at) {}

  std::uint32_t bit() {
    skipSpace();
    if (at_ >= bytes_.size() || (bytes_[at_] != '0' && bytes_[at_] != '1')) fail();
    return bytes_[at_++] == '1';
  }
  std::uint32_t number() {
    skipSpace();
    std::uint32_t value = 0;
    const std::size_t start = at_;
    while (at_ < bytes_.size() && bytes_[at_] >= '0' && bytes_[at_] <= '9' && at_ - start < 6)
      value = value * 10 + (bytes_[at_++] - '0');
    if (at_ == start || (at_ < bytes_.size() && !isSpace(bytes_[at_]) && bytes_[at_] != '#')) fail();
    return value;
  }

private:
  void skipSpace() {
    while (at_ < bytes_.size() && (isSpace(bytes_[at_]) || bytes_[at_] == '#'))
      if (bytes_[at_] == '#')
        while (at_ < bytes_.size() && bytes_[at_] != '\n' && bytes_[at_] != '\r') ++at_;
      else ++at_;
  }
  [[noreturn]] void fail() const { refuseStill(path_, "the plain raster is damaged or cut short"); }

  const std::string& path_;
  std::span<const std::uint8_t> bytes_;
  std::size_t at_;
};

av::FramePtr readPlain(const std::string& path, std::span<const std::uint8_t> bytes, const NetpbmHeader& header) {
  av::FramePtr frame = stillFrame(path, header.width, header.height, formatOf(header));
  PlainText text(path, bytes, header.rasterAt);
  const std::size_t count = std::size_t(header.width) * std::size_t(header.depth);
  std::vector<std::uint32_t> samples(count);
  const bool bits = header.raster == Raster::plainBits;
  for (int y = 0; y < header.height; ++y) {
    // A set bit is black.
    for (std::uint32_t& sample : samples) sample = bits ? 1 - text.bit() : text.number();
    storeRow(*frame, y, samples.data(), header);
  }
  return frame;
}

std::size_t storedRowBytes(const NetpbmHeader& header) {
  if (header.raster == Raster::packedBits) return (std::size_t(header.width) + 7) / 8;
  const std::size_t sampleBytes = header.raster == Raster::floats   ? 4
                                  : header.raster == Raster::halves ? 2
                                  : header.maxval > 255             ? 2
                                                                    : 1;
  return std::size_t(header.width) * std::size_t(header.depth) * sampleBytes;
}

// The stored rows, all there: a file cut short is refused before any
// pixel memory is allocated.
const std::uint8_t* storedRows(const std::string& path, std::span<const std::uint8_t> bytes, const NetpbmHeader& header) {
  const std::size_t needed = storedRowBytes(header) * std::size_t(header.height);
  if (header.rasterAt > bytes.size() || bytes.size() - header.rasterAt < needed)
    refuseStill(path, "the file is cut short");
  return bytes.data() + header.rasterAt;
}

template <typename Work>
void overRows(const NetpbmHeader& header, const Work& work) {
  if (isWorthTwoThreads(std::int64_t{header.width} * header.height)) onTwoThreads(header.height, 16, work);
  else work(0, header.height);
}

av::FramePtr readBinary(const std::string& path, std::span<const std::uint8_t> bytes, const NetpbmHeader& header) {
  const std::uint8_t* stored = storedRows(path, bytes, header);
  const std::size_t rowBytes = storedRowBytes(header);
  av::FramePtr frame = stillFrame(path, header.width, header.height, formatOf(header));
  const bool packed = header.raster == Raster::packedBits, wide = header.maxval > 255;
  overRows(header, [&](int begin, int end) {
    std::vector<std::uint32_t> samples(std::size_t(header.width) * std::size_t(header.depth));
    for (int y = begin; y < end; ++y) {
      const std::uint8_t* in = stored + rowBytes * std::size_t(y);
      if (packed)
        for (std::size_t x = 0; x < samples.size(); ++x) samples[x] = (in[x / 8] >> (7 - x % 8) & 1) ^ 1;
      else if (wide)
        for (std::size_t i = 0; i < samples.size(); ++i) samples[i] = std::uint32_t(in[2 * i]) << 8 | in[2 * i + 1];
      else
        for (std::size_t i = 0; i < samples.size(); ++i) samples[i] = in[i];
      storeRow(*frame, y, samples.data(), header);
    }
  });
  return frame;
}

float halfToFloat(std::uint16_t half) {
  const std::uint32_t sign = std::uint32_t(half & 0x8000) << 16, exponent = half >> 10 & 0x1F, mantissa = half & 0x3FF;
  if (exponent == 0x1F) return std::bit_cast<float>(sign | 0x7F800000 | mantissa << 13);
  if (exponent == 0) {
    const float tiny = std::ldexp(static_cast<float>(mantissa), -24);
    return sign ? -tiny : tiny;
  }
  return std::bit_cast<float>(sign | (exponent + 112) << 23 | mantissa << 13);
}

// Float maps store rows from the bottom, samples in the byte order the
// scale's sign gives.
Picture readFloatMap(const std::string& path, std::span<const std::uint8_t> bytes, const NetpbmHeader& header) {
  const std::uint8_t* stored = storedRows(path, bytes, header);
  const std::size_t rowBytes = storedRowBytes(header);
  LinearPicture picture(path, header.width, header.height,
                        header.channels == 3 ? LinearChannels::rgb : LinearChannels::grey);
  const bool halves = header.raster == Raster::halves, little = header.littleEndian;
  overRows(header, [&](int begin, int end) {
    std::vector<float> line(std::size_t(header.width) * std::size_t(header.channels));
    for (int y = begin; y < end; ++y) {
      const std::uint8_t* in = stored + rowBytes * std::size_t(header.height - 1 - y);
      for (std::size_t i = 0; i < line.size(); ++i) {
        if (halves) {
          const std::uint8_t* p = in + 2 * i;
          line[i] = halfToFloat(static_cast<std::uint16_t>(little ? p[0] | p[1] << 8 : p[0] << 8 | p[1]));
        } else {
          const std::uint8_t* p = in + 4 * i;
          const std::uint32_t bits = little ? p[0] | p[1] << 8 | p[2] << 16 | std::uint32_t(p[3]) << 24
                                            : std::uint32_t(p[0]) << 24 | p[1] << 16 | p[2] << 8 | p[3];
          line[i] = std::bit_cast<float>(bits);
        }
      }
      picture.setRow(y, line.data(), false);
    }
  });
  return picture.finish();
}

bool claimsNetpbm(StillFile& file) { return hasNetpbmSignature(file.head()); }

Picture decodeNetpbm(StillFile& still) {
  const std::string& path = still.path();
  const std::span<const std::uint8_t> bytes = still.bytes();
  const NetpbmHeader header = netpbmHeader(path, bytes);
  checkStillSize(path, header.width, header.height);
  switch (header.raster) {
  case Raster::floats:
  case Raster::halves: return readFloatMap(path, bytes, header);
  case Raster::plainBits:
  case Raster::plainNumbers: break;
  case Raster::packedBits:
  case Raster::binary: {
    av::FramePtr frame = readBinary(path, bytes, header);
    return readerPicture(std::move(frame), ColorSpace::named(ColorSpace::Kind::untagged),
                         header.channels % 2 == 0 ? AlphaMode::straight : AlphaMode::opaque);
  }
  }
  av::FramePtr frame = readPlain(path, bytes, header);
  return readerPicture(std::move(frame), ColorSpace::named(ColorSpace::Kind::untagged), AlphaMode::opaque);
}

} // namespace

const StillReader kNetpbmStills = {"netpbm", claimsNetpbm, decodeNetpbm};
