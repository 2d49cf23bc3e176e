#include "platform/stills/tiff/tiff_header.h"

#include <cstring>
#include <string_view>

namespace {

constexpr std::uint16_t kNewSubfileType = 254, kCompression = 259, kPhotometric = 262, kDngVersion = 50706;
constexpr std::uint64_t kMaxEntries = 4096;

class Reader {
public:
  Reader(std::span<const std::uint8_t> bytes, bool bigEndian) : bytes_(bytes), bigEndian_(bigEndian) {}

  bool has(std::uint64_t at, std::uint64_t size) const { return at <= bytes_.size() && size <= bytes_.size() - at; }

  std::uint64_t read(std::uint64_t at, int size) const {
    std::uint64_t value = 0;
    for (int i = 0; i < size; ++i) {
      const std::uint64_t byte = bytes_[at + static_cast<std::uint64_t>(i)];
      value |= bigEndian_ ? byte << (8 * (size - 1 - i)) : byte << (8 * i);
    }
    return value;
  }

private:
  std::span<const std::uint8_t> bytes_;
  bool bigEndian_;
};

// The first value of an entry whose value is a SHORT (3) or LONG (4) held
// within the entry itself.
std::uint32_t inlineValue(const Reader& reader, std::uint64_t entry, int countBytes) {
  const std::uint64_t type = reader.read(entry + 2, 2);
  const std::uint64_t value = entry + 4 + static_cast<std::uint64_t>(countBytes);
  return static_cast<std::uint32_t>(type == 3 ? reader.read(value, 2) : reader.read(value, 4));
}

} // namespace

bool hasTiffHeader(std::span<const std::uint8_t> head) {
  auto starts = [&](std::string_view magic) {
    return head.size() >= magic.size() && std::memcmp(head.data(), magic.data(), magic.size()) == 0;
  };
  using namespace std::string_view_literals;
  return starts("II*\0"sv) || starts("MM\0*"sv) || starts("II+\0"sv) || starts("MM\0+"sv);
}

std::optional<TiffFirstDirectory> firstTiffDirectory(std::span<const std::uint8_t> file) {
  if (!hasTiffHeader(file) || file.size() < 16) return std::nullopt;
  const Reader reader(file, file[0] == 'M');
  const bool big = reader.read(2, 2) == 43;
  // Classic: 2-byte entry count, 12-byte entries (4-byte counts and values);
  // BigTIFF: 8-byte count, 20-byte entries (8-byte counts and values).
  const int countBytes = big ? 8 : 4;
  const std::uint64_t directory = big ? reader.read(8, 8) : reader.read(4, 4);
  const std::uint64_t entryBytes = big ? 20 : 12, headBytes = big ? 8 : 2;
  if (!reader.has(directory, headBytes)) return std::nullopt;
  const std::uint64_t entries = reader.read(directory, static_cast<int>(headBytes));
  if (entries > kMaxEntries || !reader.has(directory + headBytes, entries * entryBytes)) return std::nullopt;

  TiffFirstDirectory found;
  for (std::uint64_t i = 0; i < entries; ++i) {
    const std::uint64_t entry = directory + headBytes + i * entryBytes;
    switch (reader.read(entry, 2)) {
    case kNewSubfileType: found.subfileType = inlineValue(reader, entry, countBytes); break;
    case kCompression: found.compression = static_cast<std::uint16_t>(inlineValue(reader, entry, countBytes)); break;
    case kPhotometric: found.photometric = static_cast<std::uint16_t>(inlineValue(reader, entry, countBytes)); break;
    case kDngVersion: found.dngVersion = true; break;
    default: break;
    }
  }
  return found;
}

bool isOrdinaryPicture(const TiffFirstDirectory& directory) {
  if (directory.dngVersion || (directory.subfileType & 1)) return false;
  switch (directory.photometric) {
  case 0: case 1: case 2: case 3: case 5: case 6: case 8: case 9: case 10: case 32844: case 32845: case 0xFFFF: break;
  default: return false; // CFA (32803), LinearRaw (34892) and makers' own
  }
  // Compressions of TIFF itself and of its common extensions; cameras
  // store raw data in schemes of their own (Pentax, Sony, Nikon, Kodak ...).
  switch (directory.compression) {
  case 1: case 2: case 3: case 4: case 5: case 6: case 7: case 8: case 32773: case 32946: case 34676: case 34677:
  case 34661: case 34712: case 34887: case 34925: case 50000: case 50001: case 50002: return true;
  default: return false;
  }
}
