// quillbeck-audio-convert: writes the first audio track of a media file as a
// WAVE file of 32-bit float samples, 48000 Hz, 2 channels.
//
//   quillbeck-audio-convert SOURCE OUTPUT -f WAVE -d LEF32@48000 -c 2
//
// SOURCE and OUTPUT are always taken as paths, even when they start with "-".
// The output must not exist; it is created exclusively and left in place
// after a failure. Diagnostics go to standard error; the exit status is 0
// only when the whole file was written.

#include <cstdio>
#include <cstdlib>
#include <exception>
#include <map>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "audio/wave_header.h"
#include "platform/files/output_file.h"
#include "platform/process/logging.h"
#include "platform/reading/asset.h"
#include "platform/sound/audio_reader.h"

namespace {

constexpr int kExitFailure = 1;
constexpr int kExitUsage = 2;
constexpr PcmSettings kFloatStereo{pcm.formatId, 48000, 2, 32, true, false, false};

constexpr const char* kUsage =
    "usage: quillbeck-audio-convert SOURCE OUTPUT -f WAVE -d LEF32@48000 -c 2\n";

struct ConversionError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

struct Options {
  std::string source, output;
};

// The option values this converter can produce; anything else is refused
// with a line that names the value and what is supported.
const std::map<std::string_view, std::pair<std::string_view, std::string_view>> kSupported = {
    {"-f", {"WAVE", "file format"}},
    {"-d", {"LEF32@48000", "data format"}},
    {"-c", {"2", "channel count"}},
};

std::optional<Options> parseArguments(int argc, char** argv) {
  if (argc != 9) {
    std::fputs(kUsage, stderr);
    return std::nullopt;
  }
  Options options{argv[1], argv[2]};
  std::map<std::string_view, bool> seen;
  for (int i = 3; i + 1 < argc; i += 2) {
    std::string_view flag = argv[i], value = argv[i + 1];
    auto supported = kSupported.find(flag);
    if (supported == kSupported.end()) {
      std::fprintf(stderr, "quillbeck-audio-convert: unknown option '%s'\n%s", argv[i], kUsage);
      return std::nullopt;
    }
    if (seen[flag]) {
      std::fprintf(stderr, "quillbeck-audio-convert: option '%s' given twice\n", argv[i]);
      return std::nullopt;
    }
    seen[flag] = true;
    auto [expected, meaning] = supported->second;
    if (value != expected) {
      std::fprintf(stderr, "quillbeck-audio-convert: unsupported %.*s '%s' (supported: %.*s)\n",
                   static_cast<int>(meaning.size()), meaning.data(), argv[i + 1], static_cast<int>(expected.size()),
                   expected.data());
      return std::nullopt;
    }
  }
  return options;
}

void convert(const Options& options) {
  MovieAsset asset(options.source);
  // The asset shows no tracks for a file it cannot open; say why.
  if (!asset.input()) throw ConversionError(whyUnreadable(options.source));
  std::vector<AudioTrack> tracks = asset.audioTracks();
  if (tracks.empty()) throw ConversionError("no audio track in " + options.source);
  AudioSampleReader reader(asset, tracks.front());
  if (!reader.setOutputSettings(kFloatStereo)) throw ConversionError("the reader cannot produce 32-bit float stereo");
  if (!reader.startReading()) throw ConversionError(reader.errorText());

  std::optional<OutputFile> file;
  try {
    file.emplace(OutputFile::create(options.output, floatWaveHeader(0)));
  } catch (const OutputExistsError&) {
    throw ConversionError("output already exists: " + options.output);
  }
  std::uint64_t byteCount = 0;
  while (std::optional<AudioChunk> chunk = reader.nextChunk()) {
    byteCount += chunk->bytes.size();
    if (byteCount > kFloatWaveDataLimit)
      throw ConversionError("the output would exceed the 4 GB limit of a WAVE file; split the source");
    file->append(chunk->bytes);
  }
  if (reader.status() != AudioSampleReader::Status::completed)
    throw ConversionError(reader.errorText().empty() ? "decoding stopped before the end" : reader.errorText());
  file->writeAt(0, floatWaveHeader(byteCount));
}

} // namespace

int main(int argc, char** argv) {
  silenceMediaLibraries();
  std::optional<Options> options = parseArguments(argc, argv);
  if (!options) return kExitUsage;
  try {
    convert(*options);
    return EXIT_SUCCESS;
  } catch (const std::exception& error) {
    std::fprintf(stderr, "quillbeck-audio-convert: %s\n", error.what());
  }
  return kExitFailure;
}
