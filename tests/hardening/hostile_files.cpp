/*
 * Patches good media files held as byte strings so that their headers state other sizes, colour
 * codes or durations, and damages bytes at repeatable places. A public function takes its input,
 * locates a field by a signature, a fixed offset or a short walk through the format, and writes
 * the new value with the bounds-checked helpers at the top. Only the H.264 rewrite can change the
 * length of the data, because its sizes are stored in variable-length codes; the other patches
 * overwrite in place, so sizes and offsets stored elsewhere in the file still hold. Layout
 * mismatches that the checks detect end in unexpectedLayout, which throws.
 */
#include "hardening/hostile_files.h"

#include <algorithm>
#include <bit>
#include <iterator>
#include <stdexcept>
#include <tuple>
#include <utility>
#include <vector>

namespace {

// splitmix64: a small generator whose sequence is the same on every platform
// and library, unlike the distributions of <random>.
class FixedSequence {
public:
  explicit FixedSequence(std::uint64_t seed) : state_(seed) {}
  std::uint64_t next() {
    // Unsigned arithmetic wraps modulo 2^64, so the sequence is defined for every seed, 0
    // included.
    std::uint64_t z = (state_ += 0x9E3779B97F4A7C15u);
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9u;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBu;
    return z ^ (z >> 31);
  }

private:
  std::uint64_t state_;
};

// Being noreturn, it serves as a one-line guard: the code after a failed check is never reached.
[[noreturn]] void unexpectedLayout(const std::string& what) {
  throw std::runtime_error("cannot patch the fixture: " + what);
}

// Returns the offset of the needle's first byte, not of what follows it, so callers add the length
// of the signature themselves.
std::size_t find(const std::string& bytes, const std::string& needle, std::size_t from = 0) {
  std::size_t at = bytes.find(needle, from);
  if (at == std::string::npos) unexpectedLayout("no " + needle);
  return at;
}

// The end is exclusive: a field of 4 bytes at offset 6 needs end 10, which a string of exactly 10
// bytes satisfies.
void need(const std::string& bytes, std::size_t end, const std::string& what) {
  if (end > bytes.size()) unexpectedLayout("short " + what);
}

// Checks the whole field before the first write, so a short file throws with nothing half written.
// 60000 (0xEA60) in 4 bytes becomes 00 00 EA 60.
void putBig(std::string& bytes, std::size_t at, std::uint64_t value, int size) {
  need(bytes, at + static_cast<std::size_t>(size), "field");
  for (int i = 0; i < size; ++i) bytes[at + static_cast<std::size_t>(i)] = static_cast<char>(value >> (8 * (size - 1 - i)));
}

void putLittle(std::string& bytes, std::size_t at, std::uint64_t value, int size) {
  need(bytes, at + static_cast<std::size_t>(size), "field");
  for (int i = 0; i < size; ++i) bytes[at + static_cast<std::size_t>(i)] = static_cast<char>(value >> (8 * i));
}

// Starts from the last byte, the most significant one: 80 3E reads as 0x3E80, 16000. The result
// has 32 bits, so size may be at most 4. The cast to an unsigned byte keeps values from 0x80 up
// from being sign-extended.
std::uint32_t little(const std::string& bytes, std::size_t at, int size) {
  need(bytes, at + static_cast<std::size_t>(size), "field");
  std::uint32_t value = 0;
  for (int i = size - 1; i >= 0; --i) value = value << 8 | static_cast<std::uint8_t>(bytes[at + static_cast<std::size_t>(i)]);
  return value;
}

// The largest value itself is accepted. Without this check the put functions would silently drop
// the high bits, and the file would claim a smaller picture than the test asked for.
void needFits(std::uint32_t width, std::uint32_t height, std::uint32_t largest) {
  if (width > largest || height > largest) unexpectedLayout("a side too large for the format's field");
}

// The bitwise CRC-32 that PNG uses, over from up to but not including to.
std::uint32_t crc32(const std::string& bytes, std::size_t from, std::size_t to) {
  std::uint32_t crc = 0xFFFFFFFFu;
  for (std::size_t i = from; i < to; ++i) {
    crc ^= static_cast<std::uint8_t>(bytes[i]);
    // The subtraction gives all ones when the low bit is set and 0 otherwise, so the polynomial is
    // applied only for a 1 bit, without a branch.
    for (int bit = 0; bit < 8; ++bit) crc = (crc >> 1) ^ (0xEDB88320u & (0u - (crc & 1u)));
  }
  return ~crc;
}

// ---------------------------------------------------------------- H.264

// Emulation prevention: 00 00 03 in a NAL unit stands for 00 00.
std::string unescapeNal(const std::string& nal) {
  std::string out;
  int zeros = 0;
  for (char c : nal) {
    if (zeros >= 2 && c == 3) {
      // Counting restarts after a dropped byte, so 00 00 03 00 00 03 01 becomes 00 00 00 00 01.
      zeros = 0;
      continue;
    }
    out += c;
    zeros = c == 0 ? zeros + 1 : 0;
  }
  return out;
}

std::string escapeNal(const std::string& payload) {
  std::string out;
  int zeros = 0;
  for (char c : payload) {
    // After two zeros, a byte of 0 to 3 gets a 3 in front, so that the payload can never imitate a
    // start code: 00 00 01 becomes 00 00 03 01. The count restarts there, and four zeros become 00
    // 00 03 00 00.
    if (zeros >= 2 && static_cast<std::uint8_t>(c) <= 3) {
      out += '\3';
      zeros = 0;
    }
    out += c;
    zeros = c == 0 ? zeros + 1 : 0;
  }
  return out;
}

// Reads bits from the most significant end of each byte and throws at the end of the data. It
// keeps a reference, so the string must outlive the reader.
class BitReader {
public:
  explicit BitReader(const std::string& bytes) : bytes_(bytes) {}
  int bit() {
    if (position_ >= bytes_.size() * 8) unexpectedLayout("short parameter set");
    int value = static_cast<std::uint8_t>(bytes_[position_ / 8]) >> (7 - position_ % 8) & 1;
    ++position_;
    return value;
  }
  std::uint32_t bits(int count) {
    std::uint32_t value = 0;
    for (int i = 0; i < count; ++i) value = value << 1 | static_cast<std::uint32_t>(bit());
    return value;
  }
  // An Exp-Golomb code: n zeros, a 1, then n more bits. Nine zeros, the 1 and the bits for 488
  // give 511 + 488 = 999.
  std::uint32_t unsignedGolomb() {
    int zeros = 0;
    while (bit() == 0) ++zeros;
    return (1u << zeros) - 1 + bits(zeros);
  }
  std::size_t position() const { return position_; }

private:
  const std::string& bytes_;
  std::size_t position_ = 0;
};

// The counterpart of BitReader: collects single bits and packs them only in bytes(), so fields of
// any length can follow one another without alignment.
class BitWriter {
public:
  void bit(int value) { bits_.push_back(value != 0); }
  void bits(std::uint32_t value, int count) {
    for (int i = count - 1; i >= 0; --i) bit(static_cast<int>(value >> i & 1));
  }
  void unsignedGolomb(std::uint32_t value) {
    // For 999 the coded value is 1000, whose highest bit is bit 9, so 9 zeros and then 10 bits are
    // written, 19 in all. For 3 it is 5 bits.
    const std::uint32_t coded = value + 1;
    int length = 0;
    while (coded >> (length + 1)) ++length;
    bits(0, length);
    bits(coded, length + 1);
  }
  std::string bytes() const {
    // Rounds up to whole bytes; the unused low bits of the last byte stay 0, as the padding after
    // a stop bit must be.
    std::string out((bits_.size() + 7) / 8, '\0');
    for (std::size_t i = 0; i < bits_.size(); ++i)
      if (bits_[i]) out[i / 8] = static_cast<char>(out[i / 8] | 0x80 >> (i % 8));
    return out;
  }

private:
  std::vector<bool> bits_;
};

// Profiles whose parameter sets carry chroma format and bit depths.
bool hasChromaFields(std::uint32_t profile) {
  // A profile missing from this list would have its chroma format read as the next field, and
  // every later field, the size included, would be taken from the wrong place.
  constexpr std::uint32_t profiles[] = {100, 110, 122, 244, 44, 83, 86, 118, 128, 138, 139, 134, 135};
  return std::find(std::begin(profiles), std::end(profiles), profile) != std::end(profiles);
}

// The sequence parameter set rewritten with another size, field by field up
// to the size and bit for bit after it (the rest of the set, its stop bit
// included).
std::string spsWithPictureSize(const std::string& nal, int width, int height) {
  // The first byte is the NAL header, which is kept apart and put back at the end. Escapes are
  // removed first because they would shift the bit positions, and are added anew because the
  // changed bits need them in other places.
  const std::string payload = unescapeNal(nal.substr(1));
  BitReader in(payload);
  BitWriter out;
  auto copyGolomb = [&] {
    std::uint32_t value = in.unsignedGolomb();
    out.unsignedGolomb(value);
    return value;
  };
  auto copyBit = [&] {
    int value = in.bit();
    out.bit(value);
    return value;
  };
  const std::uint32_t profile = in.bits(8);
  out.bits(profile, 8);
  out.bits(in.bits(16), 16); // constraint flags, level
  copyGolomb();              // set id
  if (hasChromaFields(profile)) {
    if (copyGolomb() == 3) copyBit(); // chroma format; separate planes
    copyGolomb();                     // luma bit depth
    copyGolomb();                     // chroma bit depth
    copyBit();                        // lossless bypass
    // A set flag means that scaling lists follow, which this parser cannot step over, so it stops
    // rather than patch the wrong bits.
    if (copyBit()) unexpectedLayout("scaling matrices in the parameter set");
  }
  copyGolomb(); // frame number bits
  // Type 0 has one more field and type 2 has none; type 1 has a longer run of fields that is not
  // parsed here.
  const std::uint32_t orderType = copyGolomb();
  if (orderType == 0) copyGolomb();
  else if (orderType == 1) unexpectedLayout("picture order type 1");
  copyGolomb(); // reference frames
  copyBit();    // gaps allowed
  // The old width and height are read only to move past them.
  in.unsignedGolomb();
  in.unsignedGolomb();
  // The field holds the number of 16-pixel macroblocks minus one: 16000 / 16 - 1 = 999.
  out.unsignedGolomb(static_cast<std::uint32_t>(width / 16 - 1));
  out.unsignedGolomb(static_cast<std::uint32_t>(height / 16 - 1));
  // Moves back over the trailing zeros until stopBit is just past the last 1 bit, the stop bit.
  // The old padding must not be copied, since the new size codes may end the set at another bit of
  // a byte; the writer pads afresh.
  std::size_t stopBit = payload.size() * 8;
  while (stopBit > in.position() && !(static_cast<std::uint8_t>(payload[(stopBit - 1) / 8]) >> (7 - (stopBit - 1) % 8) & 1))
    --stopBit;
  while (in.position() < stopBit) copyBit();
  return nal.substr(0, 1) + escapeNal(out.bytes());
}

// ---------------------------------------------------------------- AV1

// An OBU's header byte and its size field (LEB128) at at: the payload's start
// and size.
struct Obu {
  int type;
  // The payload offset counts from the start of the string given to obuAt, so payload + size is
  // where the next OBU begins.
  std::size_t payload, size;
};

Obu obuAt(const std::string& bytes, std::size_t at) {
  need(bytes, at + 1, "OBU header");
  const auto header = static_cast<std::uint8_t>(bytes[at]);
  if (!(header & 0x02)) unexpectedLayout("an OBU without a size field");
  // Bit 2 of the header announces an extension byte, which is skipped. A header of 0x0A means type
  // 1, no extension and a size field.
  std::size_t p = at + 1 + (header >> 2 & 1), size = 0;
  for (int shift = 0;; shift += 7) {
    need(bytes, p + 1, "OBU size");
    const auto byte = static_cast<std::uint8_t>(bytes[p++]);
    // Seven bits a byte, lowest first; the top bit says that another byte follows. 95 01 is 21 +
    // (1 << 7) = 149.
    size |= std::size_t{byte & 0x7Fu} << shift;
    if (!(byte & 0x80)) break;
  }
  need(bytes, p + size, "OBU");
  return {header >> 3 & 0xF, p, size};
}

// A reduced still-picture sequence header's payload with its colour
// description rewritten; every other bit stays.
std::string sequenceHeaderWithColourCodes(const std::string& payload, int primaries, int transfer, int matrix) {
  // The fields before the colour description are read only to find its bit position, so each must
  // be consumed in stream order and with its exact width.
  BitReader in(payload);
  const std::uint32_t profile = in.bits(3);
  in.bits(1); // still picture
  if (!in.bit()) unexpectedLayout("a sequence header that is not a reduced still-picture one");
  in.bits(5); // level
  // Each field holds a bit count minus one: 5 means that the width takes 6 bits.
  const int widthBits = static_cast<int>(in.bits(4)) + 1, heightBits = static_cast<int>(in.bits(4)) + 1;
  in.bits(widthBits);
  in.bits(heightBits);
  in.bits(6); // superblock size, filter intra, intra edge, superres, CDEF, restoration
  const int highDepth = in.bit();
  // Which bits are present depends on the profile: only profile 2 with high bit depth has the
  // twelve-bit flag, and profile 1 has no monochrome flag.
  if (profile == 2 && highDepth) in.bit(); // twelve bit
  if (profile != 1) in.bit();              // monochrome
  if (!in.bit()) unexpectedLayout("a sequence header without a colour description");
  std::string out = payload;
  // The three codes take 8 bits each, directly after the flag just read, and need not start on a
  // byte boundary, so they are set bit by bit. The payload keeps its length, and the OBU's size
  // field stays right.
  std::size_t at = in.position();
  for (int code : {primaries, transfer, matrix})
    for (int bit = 7; bit >= 0; --bit, ++at) {
      const auto mask = static_cast<char>(0x80 >> (at % 8));
      out[at / 8] = static_cast<char>((code >> bit & 1) ? out[at / 8] | mask : out[at / 8] & ~mask);
    }
  return out;
}

} // namespace

