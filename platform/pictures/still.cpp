#include "platform/pictures/still.h"

#include "platform/pictures/ffmpeg_still.h"
#include "platform/pictures/heif_still.h"
#include "platform/pictures/raw_still.h"
#include "platform/pictures/still_reader.h"
#include "platform/pictures/tiff_still.h"
#include "platform/pictures/webp_still.h"
#include "platform/stills/jxl_still.h"
#include "platform/stills/pdf_still.h"
#include "platform/stills/svg_still.h"

namespace {

// The families in the order they are asked. Camera RAW files come before
// TIFF, whose signature most of them share; FFmpeg's decoders take whatever
// is left.
const StillReader* const kReaders[] = {&kHeifStills, &kRawStills, &kTiffStills, &kWebpStills,
                                       &kJxlStills, &kSvgStills, &kPdfStills, &kFfmpegStills};

Picture readFirstPicture(StillFile& file) {
  for (const StillReader* reader : kReaders)
    if (reader->claims(file)) return reader->decode(file);
  refuseStill(file, "not a picture file");
}

} // namespace

Picture decodeStill(const std::string& path) {
  StillFile file(path);
  return readFirstPicture(file);
}

Picture decodeStill(const std::string& name, std::span<const std::uint8_t> bytes) {
  StillFile file(name, bytes);
  return readFirstPicture(file);
}
