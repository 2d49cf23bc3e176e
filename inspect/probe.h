#pragma once
#include <cstdint>
#include <string>

#include "channel/reply.h"

// Display size, nominal frame rate, duration and codec code of a movie's
// first video track: {"ok","bytes","w","h","fps","duration","codec"}.
Reply probe(const std::string& path);

// The four bytes of code, most significant first, as ASCII; "unknown" when
// any byte is 0x80 or above.
std::string fourcc(std::uint32_t code);
