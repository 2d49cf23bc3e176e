#include "platform/stills/heif/heif_boxes.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <set>
#include <string_view>
#include <vector>

namespace {

// Brands of ISO/IEC 23008-12 (HEIF, HEVC in HEIF) and of AVIF, for single
// images and for sequences (whose primary item, when present, is the still).
constexpr std::array<std::string_view, 13> kHeifBrands = {"mif1", "mif2", "msf1", "heic", "heix", "heim", "heis",
                                                          "hevc", "hevx", "hevm", "hevs", "avif", "avis"};

bool isHeifBrand(const std::uint8_t* brand) {
  const std::string_view text(reinterpret_cast<const char*>(brand), 4);
  return std::find(kHeifBrands.begin(), kHeifBrands.end(), text) != kHeifBrands.end();
}

// Reads big-endian fields from a span of bytes; any read past its end sets
// failed and returns 0, so a parse reads on and checks once.
class Reader {
public:
  Reader(const std::uint8_t* data, std::size_t size) : data_(data), size_(size) {}

  std::uint64_t read(std::size_t bytes) {
    if (failed_ || bytes > size_ - at_) {
      failed_ = true;
      return 0;
    }
    std::uint64_t value = 0;
    for (std::size_t i = 0; i < bytes; ++i) value = value << 8 | data_[at_ + i];
    at_ += bytes;
    return value;
  }
  std::uint8_t u8() { return static_cast<std::uint8_t>(read(1)); }
  std::uint16_t u16() { return static_cast<std::uint16_t>(read(2)); }
  std::uint32_t u32() { return static_cast<std::uint32_t>(read(4)); }
  void skip(std::size_t bytes) {
    if (failed_ || bytes > size_ - at_) failed_ = true;
    else at_ += bytes;
  }

  bool failed() const { return failed_; }
  std::size_t position() const { return at_; }
  std::size_t left() const { return failed_ ? 0 : size_ - at_; }
  const std::uint8_t* here() const { return data_ + at_; }

private:
  const std::uint8_t* data_;
  std::size_t size_;
  std::size_t at_ = 0;
  bool failed_ = false;
};

struct Box {
  std::uint32_t type = 0;
  const std::uint8_t* body = nullptr;
  std::size_t size = 0; // of the body
};

constexpr std::uint32_t fourcc(const char (&code)[5]) {
  return std::uint32_t(std::uint8_t(code[0])) << 24 | std::uint32_t(std::uint8_t(code[1])) << 16 |
         std::uint32_t(std::uint8_t(code[2])) << 8 | std::uint32_t(std::uint8_t(code[3]));
}

// The boxes laid end to end in data; nothing when one runs past the end,
// unless untilCut, which ends the list there instead.
std::optional<std::vector<Box>> boxesIn(const std::uint8_t* data, std::size_t size, bool untilCut = false) {
  std::vector<Box> boxes;
  Reader reader(data, size);
  while (reader.left() > 0) {
    const std::size_t start = reader.position();
    std::uint64_t length = reader.u32();
    const std::uint32_t type = reader.u32();
    if (length == 1) length = reader.read(8);
    else if (length == 0) length = size - start; // to the end of the enclosing data
    const std::size_t header = reader.position() - start;
    if (reader.failed() || length < header || length > size - start) {
      if (untilCut) break;
      return std::nullopt;
    }
    boxes.push_back({type, data + reader.position(), static_cast<std::size_t>(length - header)});
    reader.skip(static_cast<std::size_t>(length - header));
  }
  return boxes;
}

struct Extent {
  std::uint64_t offset = 0, length = 0;
};

struct ItemLocation {
  std::uint32_t id = 0;
  int constructionMethod = 0;
  std::uint16_t dataReference = 0;
  std::vector<Extent> extents; // offsets with the base offset added
};

bool isFieldSize(unsigned bytes) { return bytes == 0 || bytes == 4 || bytes == 8; }

// The item location box ('iloc'), versions 0 to 2.
std::optional<std::vector<ItemLocation>> itemLocations(const Box& iloc) {
  Reader reader(iloc.body, iloc.size);
  const std::uint8_t version = reader.u8();
  reader.skip(3); // flags
  const std::uint8_t sizes = reader.u8(), moreSizes = reader.u8();
  const unsigned offsetSize = sizes >> 4, lengthSize = sizes & 15, baseOffsetSize = moreSizes >> 4;
  const unsigned indexSize = version >= 1 ? moreSizes & 15 : 0;
  if (version > 2 || !isFieldSize(offsetSize) || !isFieldSize(lengthSize) || !isFieldSize(baseOffsetSize) ||
      !isFieldSize(indexSize))
    return std::nullopt;
  const std::uint32_t count = version < 2 ? reader.u16() : reader.u32();
  std::vector<ItemLocation> items;
  for (std::uint32_t i = 0; i < count && !reader.failed(); ++i) {
    ItemLocation item;
    item.id = version < 2 ? reader.u16() : reader.u32();
    if (version >= 1) item.constructionMethod = reader.u16() & 15;
    item.dataReference = reader.u16();
    const std::uint64_t base = reader.read(baseOffsetSize);
    const std::uint16_t extents = reader.u16();
    for (std::uint16_t e = 0; e < extents && !reader.failed(); ++e) {
      reader.read(indexSize);
      const std::uint64_t offset = reader.read(offsetSize);
      item.extents.push_back({base + offset, reader.read(lengthSize)});
    }
    items.push_back(std::move(item));
  }
  if (reader.failed()) return std::nullopt;
  return items;
}

struct DerivedItems {
  std::set<std::uint32_t> grids, overlays;
};

// The ids of grid and overlay items in the item information box ('iinf'),
// added to found.
bool findDerivedItems(const Box& iinf, DerivedItems& found) {
  Reader reader(iinf.body, iinf.size);
  const std::uint8_t version = reader.u8();
  reader.skip(3);
  reader.read(version == 0 ? 2 : 4); // the entry count; the boxes that follow are what counts
  if (reader.failed()) return false;
  std::optional<std::vector<Box>> entries = boxesIn(reader.here(), reader.left());
  if (!entries) return false;
  for (const Box& entry : *entries) {
    if (entry.type != fourcc("infe")) continue;
    Reader infe(entry.body, entry.size);
    const std::uint8_t infeVersion = infe.u8();
    infe.skip(3);
    if (infeVersion < 2) continue; // no item type: not a picture item
    const std::uint32_t id = infeVersion == 2 ? infe.u16() : infe.u32();
    infe.skip(2); // protection index
    const std::uint32_t type = infe.u32();
    if (infe.failed()) return false;
    if (type == fourcc("grid")) found.grids.insert(id);
    if (type == fourcc("iovl")) found.overlays.insert(id);
  }
  return true;
}

// The first bytes of an item's data, up to count, gathered over its extents:
// from the file (construction method 0) or the meta box's item data (1).
// Nothing for data elsewhere (another file, another item).
std::optional<std::vector<std::uint8_t>> itemHead(const ItemLocation& item, const std::uint8_t* file, std::size_t fileSize,
                                                  const Box* idat, std::size_t count) {
  if (item.dataReference != 0 || item.constructionMethod > 1) return std::nullopt;
  if (item.constructionMethod == 1 && !idat) return std::nullopt;
  const std::uint8_t* source = item.constructionMethod == 0 ? file : idat->body;
  const std::size_t sourceSize = item.constructionMethod == 0 ? fileSize : idat->size;
  std::vector<std::uint8_t> head;
  for (const Extent& extent : item.extents) {
    if (head.size() >= count) break;
    if (extent.offset > sourceSize) return std::nullopt;
    const std::uint64_t available = sourceSize - extent.offset;
    // A length of 0 stands for everything up to the end of the source.
    const std::uint64_t length = extent.length == 0 ? available : extent.length;
    if (length > available) return std::nullopt;
    const std::size_t take = static_cast<std::size_t>(std::min<std::uint64_t>(length, count - head.size()));
    head.insert(head.end(), source + extent.offset, source + extent.offset + take);
  }
  return head;
}

// The canvas a grid ('grid') or overlay ('iovl') item's data declares, in
// pixels; nothing when the data is too short to say.
std::optional<std::int64_t> canvasPixels(const std::vector<std::uint8_t>& data, bool overlay) {
  Reader reader(data.data(), data.size());
  reader.u8(); // version
  const bool wideFields = reader.u8() & 1;
  reader.skip(overlay ? 8 : 2); // an overlay's background colour; a grid's rows and columns
  const std::uint64_t width = reader.read(wideFields ? 4 : 2), height = reader.read(wideFields ? 4 : 2);
  if (reader.failed()) return std::nullopt;
  return static_cast<std::int64_t>(width * height); // each below 2^32: the product fits
}

} // namespace

