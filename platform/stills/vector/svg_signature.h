#pragma once
// Recognising SVG documents by their first characters, plain or
// gzip-compressed (svgz). Only platform/ sources include this.

#include <cstdint>
#include <span>
#include <string_view>

enum class SvgProlog {
  svg,       // an <svg> root element after the XML prolog
  other,     // something else: another XML root, or not XML
  undecided, // the text ends inside the prolog: more of it is needed
};

// Reads text as the start of an XML document: an optional byte order mark,
// XML declaration, processing instructions, comments, a document type
// declaration and white space, then the root element's start tag.
SvgProlog svgProlog(std::string_view text);

// The first (up to) limit bytes of the document that the gzip stream
// compressed holds; empty when it is not a gzip stream.
std::string gunzipStart(std::span<const std::uint8_t> compressed, std::size_t limit);
