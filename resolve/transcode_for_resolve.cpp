#include "resolve/transcode_for_resolve.h"

#include "channel/failure.h"

Reply transcodeForResolve(const std::string&, const std::string&, bool) {
  fail("Resolve preparation is not available in this build");
}
