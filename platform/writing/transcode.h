#pragma once
// An export that converts: the first video track to ProRes 422 at the
// source's own frame times, every audio track to 16-bit PCM at its own rate
// and channel count, written by a movie writer as they are read. Runs on the
// caller's thread (the exporter's own). Only platform/ sources include this.

#include <memory>
#include <string>

#include "platform/writing/export_source.h"
class InputFile;

// Converts the layout's streams of the opened source into outputPath,
// created exclusively when writing starts (OutputExistsError when something
// is there); the source is let go once the conversion is set up, and read
// again by the frame source and the sample readers. Throws PlatformError.
void transcodeSource(std::unique_ptr<InputFile> source, const SourceLayout& layout, const std::string& outputPath);
