#pragma once
// Still pictures read from files.

#include <string>

#include "platform/pictures/picture.h"

// The first image of a picture file (PNG, JPEG, TIFF, WebP, BMP, GIF and the
// other single-image formats FFmpeg decodes; HEIC, HEIF and AVIF through
// libheif), chosen by the file's content.
// Orientation tags are not applied. Throws PlatformError.
Picture decodeStill(const std::string& path);
