#pragma once
// Still pictures read from files.

#include <cstdint>
#include <span>
#include <string>

#include "platform/pictures/picture.h"

// The first image of a picture file, chosen by the file's content, through
// the reader of its family (platform/stills/common/still_reader.h): HEIC, HEIF
// and AVIF through libheif; TIFF through libtiff; WebP through libwebp;
// camera RAW and DNG through LibRaw; JPEG through libjpeg-turbo; PNG through
// libspng; OpenEXR through its own library; JPEG XL through libjxl; SVG
// through librsvg; a PDF document's first page through Poppler; Photoshop
// documents' merged pictures, Apple icons (ICNS), Radiance HDR and netpbm
// through readers of our own; GIF, BMP, ICO, TGA and the other
// single-picture formats through FFmpeg's decoders.
// Orientation tags are not applied. Throws PlatformError.
Picture decodeStill(const std::string& path);
// The same for a picture file's bytes held in memory, named name in messages
// and by its extension. For the fuzz targets, which read no files.
Picture decodeStill(const std::string& name, std::span<const std::uint8_t> bytes);
