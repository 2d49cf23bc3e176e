#pragma once
// Frames 0 to count − 1 onto the writer's video input, each at i ÷ fps. In
// source mode the feed ends early, at the first frame whose time lies past the
// source's real media (its last frame and the muxed sound, as read), and sets
// the count and end time to what was written.

#include "encode/encode_state.h"

void feedFrames(EncodeState& state);
