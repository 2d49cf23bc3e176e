#pragma once
#include <string_view>

// Handles one request line completely: decodes it, runs its operation and
// writes exactly one reply. Never throws.
void handleLine(std::string_view line);

// Reads request lines from fd until end of input (or a read error) and
// handles each in turn.
void runRequestLoop(int fd);
