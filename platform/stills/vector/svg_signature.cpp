#include "platform/stills/vector/svg_signature.h"

#include <algorithm>
#include <cstdint>
#include <memory>
#include <string>

#include <zlib.h>

namespace {

bool isXmlSpace(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

// Where a document type declaration that starts text ends (after its
// '>'): an internal subset in brackets may hold '>' of its own.
std::string_view::size_type doctypeEnd(std::string_view text) {
  const auto close = text.find('>'), open = text.find('[');
  if (open == std::string_view::npos || (close != std::string_view::npos && close < open))
    return close == std::string_view::npos ? close : close + 1;
  const auto subsetEnd = text.find(']', open);
  if (subsetEnd == std::string_view::npos) return subsetEnd;
  const auto end = text.find('>', subsetEnd);
  return end == std::string_view::npos ? end : end + 1;
}

// Whether text, which starts with '<', is the start tag of an svg element
// (plain, or with the usual svg: prefix).
SvgProlog rootElement(std::string_view text) {
  for (std::string_view name : {std::string_view("<svg"), std::string_view("<svg:svg")}) {
    if (text.size() <= name.size()) {
      if (name.starts_with(text)) return SvgProlog::undecided;
      continue;
    }
    if (!text.starts_with(name)) continue;
    const char next = text[name.size()];
    if (isXmlSpace(next) || next == '>' || next == '/') return SvgProlog::svg;
  }
  return SvgProlog::other;
}

} // namespace

SvgProlog svgProlog(std::string_view text) {
  if (text.starts_with("\xEF\xBB\xBF")) text.remove_prefix(3);
  for (;;) {
    while (!text.empty() && isXmlSpace(text.front())) text.remove_prefix(1);
    if (text.empty()) return SvgProlog::undecided;
    std::string_view::size_type end;
    if (text.starts_with("<?")) {
      end = text.find("?>");
      if (end != std::string_view::npos) end += 2;
    } else if (text.starts_with("<!--")) {
      end = text.find("-->", 4);
      if (end != std::string_view::npos) end += 3;
    } else if (text.starts_with("<!DOCTYPE")) {
      end = doctypeEnd(text);
    } else if (text.size() < 9 && (std::string_view("<!DOCTYPE").starts_with(text) || std::string_view("<!--").starts_with(text))) {
      return SvgProlog::undecided;
    } else if (text.front() == '<') {
      return rootElement(text);
    } else {
      return SvgProlog::other;
    }
    if (end == std::string_view::npos) return SvgProlog::undecided;
    text.remove_prefix(end);
  }
}

std::string gunzipStart(std::span<const std::uint8_t> compressed, std::size_t limit) {
  if (compressed.size() < 3 || compressed[0] != 0x1F || compressed[1] != 0x8B || compressed[2] != 8) return {};
  z_stream stream{};
  // 16 + the largest window: gzip wrapping alone.
  if (inflateInit2(&stream, 16 + MAX_WBITS) != Z_OK) return {};
  const std::unique_ptr<z_stream, int (*)(z_stream*)> ending(&stream, inflateEnd);
  std::string text(limit, '\0');
  stream.next_in = const_cast<Bytef*>(compressed.data());
  stream.avail_in = static_cast<uInt>(std::min<std::size_t>(compressed.size(), UINT32_MAX));
  stream.next_out = reinterpret_cast<Bytef*>(text.data());
  stream.avail_out = static_cast<uInt>(limit);
  const int status = inflate(&stream, Z_SYNC_FLUSH);
  if (status != Z_OK && status != Z_STREAM_END && status != Z_BUF_ERROR) return {};
  text.resize(limit - stream.avail_out);
  return text;
}
