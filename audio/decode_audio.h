#pragma once
#include <string>

#include "channel/reply.h"

// Writes the first audio track of path as a WAVE file at output, which must
// not exist yet: {"ok","bytes","rate","channels","frames","path"}.
Reply decodeAudio(const std::string& path, const std::string& output);
