/*
 * Assembles HEIF files in memory from nested, length-prefixed boxes, so that tests can put chosen
 * grids and properties around real coded pictures. makeHeifFixture, the one function here that
 * writes to disk, has heif-enc encode a picture; hevcPictureOf lifts the decoder configuration and
 * coded data out of such a file's bytes. heicOf and heicGrid describe these as items with
 * properties and leave the container to heifFile. The property functions return complete boxes to
 * hand to heicOf, while withNclxCodes patches a finished file.
 */
#include "support/heif_fixtures.h"

#include <filesystem>
#include <stdexcept>
#include <unistd.h>

#include "support/fixtures.h"

namespace {

// Most significant byte first; bits that do not fit are dropped without notice. 258 in 2 bytes is
// 01 02.
std::string bigEndian(std::uint64_t value, int bytes) {
  std::string out;
  for (int i = bytes - 1; i >= 0; --i) out += static_cast<char>((value >> (8 * i)) & 0xFF);
  return out;
}

// The size counts its own 4 bytes and the type's 4 as well: a 1-byte payload makes a box of size
// 9. The type must be exactly four characters.
std::string box(const std::string& type, const std::string& payload) {
  return bigEndian(8 + payload.size(), 4) + type + payload;
}

std::string fullBox(const std::string& type, int version, std::uint32_t flags, const std::string& payload) {
  return box(type, bigEndian(static_cast<std::uint64_t>(version), 1) + bigEndian(flags, 3) + payload);
}

// The body of the first box of type in bytes (searched as text: the fixtures
// are small and made by us).
std::string boxBody(const std::string& bytes, const std::string& type) {
  // The match is the type field, so the size lies in the 4 bytes before it and the body starts 4
  // bytes after. A size of 20 leaves a body of 12. Sizes below 8, which include the special values
  // 0 and 1, are refused.
  std::size_t at = bytes.find(type);
  if (at == std::string::npos || at < 4) throw std::runtime_error("no " + type + " box");
  std::size_t size = 0;
  for (int i = 0; i < 4; ++i) size = size << 8 | static_cast<unsigned char>(bytes[at - 4 + i]);
  if (size < 8 || at - 4 + size > bytes.size()) throw std::runtime_error("bad " + type + " box");
  return bytes.substr(at + 4, size - 8);
}

std::string ispe(std::uint32_t width, std::uint32_t height) {
  return fullBox("ispe", 0, 0, bigEndian(width, 4) + bigEndian(height, 4));
}

// One entry of the file: a coded picture, or a grid that is derived from others.
struct Item {
  std::uint16_t id;
  std::string type;
  bool hidden;
  std::vector<int> properties; // 1-based indices into the property container
  std::string data;
  bool inItemData; // in the meta box's 'idat' rather than in 'mdat'
};

// A file of items, the first of them primary; properties are the boxes of
// the property container.
std::string heifFile(const std::vector<Item>& items, const std::vector<std::string>& properties,
                     const std::vector<std::pair<std::uint16_t, std::vector<std::uint16_t>>>& derivedFrom) {
  const std::string ftyp = box("ftyp", "heic" + bigEndian(0, 4) + "mif1heic");
  // Builds the whole meta box for media data that starts at mdatStart. It runs twice, first to
  // learn its own size and then with the real position.
  auto meta = [&](std::uint32_t mdatStart) {
    std::string infos, locations, itemData, references, associations;
    std::uint32_t mdatAt = mdatStart;
    for (const Item& item : items) {
      // Flag 1 hides the item from viewers. The closing zero byte ends an empty item name.
      infos += fullBox("infe", 2, item.hidden ? 1 : 0, bigEndian(item.id, 2) + bigEndian(0, 2) + item.type + '\0');
      // Offsets into 'idat' count from the start of its payload, those into 'mdat' from the start
      // of the file; the construction method, 1 or 0, tells the reader which applies.
      std::uint32_t offset = item.inItemData ? static_cast<std::uint32_t>(itemData.size()) : mdatAt;
      locations += bigEndian(item.id, 2) + bigEndian(item.inItemData ? 1 : 0, 2) + bigEndian(0, 2) + bigEndian(1, 2) +
                   bigEndian(offset, 4) + bigEndian(item.data.size(), 4);
      if (item.inItemData) itemData += item.data;
      else mdatAt += static_cast<std::uint32_t>(item.data.size());
      associations += bigEndian(item.id, 2) + bigEndian(item.properties.size(), 1);
      // The top bit marks the property as essential and the other 7 hold its index, so property 2
      // is written 0x82. Indices must stay below 128, which limits a grid to 63 tiles at two
      // properties each.
      for (int property : item.properties) associations += bigEndian(0x80u | static_cast<unsigned>(property), 1);
    }
    for (const auto& [from, to] : derivedFrom) {
      std::string ids;
      for (std::uint16_t id : to) ids += bigEndian(id, 2);
      // The order of the ids matters: a grid places its tiles in this order, row by row.
      references += box("dimg", bigEndian(from, 2) + bigEndian(to.size(), 2) + ids);
    }
    std::string container;
    for (const std::string& property : properties) container += property;
    // 0x44 in 'iloc' declares 4-byte offsets and 4-byte lengths, matching the entries built above.
    // 'iref' and 'idat' are left out when they would be empty.
    return fullBox("meta", 0, 0,
                   fullBox("hdlr", 0, 0, bigEndian(0, 4) + "pict" + std::string(12, '\0') + '\0') +
                       fullBox("pitm", 0, 0, bigEndian(items.front().id, 2)) +
                       fullBox("iinf", 0, 0, bigEndian(items.size(), 2) + infos) +
                       (references.empty() ? "" : fullBox("iref", 0, 0, references)) +
                       box("iprp", box("ipco", container) +
                                       fullBox("ipma", 0, 0, bigEndian(items.size(), 4) + associations)) +
                       (itemData.empty() ? "" : box("idat", itemData)) +
                       fullBox("iloc", 1, 0, bigEndian(0x44, 1) + bigEndian(0, 1) + bigEndian(items.size(), 2) +
                                                 locations));
  };
  // Every offset field has a fixed width, so the meta box's size does not
  // depend on where the data lands.
  const std::size_t metaSize = meta(0).size();
  // Must join the data in the same item order in which meta advanced mdatAt.
  std::string mdat;
  for (const Item& item : items)
    if (!item.inItemData) mdat += item.data;
  // The 8 skips the header of 'mdat', so the first offset lands on its payload.
  return ftyp + meta(static_cast<std::uint32_t>(ftyp.size() + metaSize + 8)) + box("mdat", mdat);
}

} // namespace

