#include "encode/write_video.h"

#include "channel/failure.h"

Reply writeVideo(const Request&) { fail("Encoding is not available in this build"); }
