#include "support/own_still_fixtures.h"

#include <algorithm>

namespace {

std::size_t rowBytesOf(const PsdParts& parts) { return (std::size_t(parts.width) * parts.depth + 7) / 8; }

// PackBits, literal runs only, with a no-op header (-128) before each run
// when noOps; rows are packed one by one.
std::string packRow(const std::string& row, bool noOps) {
  std::string packed;
  for (std::size_t at = 0; at < row.size(); at += 128) {
    const std::size_t count = std::min<std::size_t>(128, row.size() - at);
    if (noOps) packed += '\x80';
    packed += static_cast<char>(count - 1);
    packed.append(row, at, count);
  }
  if (noOps) packed += '\x80';
  return packed;
}

std::string imageData(const PsdParts& parts) {
  const std::size_t rowBytes = rowBytesOf(parts);
  if (parts.packing == PsdParts::Packing::raw) {
    std::string data = bigEndian(0, 2);
    for (const std::string& channel : parts.channels) data += channel;
    return data;
  }
  std::string counts, rows;
  for (const std::string& channel : parts.channels)
    for (int y = 0; y < parts.height; ++y) {
      const std::string packed = packRow(channel.substr(y * rowBytes, rowBytes), parts.packing == PsdParts::Packing::packBitsWithNoOps);
      counts += bigEndian(packed.size(), parts.large ? 4 : 2);
      rows += packed;
    }
  return bigEndian(1, 2) + counts + rows;
}

std::string resourceSection(const PsdParts& parts) {
  std::string section;
  for (const auto& [id, data] : parts.resources) {
    section += "8BIM" + bigEndian(static_cast<std::uint64_t>(id), 2) + std::string(2, '\0'); // empty name, padded
    section += bigEndian(data.size(), 4) + data;
    if (data.size() % 2) section += '\0';
  }
  return section;
}

} // namespace

std::string bigEndian(std::uint64_t value, int bytes) {
  std::string out;
  for (int i = bytes - 1; i >= 0; --i) out += static_cast<char>(value >> (8 * i));
  return out;
}

PsdParts psdParts(int width, int height, int depth, int mode, std::vector<std::string> channels) {
  PsdParts parts;
  parts.width = width;
  parts.height = height;
  parts.depth = depth;
  parts.mode = mode;
  parts.channels = std::move(channels);
  return parts;
}

std::string psdOf(const PsdParts& parts) {
  std::string psd = "8BPS" + bigEndian(parts.large ? 2 : 1, 2) + std::string(6, '\0');
  psd += bigEndian(parts.channels.size(), 2) + bigEndian(static_cast<std::uint64_t>(parts.height), 4) +
         bigEndian(static_cast<std::uint64_t>(parts.width), 4);
  psd += bigEndian(static_cast<std::uint64_t>(parts.depth), 2) + bigEndian(static_cast<std::uint64_t>(parts.mode), 2);
  psd += bigEndian(parts.colourData.size(), 4) + parts.colourData;
  const std::string resources = resourceSection(parts);
  psd += bigEndian(resources.size(), 4) + resources;
  psd += bigEndian(parts.layerSection.size(), parts.large ? 8 : 4) + parts.layerSection;
  return psd + imageData(parts);
}

std::vector<std::string> planesOf(const std::string& interleaved, int channels) {
  std::vector<std::string> planes(static_cast<std::size_t>(channels));
  for (std::size_t at = 0; at < interleaved.size(); ++at) planes[at % channels] += interleaved[at];
  return planes;
}

std::string icnsOf(const std::vector<std::pair<std::string, std::string>>& entries) {
  std::string body;
  for (const auto& [type, data] : entries) body += type + bigEndian(data.size() + 8, 4) + data;
  return "icns" + bigEndian(body.size() + 8, 4) + body;
}

std::string iconRle(const std::string& planes) {
  std::string packed;
  std::size_t at = 0;
  while (at < planes.size()) {
    std::size_t same = 1;
    while (at + same < planes.size() && same < 130 && planes[at + same] == planes[at]) ++same;
    if (same >= 3) {
      packed += static_cast<char>(0x80 + same - 3);
      packed += planes[at];
      at += same;
      continue;
    }
    const std::size_t count = std::min<std::size_t>(planes.size() - at, 128);
    // A literal run up to the next repeat of three.
    std::size_t literal = 1;
    while (literal < count && !(at + literal + 2 < planes.size() && planes[at + literal] == planes[at + literal + 1] &&
                                planes[at + literal] == planes[at + literal + 2]))
      ++literal;
    packed += static_cast<char>(literal - 1);
    packed.append(planes, at, literal);
    at += literal;
  }
  return packed;
}
