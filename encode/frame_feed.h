#pragma once
// Frames 0 to count − 1 onto the writer's video input, each at i ÷ fps.

#include "encode/encode_state.h"

void feedFrames(EncodeState& state);
