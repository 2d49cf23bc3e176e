// The WAVE headers and the data-size limit, byte for byte.

#include <gtest/gtest.h>

#include "audio/wave_header.h"
#include "channel/failure.h"

namespace {

// Values arrive as int so that literals such as 0xEE need no cast at the call; the cast here keeps
// the low eight bits, so each value should lie in 0 to 255.
Bytes hexBytes(std::initializer_list<int> values) {
  Bytes bytes;
  for (int value : values) bytes.push_back(static_cast<std::uint8_t>(value));
  return bytes;
}

// Copies length bytes from offset on. Nothing checks the range, so offset + length must not pass
// the end of bytes.
Bytes slice(const Bytes& bytes, size_t offset, size_t length) {
  return Bytes(bytes.begin() + static_cast<std::ptrdiff_t>(offset),
               bytes.begin() + static_cast<std::ptrdiff_t>(offset + length));
}

// The RIFF size counts what follows its own field: 44 header bytes less 8 is 36, or 0x24, when
// there is no data. The byte rate 0x0002ee00 is 48000 × 4 = 192000.
TEST(WaveHeader, PlaceholderByteForByte) {
  const Bytes expected = hexBytes({0x52, 0x49, 0x46, 0x46, 0x24, 0x00, 0x00, 0x00, 0x57, 0x41, 0x56,
                                   0x45, 0x66, 0x6d, 0x74, 0x20, 0x10, 0x00, 0x00, 0x00, 0x01, 0x00,
                                   0x02, 0x00, 0x80, 0xbb, 0x00, 0x00, 0x00, 0xee, 0x02, 0x00, 0x04,
                                   0x00, 0x10, 0x00, 0x64, 0x61, 0x74, 0x61, 0x00, 0x00, 0x00, 0x00});
  EXPECT_EQ(waveHeader(0), expected);
}

// Only the two size fields depend on the data size.
TEST(WaveHeader, SizesAtOffsetsFourAndForty) {
  // The RIFF size is the data size plus 36: 192000 gives 192036, or 0x0002ee24, and 4294967259
  // gives 4294967295, the largest value of 32 bits.
  const struct {
    std::uint64_t dataSize;
    Bytes riffSize, dataSizeBytes;
  } cases[] = {
      {0, hexBytes({0x24, 0, 0, 0}), hexBytes({0, 0, 0, 0})},
      {192000, hexBytes({0x24, 0xee, 0x02, 0x00}), hexBytes({0x00, 0xee, 0x02, 0x00})},
      {4294967259u, hexBytes({0xff, 0xff, 0xff, 0xff}), hexBytes({0xdb, 0xff, 0xff, 0xff})},
  };
  const Bytes placeholder = waveHeader(0);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.dataSize);
    Bytes header = waveHeader(c.dataSize);
    // Stops the test here on a wrong size, because the slices below would read past a shorter
    // header.
    ASSERT_EQ(header.size(), kWaveHeaderSize);
    EXPECT_EQ(slice(header, 4, 4), c.riffSize);
    EXPECT_EQ(slice(header, 40, 4), c.dataSizeBytes);
    EXPECT_EQ(slice(header, 0, 4), slice(placeholder, 0, 4));
    // With bytes 0–3, 4–7 and 40–43 above, this range of 8–39 completes the comparison of all 44
    // bytes.
    EXPECT_EQ(slice(header, 8, 32), slice(placeholder, 8, 32));
  }
}

TEST(WaveHeader, RefusesSizesPastTheLimitInsteadOfWrapping) {
  // The first size plus 36 is exactly 2^32. Cut to 32 bits, 0x100000000 would become 0 and
  // 0x100000024 would become 36, both plausible headers for tiny files.
  for (std::uint64_t size : {4294967260ull, 0xFFFFFFFFull, 0x100000000ull, 0x100000024ull}) {
    SCOPED_TRACE(size);
    try {
      waveHeader(size);
      ADD_FAILURE() << "accepted";
    } catch (const MediaFailure& failure) {
      EXPECT_EQ(failure.message(), "WAV exceeds 4GB; split the source");
    }
  }
}

TEST(WaveHeader, DataLimitIsTheLastSizeTheRiffFieldHolds) {
  EXPECT_EQ(kWaveDataLimit, 4294967259u);
  EXPECT_TRUE(fitsWaveDataLimit(0));
  EXPECT_TRUE(fitsWaveDataLimit(4294967259u));
  EXPECT_FALSE(fitsWaveDataLimit(4294967260u));
  // Adding 36 to this value would wrap to 35 in 64 bits, so a check by plain addition would accept
  // it.
  EXPECT_FALSE(fitsWaveDataLimit(~std::uint64_t{0}));
}

TEST(WaveHeader, AppendLEWritesTheWidthOfTheType) {
  // The first byte is there to show that appendLE adds at the end and leaves earlier content
  // alone.
  Bytes buffer{0xAA};
  appendLE(std::uint16_t{0x0102}, buffer);
  appendLE(std::uint32_t{0x03040506}, buffer);
  appendLE(std::uint8_t{0x07}, buffer);
  appendLE(std::uint64_t{0x08090A0B0C0D0E0Full}, buffer);
  EXPECT_EQ(buffer, hexBytes({0xAA, 0x02, 0x01, 0x06, 0x05, 0x04, 0x03, 0x07, 0x0F, 0x0E, 0x0D, 0x0C, 0x0B,
                              0x0A, 0x09, 0x08}));
}

// IEEE float, 2 channels, 48000 Hz, 32 bits, with cbSize and a fact chunk.
TEST(WaveHeader, FloatHeaderByteForByte) {
  const Bytes expected = hexBytes({
      0x52, 0x49, 0x46, 0x46, 0x32, 0xee, 0x02, 0x00, // RIFF, 192000 + 50
      0x57, 0x41, 0x56, 0x45, 0x66, 0x6d, 0x74, 0x20, // WAVEfmt_
      0x12, 0x00, 0x00, 0x00, 0x03, 0x00, 0x02, 0x00, // 18, float, 2 channels
      0x80, 0xbb, 0x00, 0x00, 0x00, 0xdc, 0x05, 0x00, // 48000 Hz, 384000 bytes/s
      0x08, 0x00, 0x20, 0x00, 0x00, 0x00,             // align 8, 32 bits, cbSize 0
      0x66, 0x61, 0x63, 0x74, 0x04, 0x00, 0x00, 0x00, // fact, 4
      0xc0, 0x5d, 0x00, 0x00,                         // 24000 frames
      0x64, 0x61, 0x74, 0x61, 0x00, 0xee, 0x02, 0x00, // data, 192000
  });
  EXPECT_EQ(floatWaveHeader(192000), expected);
  EXPECT_EQ(floatWaveHeader(0).size(), kFloatWaveHeaderSize);
  // At its limit the RIFF field is full: this header has 58 bytes, so the field holds the data
  // size plus 50.
  EXPECT_EQ(slice(floatWaveHeader(kFloatWaveDataLimit), 4, 4), hexBytes({0xff, 0xff, 0xff, 0xff}));
  EXPECT_THROW(floatWaveHeader(kFloatWaveDataLimit + 1), MediaFailure);
}

} // namespace
