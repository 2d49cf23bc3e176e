#include "platform/reading/parameter_sets.h"

#include <array>
#include <vector>

#include "platform/reading/bits.h"

namespace {

// The pixel shapes that aspect_ratio_idc 1 to 16 name (the same table in
// H.264 and HEVC); 255 gives the shape outright.
constexpr std::array<std::array<int, 2>, 17> kPixelAspect = {{{0, 1},
                                                              {1, 1},
                                                              {12, 11},
                                                              {10, 11},
                                                              {16, 11},
                                                              {40, 33},
                                                              {24, 11},
                                                              {20, 11},
                                                              {32, 11},
                                                              {80, 33},
                                                              {18, 11},
                                                              {15, 11},
                                                              {64, 33},
                                                              {160, 99},
                                                              {4, 3},
                                                              {3, 2},
                                                              {2, 1}}};
constexpr unsigned kExtendedSar = 255;

// aspect_ratio_info of the VUI; false for a value decoders refuse.
bool readAspectRatio(Bits& bits, PictureShape& shape) {
  if (!bits.bit()) return true; // unstated
  const unsigned idc = bits.bits(8);
  int num = 0, den = 1;
  if (idc == kExtendedSar) {
    num = static_cast<int>(bits.bits(16));
    den = static_cast<int>(bits.bits(16));
  } else if (idc < kPixelAspect.size()) {
    num = kPixelAspect[idc][0];
    den = kPixelAspect[idc][1];
  } else {
    return false;
  }
  // Index 0, or an explicit ratio with a zero side, states no usable shape: the values already in
  // shape stay, and the set is still accepted. Indexes 17 to 254 were refused above.
  if (num > 0 && den > 0) {
    shape.sarNum = num;
    shape.sarDen = den;
  }
  return true;
}

std::uint16_t be16(const std::uint8_t* p) { return static_cast<std::uint16_t>(p[0] << 8 | p[1]); }

// ---------------------------------------------------------------- H.264

// The profiles whose sequence parameter sets carry chroma format, bit
// depths and scaling matrices.
bool hasChromaInfo(unsigned profile) {
  // A wrong answer here shifts the parse, as readAvcSps would skip fields that are present or read
  // ones that are not.
  switch (profile) {
  case 100: case 110: case 122: case 244: case 44: case 83: case 86: case 118: case 128: case 138: case 139:
  case 134: case 135: return true;
  default: return false;
  }
}

void skipScalingList(Bits& bits, int count) {
  int last = 8, next = 8;
  for (int j = 0; j < count && !bits.overrun(); ++j) {
    // Entries are coded as differences from the last one, modulo 256. Once next becomes 0 the list
    // has no more bits, though the loop runs on: a first difference of -8 gives (8 - 8 + 256) %
    // 256 = 0, and nothing more is read.
    if (next != 0) next = (last + bits.se() + 256) % 256;
    last = next == 0 ? last : next;
  }
}

// hrd_parameters of an H.264 VUI; false for more buffers than the standard allows.
bool skipAvcHrd(Bits& bits) {
  const std::uint32_t count = bits.ue() + 1;
  if (count > 32) return false;
  bits.skip(8); // bit rate and buffer size scales
  for (unsigned i = 0; i < count && !bits.overrun(); ++i) {
    bits.ue();
    bits.ue();
    bits.bit();
  }
  bits.skip(20); // delay and offset lengths
  return true;
}

// The rest of an H.264 VUI after its aspect ratio, down to the bitstream
// restriction's reorder depth; -1 when the VUI does not state it, or ends
// before it.
int readAvcReorderFrames(Bits& bits) {
  if (bits.bit()) bits.bit(); // overscan
  if (bits.bit()) {           // video signal type
    bits.skip(4);
    if (bits.bit()) bits.skip(24); // colour description
  }
  if (bits.bit()) { // chroma sample location
    bits.ue();
    bits.ue();
  }
  if (bits.bit()) bits.skip(65); // timing
  const bool nalHrd = bits.bit();
  if (nalHrd && !skipAvcHrd(bits)) return -1;
  const bool vclHrd = bits.bit();
  if (vclHrd && !skipAvcHrd(bits)) return -1;
  if (nalHrd || vclHrd) bits.bit(); // low delay
  bits.bit();                       // picture structure
  if (!bits.bit()) return -1;       // no bitstream restriction
  bits.bit();
  for (int i = 0; i < 4; ++i) bits.ue(); // sizes and motion vector ranges
  const std::uint32_t reorder = bits.ue();
  bits.ue(); // decoded picture buffering
  if (bits.overrun() || reorder > 16) return -1;
  return static_cast<int>(reorder);
}

std::optional<PictureShape> readAvcSps(Bits& bits) {
  bits.skip(8); // NAL header
  const unsigned profile = bits.bits(8);
  bits.skip(16); // constraint flags, level
  if (bits.ue() > 31) return std::nullopt;
  unsigned chromaFormat = 1;
  bool separatePlanes = false;
  if (hasChromaInfo(profile)) {
    chromaFormat = bits.ue();
    if (chromaFormat > 3) return std::nullopt;
    if (chromaFormat == 3) separatePlanes = bits.bit();
    bits.ue(); // luma bit depth
    bits.ue(); // chroma bit depth
    bits.bit();
    if (bits.bit()) // scaling matrices
      for (int i = 0; i < (chromaFormat != 3 ? 8 : 12); ++i)
        if (bits.bit()) skipScalingList(bits, i < 6 ? 16 : 64);
  }
  bits.ue(); // log2_max_frame_num
  const unsigned pocType = bits.ue();
  if (pocType == 0) {
    bits.ue();
  } else if (pocType == 1) {
    bits.bit();
    bits.se();
    bits.se();
    const unsigned cycle = bits.ue();
    if (cycle > 255) return std::nullopt;
    for (unsigned i = 0; i < cycle; ++i) bits.se();
  } else if (pocType != 2) {
    return std::nullopt;
  }
  bits.ue(); // reference frames
  bits.bit();
  const std::uint32_t widthInMbs = bits.ue() + 1, heightInMapUnits = bits.ue() + 1;
  const bool framesOnly = bits.bit();
  if (!framesOnly) bits.bit();
  bits.bit(); // direct 8x8 inference
  std::uint32_t crop[4] = {0, 0, 0, 0}; // left, right, top, bottom
  if (bits.bit())
    for (std::uint32_t& side : crop) side = bits.ue();
  PictureShape shape;
  const bool hasVui = bits.bit();
  if (hasVui && !readAspectRatio(bits, shape)) return std::nullopt;
  if (bits.overrun()) return std::nullopt;
  // A VUI cut short after its aspect ratio still gives the size and shape.
  if (hasVui) shape.reorderFrames = readAvcReorderFrames(bits);

  const bool monochrome = chromaFormat == 0 || separatePlanes;
  const std::int64_t cropX = monochrome || chromaFormat == 3 ? 1 : 2;
  const std::int64_t cropY = (monochrome || chromaFormat != 1 ? 1 : 2) * (framesOnly ? 1 : 2);
  const std::int64_t width = std::int64_t{widthInMbs} * 16 - cropX * (std::int64_t{crop[0]} + crop[1]);
  const std::int64_t height =
      std::int64_t{heightInMapUnits} * 16 * (framesOnly ? 1 : 2) - cropY * (std::int64_t{crop[2]} + crop[3]);
  if (width < 1 || height < 1 || width > 65536 || height > 65536) return std::nullopt;
  shape.width = static_cast<int>(width);
  shape.height = static_cast<int>(height);
  return shape;
}

// ---------------------------------------------------------------- HEVC

void skipProfileTierLevel(Bits& bits, unsigned maxSubLayersMinus1) {
  // The caller has limited the argument to 6, which keeps the indexes inside the arrays. All
  // presence flags come before the data they announce, padded to eight pairs when there are
  // sub-layers: 2 sub-layers have 2 pairs read and 6 skipped.
  bits.skip(96); // general profile, tier, flags and level
  bool profilePresent[8] = {}, levelPresent[8] = {};
  for (unsigned i = 0; i < maxSubLayersMinus1; ++i) {
    profilePresent[i] = bits.bit();
    levelPresent[i] = bits.bit();
  }
  if (maxSubLayersMinus1 > 0)
    for (unsigned i = maxSubLayersMinus1; i < 8; ++i) bits.skip(2);
  for (unsigned i = 0; i < maxSubLayersMinus1; ++i) {
    if (profilePresent[i]) bits.skip(88);
    if (levelPresent[i]) bits.skip(8);
  }
}

void skipHevcScalingLists(Bits& bits) {
  for (int sizeId = 0; sizeId < 4; ++sizeId) {
    // The largest size has only matrices 0 and 3, hence the step of 3.
    for (int matrixId = 0; matrixId < 6; matrixId += sizeId == 3 ? 3 : 1) {
      if (!bits.bit()) {
        bits.ue(); // copied from another list
        continue;
      }
      // Gives 16, 64, 64 and 64: the two larger sizes send an 8x8 list, preceded by a separate DC
      // value.
      const int coefficients = std::min(64, 1 << (4 + (sizeId << 1)));
      if (sizeId > 1) bits.se();
      for (int i = 0; i < coefficients && !bits.overrun(); ++i) bits.se();
    }
  }
}

// The short-term reference picture sets; each may be predicted from the one
// before it, so the number of pictures each names is kept.
bool skipShortTermSets(Bits& bits, unsigned count) {
  std::vector<unsigned> pictures(count, 0);
  for (unsigned i = 0; i < count; ++i) {
    if (i != 0 && bits.bit()) { // predicted from set i - 1
      bits.bit();
      bits.ue();
      unsigned named = 0;
      // One round for each picture of the previous set and one more for that set itself, hence <=.
      // The second flag is in the stream only when the first is 0, so the short circuit below
      // decides how many bits are consumed.
      for (unsigned j = 0; j <= pictures[i - 1]; ++j) {
        const bool used = bits.bit();
        const bool kept = used || bits.bit();
        if (kept) ++named;
      }
      pictures[i] = named;
    } else {
      const unsigned negative = bits.ue(), positive = bits.ue();
      if (negative > 16 || positive > 16) return false;
      for (unsigned j = 0; j < negative + positive; ++j) {
        bits.ue();
        bits.bit();
      }
      pictures[i] = negative + positive;
    }
    // The count sets the loop length of a set predicted from this one, and prediction can add a
    // picture each time, so it is capped at every step.
    if (bits.overrun() || pictures[i] > 32) return false;
  }
  return true;
}

std::optional<PictureShape> readHevcSps(Bits& bits) {
  bits.skip(16); // NAL header
  bits.skip(4);  // video parameter set
  const unsigned maxSubLayersMinus1 = bits.bits(3);
  if (maxSubLayersMinus1 > 6) return std::nullopt;
  bits.bit();
  skipProfileTierLevel(bits, maxSubLayersMinus1);
  if (bits.ue() > 15) return std::nullopt; // set id
  const unsigned chromaFormat = bits.ue();
  if (chromaFormat > 3) return std::nullopt;
  bool separatePlanes = false;
  if (chromaFormat == 3) separatePlanes = bits.bit();
  const std::int64_t codedWidth = bits.ue(), codedHeight = bits.ue();
  std::uint32_t window[4] = {0, 0, 0, 0}; // left, right, top, bottom
  if (bits.bit())
    for (std::uint32_t& side : window) side = bits.ue();
  bits.ue(); // luma bit depth
  bits.ue(); // chroma bit depth
  // Kept because each long-term picture entry further down is this many bits wide.
  const unsigned pocLsbBits = bits.ue() + 4;
  if (pocLsbBits > 16) return std::nullopt;
  const bool orderingForEachLayer = bits.bit();
  // Without the flag only the highest sub-layer has its three values: for a maximum of 2, one
  // round instead of three.
  for (unsigned i = orderingForEachLayer ? 0 : maxSubLayersMinus1; i <= maxSubLayersMinus1; ++i) {
    bits.ue();
    bits.ue();
    bits.ue();
  }
  for (int i = 0; i < 6; ++i) bits.ue(); // block sizes and transform depths
  // The second flag, whether lists are sent, exists only when the first enables scaling, so &&
  // must not become a plain and.
  if (bits.bit() && bits.bit()) skipHevcScalingLists(bits);
  bits.bit(); // asymmetric motion partitions
  bits.bit(); // sample adaptive offset
  if (bits.bit()) { // PCM
    bits.skip(8);
    bits.ue();
    bits.ue();
    bits.bit();
  }
  const unsigned shortTermSets = bits.ue();
  // The count is checked first, as it sizes a vector.
  if (shortTermSets > 64 || !skipShortTermSets(bits, shortTermSets)) return std::nullopt;
  if (bits.bit()) { // long-term reference pictures
    const unsigned longTerm = bits.ue();
    if (longTerm > 32) return std::nullopt;
    for (unsigned i = 0; i < longTerm; ++i) {
      bits.skip(static_cast<int>(pocLsbBits));
      bits.bit();
    }
  }
  bits.bit(); // temporal motion vector prediction
  bits.bit(); // strong intra smoothing
  PictureShape shape;
  if (bits.bit() && !readAspectRatio(bits, shape)) return std::nullopt;
  if (bits.overrun()) return std::nullopt;

  // Unlike H.264, the coded size is already in luma samples and fields do not matter; only the
  // window is in chroma units. For 4:2:2, format 2, columns count double and lines single.
  const bool monochrome = chromaFormat == 0 || separatePlanes;
  const std::int64_t unitX = monochrome || chromaFormat == 3 ? 1 : 2;
  const std::int64_t unitY = monochrome || chromaFormat != 1 ? 1 : 2;
  const std::int64_t width = codedWidth - unitX * (std::int64_t{window[0]} + window[1]);
  const std::int64_t height = codedHeight - unitY * (std::int64_t{window[2]} + window[3]);
  if (width < 1 || height < 1 || width > 65536 || height > 65536) return std::nullopt;
  shape.width = static_cast<int>(width);
  shape.height = static_cast<int>(height);
  return shape;
}

constexpr unsigned kHevcSpsType = 33;

} // namespace