// png is a file name inside the fixture folder, not a path, and must exist already.
// heifEncArguments reaches the shell unquoted, so several options can be given.
std::string makeHeifFixture(const std::string& name, const std::string& png, const std::string& heifEncArguments) {
  std::string path = fixtureDir() + "/" + name;
  if (std::filesystem::exists(path)) return path;
  // heif-enc chooses AVIF or HEIC by the output's extension, which the
  // temporary keeps.
  std::string partial = fixtureDir() + "/.partial-" + std::to_string(::getpid()) + "-" + name;
  int status = 0;
  std::string errors = runCommand("heif-enc " + heifEncArguments + " " + shellQuote(fixtureDir() + "/" + png) +
                                      " -o " + shellQuote(partial) + " 2>&1",
                                  &status);
  // An exit status of 0 without an output file counts as failure too.
  if (status != 0 || !std::filesystem::exists(partial)) {
    std::filesystem::remove(partial);
    throw std::runtime_error("heif-enc could not make " + name + ": " + errors);
  }
  std::filesystem::rename(partial, path);
  return path;
}

// The whole 'mdat' body is taken as one picture, so heic must hold a single coded image. Its size
// is not read from the file: the caller has to state it correctly.
HevcPicture hevcPictureOf(const std::string& heic, std::uint32_t width, std::uint32_t height) {
  return {box("hvcC", boxBody(heic, "hvcC")), boxBody(heic, "mdat"), width, height};
}

