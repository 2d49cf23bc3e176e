#pragma once
// HEIF stills (HEIC, HEIF, AVIF, and the primary image of an AVIF sequence),
// decoded with libheif. Only platform/ sources include this.

#include <cstddef>
#include <cstdint>
#include <string>

#include "platform/pictures/picture.h"
#include "platform/stills/common/still_reader.h"

// The primary image of the HEIF file whose bytes are file (size bytes, read
// whole; borrowed for the call), as stored: rotation and mirroring properties
// are not applied, alpha stays straight (or premultiplied where the file says
// so), and pictures deeper than 8 bits keep their depth up to the drawing.
// Colour: an embedded ICC profile, else the nclx description, else untagged.
// Throws PlatformError "Cannot decode <path>: <reason>".
Picture decodeHeifStill(const std::string& path, const std::uint8_t* file, std::size_t size);

// Claims files whose file-type box names a HEIF image brand, and decodes
// them with decodeHeifStill.
extern const StillReader kHeifStills;
