#pragma once
// Ends the inputs, lets the remaining audio in, ends the session at the end
// time and waits (at most 120 seconds) for the writer to finish the file.

#include "encode/encode_state.h"

void completeEncode(EncodeState& state);
