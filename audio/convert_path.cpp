/*
 * Picks the sources that need the separate converter program by their extension, and runs that
 * program for them. convertAudio refuses an existing output before it starts the child, and checks
 * the exit status before it opens the result. The frame count it replies with is worked out from
 * the duration of the written file, not counted from samples.
 */
#include "audio/convert_path.h"

#include <algorithm>
#include <cmath>
#include <vector>

#include "channel/failure.h"
#include "channel/utf8.h"
#include "platform/files/output_file.h"
#include "platform/process/child_process.h"
#include "platform/reading/asset.h"

namespace {

constexpr std::string_view kConversionExtensions[] = {"opus", "ogg", "oga"};
// This rate and the channel count below are repeated as text in the converter's arguments
// ("LEF32@48000" and "2"). The reply reports these constants, so both places must change together.
constexpr int kConvertedRate = 48000;
constexpr int kConvertedChannels = 2;

char lowerAscii(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

bool equalsLowered(std::string_view text, std::string_view lower) {
  return text.size() == lower.size() &&
         std::equal(text.begin(), text.end(), lower.begin(), [](char a, char b) { return lowerAscii(a) == b; });
}

} // namespace

std::string_view fileExtension(std::string_view path) {
  // Cutting to the last component first keeps a dot in a folder name from counting: "/a.b/song"
  // has no extension, while "/a.b/song.OGG" gives "OGG".
  std::string_view name = path.substr(path.rfind('/') + 1); // npos + 1 is 0: the whole path
  size_t dot = name.rfind('.');
  return dot == std::string_view::npos ? std::string_view() : name.substr(dot + 1);
}

bool takesConversionPath(std::string_view path) {
  std::string_view extension = fileExtension(path);
  return std::any_of(std::begin(kConversionExtensions), std::end(kConversionExtensions),
                     [&](std::string_view entry) { return equalsLowered(extension, entry); });
}

std::int64_t framesFromSeconds(double seconds) {
  return static_cast<std::int64_t>(std::round(seconds * kConvertedRate)); // std::round: halves away from zero
}

Reply convertAudio(const std::string& source, const std::string& output) {
  need(!itemExistsAt(output), "Audio output already exists");

  const std::string converter = executableDirectory() + "/" + kConverterName;
  // The two paths come first and are always taken as paths by the converter,
  // whatever they start with.
  ChildResult child = runChild(converter, {source, output, "-f", "WAVE", "-d", "LEF32@48000", "-c", "2"});
  // The converter's error text goes on into a JSON reply, so it is used only when it is valid
  // UTF-8.
  if (child.exitStatus != 0)
    fail(isValidUtf8(child.errorOutput) ? child.errorOutput : "Core Audio conversion failed");

  // Just under 1e14 seconds makes about 4.8e18 frames, below the signed limit of about 9.2e18.
  double seconds = secondsOf(MovieAsset(output).duration());
  // The upper bound keeps the frame count inside 64 bits; no WAVE file comes near it.
  need(seconds > 0 && std::isfinite(seconds) && seconds < 1e14, "Core Audio produced invalid audio");

  Reply reply = successReply();
  reply["rate"] = std::int64_t{kConvertedRate};
  reply["channels"] = std::int64_t{kConvertedChannels};
  reply["frames"] = framesFromSeconds(seconds);
  reply["path"] = output;
  return reply;
}
