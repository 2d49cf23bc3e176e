#include "platform/stills/still.h"

#include "platform/stills/exr/exr_still.h"
#include "platform/stills/ffmpeg/ffmpeg_still.h"
#include "platform/stills/heif/heif_still.h"
#include "platform/stills/icns_still.h"
#include "platform/stills/jpeg_still.h"
#include "platform/stills/jxl_still.h"
#include "platform/stills/netpbm/netpbm_still.h"
#include "platform/stills/png/png_still.h"
#include "platform/stills/psd/psd_still.h"
#include "platform/stills/radiance_still.h"
#include "platform/stills/raw_still.h"
#include "platform/stills/common/still_reader.h"
#include "platform/stills/tiff/tiff_still.h"
#include "platform/stills/vector/pdf_still.h"
#include "platform/stills/vector/svg_still.h"
#include "platform/stills/webp_still.h"

namespace {

// The families in the order they are asked. Camera RAW files come before
// TIFF, whose signature most of them share; FFmpeg's decoders take whatever
// is left.
const StillReader* const kReaders[] = {
    &kHeifStills, &kRawStills,      &kTiffStills,   &kWebpStills, &kPsdStills, &kIcnsStills, &kExrStills,
    &kRadianceStills, &kNetpbmStills, &kJpegStills, &kPngStills, &kJxlStills, &kSvgStills,  &kPdfStills,
    &kFfmpegStills};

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
