#include "inspect/frame.h"

#include "channel/failure.h"

Raster frame(const std::string&, double, bool) { fail("Frames are not available in this build"); }
