#pragma once
// The conversion route of "audio": Ogg-family sources (Vorbis, Opus, FLAC in
// Ogg) are handed to the converter program that ships beside the helper,
// which writes a 32-bit float, 48000 Hz, stereo WAVE file.

#include <cstdint>
#include <string>
#include <string_view>

#include "channel/reply.h"

// The file-name extension of path: the text after the last dot of the last
// path component, without the dot; empty when there is none.
std::string_view fileExtension(std::string_view path);

// Whether path's extension, in lower case, is opus, ogg or oga.
bool takesConversionPath(std::string_view path);

// seconds × 48000 to the nearest integer, halves away from zero.
std::int64_t framesFromSeconds(double seconds);

// The name of the converter program, found in the helper's own folder.
inline constexpr const char* kConverterName = "quillbeck-audio-convert";

// Runs the converter from source to output, which must not exist yet, and
// checks the file it wrote: {"ok","bytes","rate","channels","frames","path"}.
Reply convertAudio(const std::string& source, const std::string& output);
