#pragma once
// An export of a source that is already ProRes 422 with linear PCM sound:
// its packets as they are, stream by stream, in a new QuickTime file. Only
// platform/ sources include this.

#include <string>

#include "platform/files/input.h"
#include "platform/writing/export_source.h"

// Writes outputPath, created exclusively (OutputExistsError when something is
// there), from the layout's streams of source. Throws PlatformError.
void copyStreams(InputFile& source, const SourceLayout& layout, const std::string& outputPath);
