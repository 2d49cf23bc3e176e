/*
 * Splits bytes into well-formed UTF-8 sequences and bad runs. One scanner judges the bytes at a
 * position, and both public functions step through the input by the lengths it hands back.
 */
#include "channel/utf8.h"

namespace {

constexpr std::string_view kReplacement = "\xEF\xBF\xBD";

// Length of the valid UTF-8 sequence at bytes[i], or 0 when the bytes there do
// not start one. On failure, *badLength is the maximal subpart to replace.
size_t validSequence(std::string_view bytes, size_t i, size_t* badLength) {
  auto at = [&](size_t k) { return static_cast<unsigned char>(bytes[k]); };
  unsigned char lead = at(i);
  size_t need;
  // Just four leads narrow the first continuation byte: E0 and F0 raise lo to shut out overlong
  // forms, ED lowers hi to shut out surrogates, and F4 lowers it to stop at U+10FFFF.
  unsigned char lo = 0x80, hi = 0xBF;
  if (lead < 0x80) return 1;
  if (lead >= 0xC2 && lead <= 0xDF) need = 1;
  else if (lead == 0xE0) { need = 2; lo = 0xA0; }
  else if (lead >= 0xE1 && lead <= 0xEC) need = 2;
  else if (lead == 0xED) { need = 2; hi = 0x9F; }
  else if (lead >= 0xEE && lead <= 0xEF) need = 2;
  else if (lead == 0xF0) { need = 3; lo = 0x90; }
  else if (lead >= 0xF1 && lead <= 0xF3) need = 3;
  else if (lead == 0xF4) { need = 3; hi = 0x8F; }
  else { *badLength = 1; return 0; }
  for (size_t k = 1; k <= need; ++k) {
    bool inRange = i + k < bytes.size() && at(i + k) >= (k == 1 ? lo : 0x80) && at(i + k) <= (k == 1 ? hi : 0xBF);
    // k is at least 1, so the replacing loop moves on: E2 82 41 fails at k = 2, giving one U+FFFD
    // and then "A".
    if (!inRange) { *badLength = k; return 0; }
  }
  return need + 1;
}

} // namespace

std::string replaceInvalidUtf8(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  size_t i = 0;
  while (i < bytes.size()) {
    size_t bad = 0;
    size_t length = validSequence(bytes, i, &bad);
    if (length == 0) {
      out += kReplacement;
      i += bad;
    } else {
      out.append(bytes.substr(i, length));
      i += length;
    }
  }
  return out;
}

bool isValidUtf8(std::string_view bytes) {
  for (size_t i = 0; i < bytes.size();) {
    size_t bad = 0;
    size_t length = validSequence(bytes, i, &bad);
    if (length == 0) return false;
    i += length;
  }
  return true;
}
