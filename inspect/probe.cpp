#include "inspect/probe.h"

#include "channel/failure.h"

Reply probe(const std::string&) { fail("Probing is not available in this build"); }

std::string fourcc(std::uint32_t) { return "unknown"; }