std::string withFlippedBytes(std::string bytes, std::uint64_t seed, std::size_t from, std::size_t to, int count) {
  // An empty range must be refused here, as the modulo below would divide by zero.
  if (from >= to || to > bytes.size()) unexpectedLayout("no bytes to flip");
  FixedSequence sequence(seed);
  for (int i = 0; i < count; ++i) {
    // Each round draws a place, then a mask, in separate statements so that the order is fixed.
    // The mask is 1 to 255, so a round always changes its byte, but a place may be drawn twice and
    // fewer than count bytes may differ in the end.
    std::size_t at = from + sequence.next() % (to - from);
    bytes[at] = static_cast<char>(bytes[at] ^ static_cast<char>(1 + sequence.next() % 255));
  }
  return bytes;
}

std::string pngClaiming(std::string png, std::uint32_t width, std::uint32_t height) {
  const std::size_t header = find(png, "IHDR");
  putBig(png, header + 4, width, 4);
  putBig(png, header + 8, height, 4);
  // Must come after both sizes are written, since the checksum covers them.
  putBig(png, header + 17, crc32(png, header, header + 17), 4); // over the type and the 13 bytes of data
  return png;
}

std::string gifClaiming(std::string gif, std::uint32_t width, std::uint32_t height) {
  needFits(width, height, 0xFFFF);
  putLittle(gif, 6, width, 2);
  putLittle(gif, 8, height, 2);
  const auto flags = static_cast<std::uint8_t>(gif.at(10));
  // The signature and screen descriptor take 13 bytes. The low three flag bits give the table's
  // size: 7 means 3 << 8 = 768 bytes, so the blocks start at 781.
  std::size_t at = 13 + ((flags & 0x80) ? 3u << ((flags & 7) + 1) : 0u); // after the global colour table
  while (at < gif.size() && gif[at] == 0x21) { // extension blocks: label, then sub-blocks up to an empty one
    // Skips the introducer and label to reach the first sub-block's length byte. 21 F9 04, four
    // data bytes and 00 make 8 bytes in all.
    at += 2;
    while (at < gif.size() && gif[at] != 0) at += 1 + static_cast<std::uint8_t>(gif[at]);
    ++at;
  }
  if (at >= gif.size() || gif[at] != 0x2C) unexpectedLayout("no image descriptor");
  putLittle(gif, at + 5, width, 2);
  putLittle(gif, at + 7, height, 2);
  return gif;
}

