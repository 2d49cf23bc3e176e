#include "platform/stills/netpbm/netpbm_header.h"

#include <charconv>
#include <string_view>

#include "platform/stills/common/still_reader.h"

namespace {

bool isSpace(std::uint8_t c) { return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r'; }

// Header fields: decimal numbers and words between whitespace, where a '#'
// starts a comment running to the end of its line.
class HeaderText {
public:
  HeaderText(const std::string& path, std::span<const std::uint8_t> bytes) : path_(path), bytes_(bytes) {}

  void skipSpace() {
    while (at_ < bytes_.size()) {
      if (bytes_[at_] == '#') {
        while (at_ < bytes_.size() && bytes_[at_] != '\n' && bytes_[at_] != '\r') ++at_;
      } else if (isSpace(bytes_[at_])) {
        ++at_;
      } else {
        return;
      }
    }
  }
  std::string_view word() {
    skipSpace();
    const std::size_t start = at_;
    while (at_ < bytes_.size() && !isSpace(bytes_[at_]) && bytes_[at_] != '#') ++at_;
    return {reinterpret_cast<const char*>(bytes_.data()) + start, at_ - start};
  }
  std::uint32_t number(std::uint32_t most) {
    const std::string_view text = word();
    std::uint64_t value = 0;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (text.empty() || error != std::errc() || end != text.data() + text.size() || value > most)
      fail("the header is damaged");
    return static_cast<std::uint32_t>(value);
  }
  // The rest of the current line, for PAM's "KEY value" lines.
  std::string_view line() {
    const std::size_t start = at_;
    while (at_ < bytes_.size() && bytes_[at_] != '\n') ++at_;
    std::string_view text(reinterpret_cast<const char*>(bytes_.data()) + start, at_ - start);
    if (at_ < bytes_.size()) ++at_;
    return text;
  }
  bool atEnd() const { return at_ >= bytes_.size(); }
  // The raster follows the last field after one whitespace character.
  std::size_t rasterStart() {
    if (at_ >= bytes_.size() || !isSpace(bytes_[at_])) fail("the header is damaged");
    return at_ + 1;
  }
  std::size_t at() const { return at_; }
  void skip(std::size_t count) { at_ += count; }
  [[noreturn]] void fail(const std::string& reason) const { refuseStill(path_, reason); }

private:
  const std::string& path_;
  std::span<const std::uint8_t> bytes_;
  std::size_t at_ = 0;
};

// Large enough for any picture we draw; the size is bounded later.
constexpr std::uint32_t kMostSide = 1u << 30;

std::string_view trimmed(std::string_view text) {
  while (!text.empty() && isSpace(static_cast<std::uint8_t>(text.front()))) text.remove_prefix(1);
  while (!text.empty() && isSpace(static_cast<std::uint8_t>(text.back()))) text.remove_suffix(1);
  return text;
}

// The channels a PAM tuple type names; unknown types by their depth.
int channelsOf(std::string_view tupleType, int depth) {
  if (tupleType == "BLACKANDWHITE" || tupleType == "GRAYSCALE") return 1;
  if (tupleType == "BLACKANDWHITE_ALPHA" || tupleType == "GRAYSCALE_ALPHA") return 2;
  if (tupleType == "RGB") return 3;
  if (tupleType == "RGB_ALPHA") return 4;
  return depth < 4 ? depth : 4;
}

NetpbmHeader pamHeader(HeaderText& text) {
  NetpbmHeader header;
  std::string tupleType;
  bool sized[4] = {};
  text.line(); // the rest of the "P7" line
  for (;;) {
    if (text.atEnd()) text.fail("the header is cut short");
    const std::string_view line = trimmed(text.line());
    if (line.empty() || line.front() == '#') continue;
    const std::string_view key = line.substr(0, line.find_first_of(" \t"));
    if (key == "ENDHDR") break;
    const std::string_view value = trimmed(line.substr(key.size()));
    auto number = [&](std::uint32_t most) {
      std::uint64_t parsed = 0;
      const auto [end, error] = std::from_chars(value.data(), value.data() + value.size(), parsed);
      if (value.empty() || error != std::errc() || end != value.data() + value.size() || parsed > most)
        text.fail("the header is damaged");
      return static_cast<std::uint32_t>(parsed);
    };
    if (key == "WIDTH") header.width = static_cast<int>(number(kMostSide)), sized[0] = true;
    else if (key == "HEIGHT") header.height = static_cast<int>(number(kMostSide)), sized[1] = true;
    else if (key == "DEPTH") header.depth = static_cast<int>(number(64)), sized[2] = true;
    else if (key == "MAXVAL") header.maxval = number(65535), sized[3] = true;
    else if (key == "TUPLTYPE") tupleType += (tupleType.empty() ? "" : " ") + std::string(value);
  }
  if (!sized[0] || !sized[1] || !sized[2] || !sized[3] || header.depth < 1 || header.maxval < 1)
    text.fail("the header is damaged");
  header.channels = channelsOf(tupleType, header.depth);
  if (header.channels > header.depth) text.fail("the tuple type needs more samples than the depth");
  header.raster = NetpbmHeader::Raster::binary;
  header.rasterAt = text.at();
  return header;
}

NetpbmHeader floatMapHeader(HeaderText& text, char kind) {
  NetpbmHeader header;
  header.raster = kind == 'F' || kind == 'f' ? NetpbmHeader::Raster::floats : NetpbmHeader::Raster::halves;
  header.channels = header.depth = kind == 'F' || kind == 'H' ? 3 : 1;
  header.width = static_cast<int>(text.number(kMostSide));
  header.height = static_cast<int>(text.number(kMostSide));
  // The scale's sign gives the byte order; its size is not applied, as by
  // the format's usual readers.
  const std::string_view scale = text.word();
  double value = 0;
  const auto [end, error] = std::from_chars(scale.data(), scale.data() + scale.size(), value);
  if (scale.empty() || error != std::errc() || end != scale.data() + scale.size()) text.fail("the header is damaged");
  header.littleEndian = value < 0;
  header.rasterAt = text.rasterStart();
  return header;
}

} // namespace

bool hasNetpbmSignature(std::span<const std::uint8_t> head) {
  if (head.size() < 3 || head[0] != 'P' || !isSpace(head[2])) return false;
  const std::uint8_t kind = head[1];
  return (kind >= '1' && kind <= '7') || kind == 'F' || kind == 'f' || kind == 'H' || kind == 'h';
}

NetpbmHeader netpbmHeader(const std::string& path, std::span<const std::uint8_t> bytes) {
  HeaderText text(path, bytes);
  if (!hasNetpbmSignature(bytes)) text.fail("not a netpbm file");
  const char kind = static_cast<char>(bytes[1]);
  text.skip(2);
  if (kind == '7') return pamHeader(text);
  if (kind == 'F' || kind == 'f' || kind == 'H' || kind == 'h') return floatMapHeader(text, kind);

  NetpbmHeader header;
  const bool bitmap = kind == '1' || kind == '4';
  const bool plain = kind <= '3';
  header.channels = header.depth = kind == '3' || kind == '6' ? 3 : 1;
  header.width = static_cast<int>(text.number(kMostSide));
  header.height = static_cast<int>(text.number(kMostSide));
  header.maxval = bitmap ? 1 : text.number(65535);
  if (header.maxval < 1) text.fail("the header is damaged");
  if (bitmap) header.raster = plain ? NetpbmHeader::Raster::plainBits : NetpbmHeader::Raster::packedBits;
  else header.raster = plain ? NetpbmHeader::Raster::plainNumbers : NetpbmHeader::Raster::binary;
  // Plain rasters are read as text from where the header's fields end.
  header.rasterAt = plain ? text.at() : text.rasterStart();
  return header;
}
