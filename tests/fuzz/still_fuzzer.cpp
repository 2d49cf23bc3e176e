// libFuzzer target: any bytes as a still picture file, held in memory,
// through the readers' own choice by content (HEIF, camera RAW, TIFF, WebP,
// JPEG XL, SVG, PDF, then FFmpeg's decoders) and drawn to RGBA. No file is
// read or written. A failure reported as an exception is the program doing
// its job; only crashes, hangs, leaks and runaway memory are findings.
//
// One target for every family: each file goes where the helper sends it, so
// the seeds are plain picture files of each kind, and the choice itself (a
// RAW file's TIFF header, a TGA without a signature) is fuzzed along with the
// readers behind it.

#include <cstdint>
#include <span>

#include "drawing.h"
#include "one_input.h"
#include "platform/stills/still.h"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  prepareFuzzProcess();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  // A name without an extension: formats are recognised by content alone.
  readOneInput([&] { drawSmall(decodeStill("still", std::span<const std::uint8_t>(data, size))); });
  return 0;
}
