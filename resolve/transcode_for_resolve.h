#pragma once
#include <string>

#include "channel/reply.h"

// Prepares path as a ProRes 422 + PCM QuickTime movie at output.
Reply transcodeForResolve(const std::string& path, const std::string& output, bool constantFrames);
