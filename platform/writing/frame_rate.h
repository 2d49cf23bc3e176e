#pragma once
// The exact clock of a movie written at a constant frame rate.
//
// A rate given as a number (29.97, 23.976, 59.96, a 32-bit float from a
// probe) stands for a fraction; a track whose time base is one frame of that
// fraction gives every frame exactly the same duration, which players and
// editing applications read as a constant rate. Ticks of a fixed clock (say
// 1/60000 s) would alternate between two durations at most such rates.

#include "platform/writing/encoder_settings.h"

// The fraction fps stands for: an integral fps is itself; one within 0.001 of
// n × 1000/1001 (n whole) is n000/1001, the NTSC rates (23.976, 29.97, 59.94
// ...); any other is the simplest fraction within a 32-bit float's rounding
// of it (59.96 gives 1499/25). {0, 1} when fps is not positive and finite or
// no fraction of 32-bit terms comes close.
Rational constantFrameRate(double fps);