std::string bmpClaiming(std::string bmp, std::uint32_t width, std::uint32_t height) {
  if (!bmp.starts_with("BM")) unexpectedLayout("no BMP signature");
  // The fields are signed 32-bit integers, so larger values would read as negative.
  needFits(width, height, 0x7FFFFFFF);
  putLittle(bmp, 18, width, 4);
  putLittle(bmp, 22, height, 4);
  return bmp;
}

std::string tiffClaiming(std::string tiff, std::uint32_t width, std::uint32_t height) {
  // The explicit length keeps the final zero byte, which a plain literal would lose.
  if (!tiff.starts_with(std::string("II*\0", 4))) unexpectedLayout("not a little-endian TIFF");
  const std::size_t directory = little(tiff, 4, 4);
  const std::uint32_t entries = little(tiff, directory, 2);
  for (std::uint32_t i = 0; i < entries; ++i) {
    // The directory starts with a 2-byte count, followed by entries of 12 bytes: tag (2), type
    // (2), count (4), value (4).
    const std::size_t entry = directory + 2 + 12 * i;
    const std::uint32_t tag = little(tiff, entry, 2), type = little(tiff, entry + 2, 2);
    if (tag != 256 && tag != 257) continue;
    putLittle(tiff, entry + 8, tag == 256 ? width : height, type == 3 ? 2 : 4); // SHORT or LONG
  }
  return tiff;
}