bool hasHeifBrand(const std::uint8_t* head, std::size_t size) {
  if (size < 16 || std::memcmp(head + 4, "ftyp", 4) != 0) return false;
  std::uint32_t boxSize = std::uint32_t(head[0]) << 24 | head[1] << 16 | head[2] << 8 | head[3];
  const std::size_t end = std::min<std::size_t>(size, boxSize < 16 ? 16 : boxSize);
  if (isHeifBrand(head + 8)) return true; // the major brand; a minor version follows it
  for (std::size_t at = 16; at + 4 <= end; at += 4)
    if (isHeifBrand(head + at)) return true;
  return false;
}

std::optional<std::int64_t> largestDerivedCanvas(const std::uint8_t* file, std::size_t size) {
  // A file cut short or with bytes after its last box is read as far as its
  // boxes are whole; its item boxes must be among them.
  std::optional<std::vector<Box>> top = boxesIn(file, size, true);
  if (!top || std::none_of(top->begin(), top->end(), [](const Box& box) { return box.type == fourcc("meta"); }))
    return std::nullopt;
  std::int64_t largest = 0;
  // libheif reads the first of each box; every one is looked at here, so that
  // no second copy can hide a claim.
  for (const Box& meta : *top) {
    if (meta.type != fourcc("meta") || meta.size < 4) continue;
    std::optional<std::vector<Box>> children = boxesIn(meta.body + 4, meta.size - 4);
    if (!children) return std::nullopt;
    DerivedItems derived;
    std::vector<ItemLocation> locations;
    const Box* idat = nullptr;
    for (const Box& child : *children) {
      if (child.type == fourcc("iinf")) {
        if (!findDerivedItems(child, derived)) return std::nullopt;
      } else if (child.type == fourcc("iloc")) {
        std::optional<std::vector<ItemLocation>> items = itemLocations(child);
        if (!items) return std::nullopt;
        locations.insert(locations.end(), items->begin(), items->end());
      } else if (child.type == fourcc("idat") && !idat) {
        idat = &child;
      }
    }
    for (const ItemLocation& item : locations) {
      for (bool overlay : {false, true}) {
        if (!(overlay ? derived.overlays : derived.grids).count(item.id)) continue;
        // An overlay's canvas ends at byte 18 with 32-bit fields; a grid's at 12.
        std::optional<std::vector<std::uint8_t>> head = itemHead(item, file, size, idat, overlay ? 18 : 12);
        std::optional<std::int64_t> canvas = head ? canvasPixels(*head, overlay) : std::nullopt;
        if (!canvas) return std::nullopt;
        largest = std::max(largest, *canvas);
      }
    }
  }
  return largest;
}
