#pragma once
// The helper writes nothing to standard error: the media libraries' own
// logging is switched off once, at start (FFmpeg's here; each other
// library's by the family of platform/ that owns it).
void silenceMediaLibraries();