std::optional<PictureShape> shapeFromAvcConfig(const std::uint8_t* record, std::size_t size) {
  // version, profile, compatibility, level, length size, then the sets.
  if (!record || size < 8 || record[0] != 1 || (record[5] & 0x1F) == 0) return std::nullopt;
  const std::size_t length = be16(record + 6);
  if (length < 4 || 8 + length > size || (record[8] & 0x1F) != 7) return std::nullopt;
  Bits bits(record + 8, length, Bits::Payload::nalUnit);
  return readAvcSps(bits);
}

std::optional<PictureShape> shapeFromHevcConfig(const std::uint8_t* record, std::size_t size) {
  if (!record || size < 23 || record[0] != 1) return std::nullopt;
  std::optional<PictureShape> found;
  int sets = 0;
  std::size_t at = 23;
  for (unsigned array = 0, arrays = record[22]; array < arrays; ++array) {
    if (at + 3 > size) return std::nullopt;
    const unsigned type = record[at] & 0x3F;
    const unsigned units = be16(record + at + 1);
    at += 3;
    for (unsigned unit = 0; unit < units; ++unit) {
      if (at + 2 > size) return std::nullopt;
      const std::size_t length = be16(record + at);
      at += 2;
      if (at + length > size) return std::nullopt;
      if (type == kHevcSpsType && ++sets == 1) {
        Bits bits(record + at, length, Bits::Payload::nalUnit);
        found = readHevcSps(bits);
      }
      at += length;
    }
  }
  if (sets != 1) return std::nullopt;
  return found;
}
