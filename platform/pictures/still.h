#pragma once
// Still pictures read from files.

#include <string>

#include "platform/pictures/picture.h"

// The first image of a picture file, chosen by the file's content, through
// the reader of its family (platform/pictures/still_reader.h): HEIC, HEIF
// and AVIF through libheif; TIFF through libtiff; WebP through libwebp;
// camera RAW and DNG through LibRaw; PNG, JPEG, GIF, BMP, ICO, TGA and the
// other single-picture formats through FFmpeg's decoders.
// Orientation tags are not applied. Throws PlatformError.
Picture decodeStill(const std::string& path);
