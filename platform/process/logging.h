#pragma once
// The helper writes nothing to standard error: the media libraries' own
// logging is switched off once, at start.
void silenceMediaLibraries();
