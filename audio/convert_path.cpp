#include "audio/convert_path.h"

#include <algorithm>
#include <cmath>
#include <vector>

#include "channel/failure.h"
#include "platform/asset.h"
#include "platform/child_process.h"
#include "platform/output_file.h"

namespace {

constexpr std::string_view kConversionExtensions[] = {"opus", "ogg", "oga"};
constexpr int kConvertedRate = 48000;
constexpr int kConvertedChannels = 2;

char lowerAscii(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

bool equalsLowered(std::string_view text, std::string_view lower) {
  return text.size() == lower.size() &&
         std::equal(text.begin(), text.end(), lower.begin(), [](char a, char b) { return lowerAscii(a) == b; });
}

// Length of the UTF-8 sequence at bytes[i], or 0 when it is malformed.
size_t utf8SequenceLength(std::string_view bytes, size_t i) {
  auto byte = [&](size_t k) { return static_cast<unsigned char>(bytes[k]); };
  unsigned char lead = byte(i);
  if (lead < 0x80) return 1;
  size_t length;
  unsigned char low = 0x80, high = 0xBF; // range of the first continuation byte
  if (lead >= 0xC2 && lead <= 0xDF) length = 2;
  else if (lead >= 0xE0 && lead <= 0xEF) {
    length = 3;
    if (lead == 0xE0) low = 0xA0;  // overlong
    if (lead == 0xED) high = 0x9F; // surrogates
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    length = 4;
    if (lead == 0xF0) low = 0x90;  // overlong
    if (lead == 0xF4) high = 0x8F; // above U+10FFFF
  } else return 0;
  if (i + length > bytes.size()) return 0;
  if (byte(i + 1) < low || byte(i + 1) > high) return 0;
  for (size_t k = 2; k < length; ++k)
    if (byte(i + k) < 0x80 || byte(i + k) > 0xBF) return 0;
  return length;
}

} // namespace

std::string_view fileExtension(std::string_view path) {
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

bool isValidUtf8(std::string_view bytes) {
  for (size_t i = 0; i < bytes.size();) {
    size_t length = utf8SequenceLength(bytes, i);
    if (length == 0) return false;
    i += length;
  }
  return true;
}

Reply convertAudio(const std::string& source, const std::string& output) {
  need(!itemExistsAt(output), "Audio output already exists");

  const std::string converter = executableDirectory() + "/" + kConverterName;
  // The two paths come first and are always taken as paths by the converter,
  // whatever they start with.
  ChildResult child = runChild(converter, {source, output, "-f", "WAVE", "-d", "LEF32@48000", "-c", "2"});
  if (child.exitStatus != 0)
    fail(isValidUtf8(child.errorOutput) ? child.errorOutput : "Core Audio conversion failed");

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
