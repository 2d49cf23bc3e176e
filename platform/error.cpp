/*
 * Turns FFmpeg and errno codes into readable reasons and throws them as PlatformError, joined to
 * the caller's words by a colon.
 */
#include "platform/error.h"

#include <cstring>

extern "C" {
#include <libavutil/error.h>
}

std::string averrorText(int code) {
  char text[AV_ERROR_MAX_STRING_SIZE] = {};
  // A negative result means FFmpeg has no text for the code.
  if (av_strerror(code, text, sizeof text) < 0) return "Error number " + std::to_string(code);
  return text;
}

void throwAverror(const std::string& what, int code) { throw PlatformError(what + ": " + averrorText(code)); }

void throwErrno(const std::string& what, int errnoValue) {
  throw PlatformError(what + ": " + std::strerror(errnoValue));
}