std::string jpegClaiming(std::string jpeg, std::uint32_t width, std::uint32_t height) {
  needFits(width, height, 0xFFFF);
  // Tries the baseline marker first, then the progressive one. The search covers all the bytes, so
  // a JPEG frame inside a container is found too.
  std::size_t frame = jpeg.find("\xFF\xC0");
  if (frame == std::string::npos) frame = find(jpeg, "\xFF\xC2");
  // After the marker come the length (2) and the precision (1), then the height before the width.
  putBig(jpeg, frame + 5, height, 2);
  putBig(jpeg, frame + 7, width, 2);
  return jpeg;
}

std::string webpClaiming(std::string webp, std::uint32_t width, std::uint32_t height) {
  needFits(width, height, 0x3FFF);
  // The space in the chunk name tells lossy data from VP8L and VP8X; the three bytes are the key
  // frame's start code, with the sizes right behind it.
  const std::size_t start = find(webp, "\x9D\x01\x2A", find(webp, "VP8 "));
  putLittle(webp, start + 3, width, 2); // the top two bits, a scaling hint, left at 0
  putLittle(webp, start + 5, height, 2);
  return webp;
}

std::string h264WithPictureSize(const std::string& annexB, int width, int height) {
  std::string out;
  bool rewrote = false;
  // Four-byte start codes are found too, as they end in the same three bytes. Anything before the
  // first start code is not copied.
  std::size_t at = annexB.find(std::string("\0\0\1", 3));
  while (at != std::string::npos) {
    const std::size_t start = at + 3;
    std::size_t end = annexB.find(std::string("\0\0\1", 3), start);
    // Kept apart from end, which may step back by one below: the next round must resume at the
    // match itself.
    std::size_t next = end;
    if (end == std::string::npos) end = annexB.size();
    else if (end > start && annexB[end - 1] == 0) --end; // the leading zero of a four-byte start code
    std::string nal = annexB.substr(start, end - start);
    // The low five bits of the header are the NAL type. The stream has no length fields, so a
    // parameter set may grow without other changes.
    if (!nal.empty() && (nal[0] & 0x1F) == 7) {
      nal = spsWithPictureSize(nal, width, height);
      rewrote = true;
    }
    out += std::string("\0\0\0\1", 4) + nal;
    at = next;
  }
  if (!rewrote) unexpectedLayout("no sequence parameter set");
  return out;
}

