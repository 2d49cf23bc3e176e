#include "inspect/frame.h"

#include "inspect/native_image.h"
#include "inspect/rgba.h"

Raster frame(const std::string& path, double time, bool still) {
  Picture picture = nativeImage(path, time, still);
  if (still) return rgba(picture);
  // The same frame asked again is sent as it was drawn the time before.
  if (std::optional<Raster> kept = keptRaster(path)) return std::move(*kept);
  Raster raster = rgba(picture);
  keepRaster(path, raster);
  return raster;
}
