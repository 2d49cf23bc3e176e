#include "platform/stills/psd/psd_layout.h"

#include <cstring>
#include <string_view>

#include "platform/stills/common/big_endian.h"
#include "platform/stills/common/still_reader.h"

namespace {

constexpr std::uint16_t kProfileResource = 1039;
constexpr std::uint16_t kTransparentIndexResource = 1047;
constexpr std::uint16_t kChannelNamesResource = 1006;        // Pascal strings
constexpr std::uint16_t kUnicodeChannelNamesResource = 1045; // UTF-16 strings
constexpr std::uint16_t kVersionInfoResource = 1057;

bool isSignature(std::span<const std::uint8_t> bytes, std::string_view signature) {
  return bytes.size() >= signature.size() && std::memcmp(bytes.data(), signature.data(), signature.size()) == 0;
}

void readHeader(const std::string& path, BigEndianBytes& in, PsdLayout& layout) {
  in.skip(4); // signature
  const std::uint16_t version = in.u16();
  if (version != 1 && version != 2) refuseStill(path, "unknown Photoshop file version");
  layout.large = version == 2;
  in.skip(6);
  layout.channels = in.u16();
  layout.height = in.u32();
  layout.width = in.u32();
  layout.depth = in.u16();
  layout.mode = static_cast<PsdMode>(in.u16());
  if (layout.channels < 1 || layout.channels > 56) refuseStill(path, "the number of channels is not supported");
  if (layout.depth != 1 && layout.depth != 8 && layout.depth != 16 && layout.depth != 32)
    refuseStill(path, "the sample depth is not supported");
  checkStillSize(path, layout.width, layout.height);
}

// The names of saved channels help judge transparency, nothing more: a list
// that runs past its resource is counted as far as it goes.
int countPascalStrings(std::span<const std::uint8_t> names) {
  int count = 0;
  for (std::size_t at = 0; at < names.size(); at += 1 + std::size_t{names[at]}) ++count;
  return count;
}

int countUnicodeStrings(std::span<const std::uint8_t> names) {
  int count = 0;
  for (std::uint64_t at = 0; at + 4 <= names.size(); ++count) {
    const std::uint64_t characters = std::uint64_t{names[at]} << 24 | names[at + 1] << 16 | names[at + 2] << 8 | names[at + 3];
    at += 4 + characters * 2;
  }
  return count;
}

void readResources(BigEndianBytes resources, PsdLayout& layout) {
  int pascalNames = 0, unicodeNames = 0;
  while (resources.left() >= 12) {
    resources.skip(4); // "8BIM", or another application's signature
    const std::uint16_t id = resources.u16();
    const std::uint8_t nameLength = resources.u8();
    resources.skip(nameLength + (nameLength % 2 == 0 ? 1 : 0)); // the name, padded to an even size with its length
    const std::uint32_t size = resources.u32();
    BigEndianBytes data = resources.part(size);
    if (size % 2 == 1 && resources.left() > 0) resources.skip(1);
    switch (id) {
    case kProfileResource: layout.profile.assign(data.rest().begin(), data.rest().end()); break;
    case kTransparentIndexResource:
      if (size >= 2) layout.transparentIndex = data.u16();
      break;
    case kChannelNamesResource: pascalNames = countPascalStrings(data.rest()); break;
    case kUnicodeChannelNamesResource: unicodeNames = countUnicodeStrings(data.rest()); break;
    case kVersionInfoResource: layout.photoshopVersionInfo = true; break;
    default: break;
    }
  }
  layout.namedChannels = unicodeNames > 0 ? unicodeNames : pascalNames;
}

// Tagged blocks whose length field is 8 bytes long in a PSB file.
bool hasLongLength(std::string_view key) {
  for (std::string_view longKey : {"LMsk", "Lr16", "Lr32", "Layr", "Mt16", "Mt32", "Mtrn", "Alph", "FMsk", "lnk2",
                                   "FEid", "FXid", "PxSD"})
    if (key == longKey) return true;
  return false;
}

// A negative layer count says that the first extra channel of the merged
// image holds its transparency.
bool saysMergedTransparency(BigEndianBytes layerInfo) {
  return layerInfo.left() >= 2 && static_cast<std::int16_t>(layerInfo.u16()) < 0;
}

// The blocks after the global layer mask: 16- and 32-bit documents keep
// their layers there, and mark a transparent merged image there. What does
// not hold together ends the reading: the layers are not the picture.
void readTaggedBlocks(BigEndianBytes blocks, PsdLayout& layout) {
  while (blocks.left() >= 12) {
    const std::span<const std::uint8_t> signature = blocks.take(4);
    if (!isSignature(signature, "8BIM") && !isSignature(signature, "8B64")) return;
    const std::span<const std::uint8_t> keyBytes = blocks.take(4);
    const std::string_view key(reinterpret_cast<const char*>(keyBytes.data()), 4);
    const bool longLength = layout.large && hasLongLength(key);
    if (blocks.left() < (longLength ? 8u : 4u)) return;
    const std::uint64_t length = longLength ? blocks.u64() : blocks.u32();
    if (length > blocks.left()) return;
    BigEndianBytes data = blocks.part(length);
    if (key == "Mtrn" || key == "Mt16" || key == "Mt32") layout.mergedTransparency = true;
    if (key == "Layr" || key == "Lr16" || key == "Lr32")
      layout.mergedTransparency = layout.mergedTransparency || saysMergedTransparency(data);
    // Writers pad blocks to 4 bytes; some leave that to the length.
    while (blocks.left() > 0 && blocks.position() % 4 != 0 && blocks.rest()[0] == 0) blocks.skip(1);
  }
}

void readLayerSection(BigEndianBytes section, PsdLayout& layout) {
  const std::size_t lengthBytes = layout.large ? 8 : 4;
  if (section.left() < lengthBytes) return;
  const std::uint64_t infoLength = section.read(lengthBytes);
  if (infoLength > section.left()) return;
  layout.mergedTransparency = saysMergedTransparency(section.part(infoLength));
  if (section.left() < 4) return;
  const std::uint32_t maskLength = section.u32(); // global layer mask
  if (maskLength > section.left()) return;
  section.skip(maskLength);
  readTaggedBlocks(section.part(section.left()), layout);
}

} // namespace

bool isPsd(std::span<const std::uint8_t> head) {
  return isSignature(head, "8BPS") && head.size() >= 6 && head[4] == 0 && (head[5] == 1 || head[5] == 2);
}

PsdLayout readPsdLayout(const std::string& path, std::span<const std::uint8_t> file) {
  BigEndianBytes in(path, file);
  PsdLayout layout;
  readHeader(path, in, layout);
  layout.colourData = in.take(in.u32());
  readResources(in.part(in.u32()), layout);
  const std::uint64_t layerLength = layout.large ? in.u64() : in.u32();
  readLayerSection(in.part(layerLength), layout);
  layout.imageData = in.rest();
  return layout;
}
