#pragma once
// What a HEIF file's boxes say, read by us before libheif sees the file: the
// brands that make it a HEIF still, and the canvases of its derived pictures.

#include <cstddef>
#include <cstdint>
#include <optional>

// Whether head, the first bytes of a file, opens with a file-type box naming
// a HEIF image brand (HEIC, HEIF, AVIF, and their sequences) as its major or
// a compatible brand. Only brands within head count.
bool hasHeifBrand(const std::uint8_t* head, std::size_t size);

// The most pixels any grid or overlay item of the file claims for its canvas;
// 0 when it has none. Nothing when those claims cannot be read (boxes cut
// short or malformed, data kept where we do not look), so that the caller
// can refuse a file whose claims it cannot check.
//
// libheif 1.15 allocates (and, for an overlay, fills) a derived picture's
// whole canvas before decoding any of its tiles, and bounds each side alone,
// so a few bytes can claim a canvas of 2^30 pixels and more.
std::optional<std::int64_t> largestDerivedCanvas(const std::uint8_t* file, std::size_t size);
