#pragma once
// Still pictures read from files.

#include <cstdint>
#include <span>
#include <string>

#include "platform/pictures/picture.h"

// The first image of a picture file, chosen by the file's content, through
// the reader of its family (platform/pictures/still_reader.h): HEIC, HEIF
// and AVIF through libheif; TIFF through libtiff; WebP through libwebp;
// camera RAW and DNG through LibRaw; JPEG XL through libjxl; SVG through
// librsvg; a PDF document's first page through Poppler; PNG, JPEG, GIF,
// BMP, ICO, TGA and the other single-picture formats through FFmpeg's
// decoders.
// Orientation tags are not applied. Throws PlatformError.
Picture decodeStill(const std::string& path);
// The same for a picture file's bytes held in memory, named name in messages
// and by its extension. For the fuzz targets, which read no files.
Picture decodeStill(const std::string& name, std::span<const std::uint8_t> bytes);
