#include "inspect/frame.h"

#include "inspect/native_image.h"
#include "inspect/rgba.h"

Raster frame(const std::string& path, double time, bool still) { return rgba(nativeImage(path, time, still)); }