// Searches for avc1 only after stsd, because the same four letters may stand among the brands at
// the start of the file.
std::string mp4Claiming(std::string mp4, std::uint16_t width, std::uint16_t height) {
  // Visual sample entry: reserved (6), data reference (2), pre-defined and
  // reserved (16), then width and height.
  const std::size_t entry = find(mp4, "avc1", find(mp4, "stsd"));
  putBig(mp4, entry + 4 + 24, width, 2);
  putBig(mp4, entry + 4 + 26, height, 2);
  // Track header: version and flags, times and ids (20 bytes, 32 in version
  // 1), reserved (8), layer to volume (8), matrix (36), then width and height
  // in 16.16 fixed point.
  const std::size_t header = find(mp4, "tkhd");
  need(mp4, header + 5, "track header");
  const std::size_t size = header + 4 + 4 + (mp4[header + 4] == 1 ? 32 : 20) + 8 + 8 + 36;
  // Widened to 32 bits before the shift: 40000 << 16 is 2621440000, too large for a signed int.
  putBig(mp4, size, std::uint32_t{width} << 16, 4);
  putBig(mp4, size + 4, std::uint32_t{height} << 16, 4);
  return mp4;
}

std::string matroskaClaiming(std::string mkv, std::uint16_t oldWidth, std::uint16_t oldHeight, std::uint16_t newWidth,
                             std::uint16_t newHeight) {
  // An unsigned element: its id, its size as one byte (0x80 | 2), its value.
  auto element = [](char id, std::uint16_t value) {
    // 16000 as a width becomes B0 82 3E 80. A small new value keeps its two bytes, with a leading
    // zero, so the replacement has the same length and the enclosing sizes stay right.
    return std::string{id, '\x82', static_cast<char>(value >> 8), static_cast<char>(value & 0xFF)};
  };
  for (auto [id, from, to] : {std::tuple{'\xB0', oldWidth, newWidth}, std::tuple{'\xBA', oldHeight, newHeight}}) {
    if (from < 256) unexpectedLayout("a side not written in two bytes");
    const std::size_t at = find(mkv, element(id, from));
    // A second match could be another track or chance bytes in the media data, so the function
    // refuses to choose.
    if (mkv.find(element(id, from), at + 1) != std::string::npos) unexpectedLayout("two video sizes");
    mkv.replace(at, 4, element(id, to));
  }
  return mkv;
}

