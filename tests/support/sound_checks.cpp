/*
 * Makes sound fixtures with unusual timing or missing frames, and finds the quiet stretches in a
 * file by having ffmpeg decode it to raw 16-bit samples.
 */
#include "support/sound_checks.h"

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <stdexcept>

#include "support/fixtures.h"

std::string soundGapMovie() {
  // The filter adds 550 to each time from 1024 on: the frame at 0 stays, the one at 1024 moves to
  // 1574.
  return makeFixture("sound-gap.mp4",
                     "-f lavfi -i testsrc2=s=64x48:r=25:d=2 -f lavfi -i sine=f=1000:sample_rate=48000:d=2"
                     " -af \"asetpts='PTS+gte(PTS,1024)*550'\" -c:v libx264 -pix_fmt yuv420p -c:a aac");
}

std::string flacDeclaringSoundWithoutFrames() {
  const std::string whole = makeFixture("sound-whole.flac", "-f lavfi -i sine=sample_rate=48000:d=1 -ac 2 -c:a flac");
  return makeFixtureFile("sound-without-frames.flac", [&] {
    const std::string bytes = readFile(whole);
    // "fLaC", then metadata blocks: a byte of last-block flag and type, three
    // of length. Everything after the last block is audio frames.
    std::size_t at = 4;
    for (;;) {
      if (at + 4 > bytes.size()) throw std::runtime_error("sound-whole.flac has no last metadata block");
      const auto flags = static_cast<unsigned char>(bytes[at]);
      // The length is big-endian and leaves out the 4-byte block header: bytes 0, 0, 34 at offset
      // 4 lead to offset 42.
      const std::size_t length = std::size_t(static_cast<unsigned char>(bytes[at + 1])) << 16 |
                                 std::size_t(static_cast<unsigned char>(bytes[at + 2])) << 8 |
                                 static_cast<unsigned char>(bytes[at + 3]);
      at += 4 + length;
      if (flags & 0x80) return bytes.substr(0, at);
    }
  });
}

std::vector<Stretch> silentStretches(const std::string& path, std::size_t minimum, int threshold) {
  // pan keeps the first channel alone instead of mixing; its "|" needs the quoting.
  const std::string raw = runCommand("ffmpeg -nostdin -v error -i " + shellQuote(path) +
                                     " -map 0:a:0 -af " + shellQuote("pan=mono|c0=c0") + " -f s16le - 2>/dev/null");
  std::vector<Stretch> found;
  const std::size_t count = raw.size() / 2;
  std::size_t begin = 0;
  bool inside = false;
  // The extra step at count is never quiet, which closes a stretch that lasts to the end of the
  // sound.
  for (std::size_t i = 0; i <= count; ++i) {
    bool quiet = false;
    if (i < count) {
      std::int16_t sample;
      std::memcpy(&sample, raw.data() + 2 * i, 2);
      quiet = std::abs(int(sample)) <= threshold;
    }
    if (quiet && !inside) begin = i;
    if (!quiet && inside && i - begin >= minimum) found.push_back({begin, i});
    inside = quiet;
  }
  return found;
}