// Only the turns modulo 4 are kept: 5 is written as 1 and -1 as 3.
std::string rotationProperty(int quarterTurns) { return box("irot", bigEndian(static_cast<std::uint64_t>(quarterTurns & 3), 1)); }

std::string mirrorProperty(int axis) { return box("imir", bigEndian(static_cast<std::uint64_t>(axis & 1), 1)); }

std::string colourProperty(int primaries, int transfer, int matrix, bool fullRange) {
  return box("colr", "nclx" + bigEndian(static_cast<std::uint64_t>(primaries), 2) +
                         bigEndian(static_cast<std::uint64_t>(transfer), 2) +
                         bigEndian(static_cast<std::uint64_t>(matrix), 2) + bigEndian(fullRange ? 0x80 : 0, 1));
}

// Skips the 8 characters of the match and overwrites two 2-byte codes. The length stays the same,
// so box sizes and item offsets remain valid; matrix and range are kept.
std::string withNclxCodes(std::string file, int primaries, int transfer) {
  std::size_t at = file.find("colrnclx");
  if (at == std::string::npos || at + 12 > file.size()) throw std::runtime_error("no nclx colour property");
  file.replace(at + 8, 4, bigEndian(static_cast<std::uint64_t>(primaries), 2) + bigEndian(static_cast<std::uint64_t>(transfer), 2));
  return file;
}

// The caller's properties follow the configuration and the size in the order given, which is also
// the order in which a reader applies rotations and mirrors.
std::string heicOf(const HevcPicture& picture, const std::vector<std::string>& properties) {
  std::vector<std::string> all = {picture.configuration, ispe(picture.width, picture.height)};
  all.insert(all.end(), properties.begin(), properties.end());
  std::vector<int> indices;
  for (std::size_t i = 1; i <= all.size(); ++i) indices.push_back(static_cast<int>(i));
  return heifFile({{1, "hvc1", false, indices, picture.data, false}}, all, {});
}

// tiles go row by row and should number columns × rows, which is not checked. Both counts are
// stored less one in a byte, so each can be 1 to 256.
std::string heicGrid(const std::vector<HevcPicture>& tiles, int columns, int rows, std::uint32_t width,
                     std::uint32_t height, PictureSize propertySays) {
  // Sizes up to 65535 take 2-byte fields; if either side is larger, both take 4 and the flag says
  // so.
  const bool wide = width > 0xFFFF || height > 0xFFFF;
  const std::string grid = bigEndian(0, 1) + bigEndian(wide ? 1 : 0, 1) + bigEndian(static_cast<std::uint64_t>(rows - 1), 1) +
                           bigEndian(static_cast<std::uint64_t>(columns - 1), 1) + bigEndian(width, wide ? 4 : 2) +
                           bigEndian(height, wide ? 4 : 2);
  // A width of 0 means the caller states no separate size, so the property agrees with the grid
  // itself.
  if (propertySays.width == 0) propertySays = {width, height};
  std::vector<std::string> properties = {ispe(propertySays.width, propertySays.height)};
  std::vector<Item> items = {{1, "grid", false, {1}, grid, true}};
  std::vector<std::uint16_t> tileIds;
  for (const HevcPicture& tile : tiles) {
    properties.push_back(tile.configuration);
    properties.push_back(ispe(tile.width, tile.height));
    // The grid is item 1 and owns property 1. The first tile is thus item 2 with properties 2 and
    // 3, the next item 3 with 4 and 5.
    const auto id = static_cast<std::uint16_t>(items.size() + 1);
    const int last = static_cast<int>(properties.size());
    items.push_back({id, "hvc1", true, {last - 1, last}, tile.data, false});
    tileIds.push_back(id);
  }
  return heifFile(items, properties, {{1, tileIds}});
}