std::string mp4WithPixelAspect(std::string mp4, std::uint32_t horizontal, std::uint32_t vertical) {
  const std::size_t box = find(mp4, "pasp");
  // The two 32-bit spacings follow the box type directly. The box must already be in the file, as
  // none is added.
  putBig(mp4, box + 4, horizontal, 4);
  putBig(mp4, box + 8, vertical, 4);
  return mp4;
}

std::string avifWithColourCodes(std::string avif, int primaries, int transfer, int matrix) {
  const std::size_t data = find(avif, "mdat") + 4;
  int rewritten = 0;
  // Walks OBU after OBU to the end of the file, so the media data must be the last box and hold
  // nothing else. The replacement has the same length, which keeps the offsets in obu valid for
  // the step to the next one.
  for (std::size_t at = data; at < avif.size();) {
    const Obu obu = obuAt(avif, at);
    if (obu.type == 1) { // sequence header
      avif.replace(obu.payload, obu.size,
                   sequenceHeaderWithColourCodes(avif.substr(obu.payload, obu.size), primaries, transfer, matrix));
      ++rewritten;
    }
    at = obu.payload + obu.size;
  }
  if (rewritten == 0) unexpectedLayout("no sequence header");
  return avif;
}

std::string matroskaWithColourCodes(std::string mkv, int primaries, int transfer, int matrix) {
  // MatrixCoefficients, TransferCharacteristics, Primaries: a two-byte id,
  // the size 1 (0x81), the value.
  for (auto [id, code] : {std::pair{std::string("\x55\xB1"), matrix}, std::pair{std::string("\x55\xBA"), transfer},
                          std::pair{std::string("\x55\xBB"), primaries}}) {
    // Including the size byte in the search makes a chance match less likely and ensures that the
    // value is a single byte, 3 bytes after the id.
    const std::size_t at = find(mkv, id + "\x81");
    mkv[at + 3] = static_cast<char>(code);
  }
  return mkv;
}

std::string matroskaWithDuration(std::string mkv, double ticks) {
  const std::size_t at = find(mkv, "\x44\x89\x88"); // Duration, 8 bytes
  // The double's bits are written unchanged, highest byte first, so infinities, NaN and negative
  // values pass through as well. 1000.0 is 40 8F 40 followed by five zero bytes.
  putBig(mkv, at + 3, std::bit_cast<std::uint64_t>(ticks), 8);
  return mkv;
}
