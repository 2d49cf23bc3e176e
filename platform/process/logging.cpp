#include "platform/process/logging.h"

#include "platform/stills/tiff/tiff_file.h"

extern "C" {
#include <libavutil/log.h>
}

void silenceMediaLibraries() {
  av_log_set_level(AV_LOG_QUIET);
  // A callback that drops everything also covers code that logs without
  // checking the level first.
  av_log_set_callback([](void*, int, const char*, va_list) {});
  silenceTiffLibrary();
}
