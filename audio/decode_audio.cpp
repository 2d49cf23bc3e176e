#include "audio/decode_audio.h"

#include "channel/failure.h"

Reply decodeAudio(const std::string&, const std::string&) { fail("Audio extraction is not available in this build"); }
