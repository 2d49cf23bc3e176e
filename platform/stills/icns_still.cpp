#include "platform/stills/icns_still.h"

#include <algorithm>
#include <cstring>
#include <optional>
#include <string_view>
#include <vector>

#include "platform/av_ptr.h"
#include "platform/pictures/picture_frame.h"
#include "platform/stills/common/big_endian.h"
#include "platform/stills/ffmpeg/ffmpeg_still.h"
#include "platform/stills/png/png_still.h"

namespace {

constexpr std::size_t kEntryHeaderBytes = 8;

// How an entry type stores its picture.
enum class Storage {
  rgb,   // classic: R, G and B planes packed by the icon RLE, transparency in a mask entry
  coded, // a PNG or JPEG 2000 file, or (the small ones) ARGB planes packed by the icon RLE
};

struct EntryType {
  std::string_view type;
  int side; // pixels
  Storage storage;
  std::string_view mask; // rgb entries: the type of their 8-bit mask
};

constexpr EntryType kEntryTypes[] = {
    {"is32", 16, Storage::rgb, "s8mk"},  {"il32", 32, Storage::rgb, "l8mk"},  {"ih32", 48, Storage::rgb, "h8mk"},
    {"it32", 128, Storage::rgb, "t8mk"}, {"ic04", 16, Storage::coded, ""},    {"ic05", 32, Storage::coded, ""},
    {"icp4", 16, Storage::coded, ""},    {"icp5", 32, Storage::coded, ""},    {"icp6", 64, Storage::coded, ""},
    {"ic11", 32, Storage::coded, ""},    {"ic12", 64, Storage::coded, ""},    {"ic07", 128, Storage::coded, ""},
    {"ic08", 256, Storage::coded, ""},   {"ic13", 256, Storage::coded, ""},   {"ic09", 512, Storage::coded, ""},
    {"ic14", 512, Storage::coded, ""},   {"ic10", 1024, Storage::coded, ""},
};

struct Entry {
  std::string_view type;
  std::span<const std::uint8_t> data;
};

// What an entry's data turned out to hold, poorest first: on a tie in size
// the richer one is read.
enum class Content { rgb, rgbWithMask, argb, codedFile };

struct Candidate {
  const EntryType* kind = nullptr;
  Content content = Content::rgb;
  std::span<const std::uint8_t> data;
  std::span<const std::uint8_t> mask; // rgbWithMask only
  std::int64_t pixels = 0;
};

bool startsWith(std::span<const std::uint8_t> data, std::string_view magic) {
  return data.size() >= magic.size() && std::memcmp(data.data(), magic.data(), magic.size()) == 0;
}

constexpr std::string_view kPngSignature = "\x89PNG\r\n\x1a\n";

bool isCodedFile(std::span<const std::uint8_t> data) {
  using namespace std::string_view_literals;
  return startsWith(data, kPngSignature) || startsWith(data, "\0\0\0\x0cjP  \r\n\x87\n"sv) ||
         startsWith(data, "\xff\x4f\xff\x51"sv);
}

// The entries of the file, up to the first that does not fit in it.
std::vector<Entry> entriesOf(const std::string& path, std::span<const std::uint8_t> file) {
  BigEndianBytes in(path, file);
  in.skip(4); // "icns"
  const std::uint32_t declared = in.u32();
  BigEndianBytes entries(path, file.subspan(0, std::clamp<std::size_t>(declared, kEntryHeaderBytes, file.size())));
  entries.skip(kEntryHeaderBytes);
  std::vector<Entry> found;
  while (entries.left() >= kEntryHeaderBytes) {
    const std::span<const std::uint8_t> type = entries.take(4);
    const std::uint32_t length = entries.u32();
    if (length < kEntryHeaderBytes || length - kEntryHeaderBytes > entries.left()) break;
    found.push_back({std::string_view(reinterpret_cast<const char*>(type.data()), 4), entries.take(length - kEntryHeaderBytes)});
  }
  return found;
}

std::span<const std::uint8_t> maskOf(const std::vector<Entry>& entries, const EntryType& kind) {
  const std::size_t bytes = std::size_t(kind.side) * static_cast<std::size_t>(kind.side);
  for (const Entry& entry : entries)
    if (entry.type == kind.mask && entry.data.size() >= bytes) return entry.data.first(bytes);
  return {};
}

// A PNG entry's own size, which its type need not match.
std::int64_t pngPixels(std::span<const std::uint8_t> png) {
  if (png.size() < 24) return 0;
  auto at = [&](std::size_t offset) {
    return std::int64_t(png[offset]) << 24 | png[offset + 1] << 16 | png[offset + 2] << 8 | png[offset + 3];
  };
  return at(16) * at(20);
}

std::optional<Candidate> candidateOf(const std::vector<Entry>& entries, const Entry& entry) {
  const auto kind = std::find_if(std::begin(kEntryTypes), std::end(kEntryTypes),
                                 [&](const EntryType& known) { return known.type == entry.type; });
  if (kind == std::end(kEntryTypes)) return std::nullopt;
  Candidate candidate{kind, Content::rgb, entry.data, {}, std::int64_t(kind->side) * kind->side};
  if (kind->storage == Storage::rgb) {
    candidate.mask = maskOf(entries, *kind);
    if (!candidate.mask.empty()) candidate.content = Content::rgbWithMask;
  } else if (isCodedFile(entry.data)) {
    candidate.content = Content::codedFile;
    if (startsWith(entry.data, kPngSignature)) candidate.pixels = pngPixels(entry.data);
  } else if (startsWith(entry.data, "ARGB")) {
    candidate.content = Content::argb;
  } else {
    return std::nullopt;
  }
  return candidate;
}

// The largest picture, the richest of those as large.
std::optional<Candidate> chosenEntry(const std::vector<Entry>& entries) {
  std::optional<Candidate> best;
  for (const Entry& entry : entries) {
    std::optional<Candidate> candidate = candidateOf(entries, entry);
    if (candidate && (!best || candidate->pixels > best->pixels ||
                      (candidate->pixels == best->pixels && candidate->content > best->content)))
      best = candidate;
  }
  return best;
}

// Unpacks the icon RLE into out, filling it whatever the input holds:
// a header below 0x80 copies the next header + 1 bytes, one from 0x80 up
// repeats the next byte header - 125 times.
void unpackIconRle(std::span<const std::uint8_t> in, std::vector<std::uint8_t>& out) {
  std::size_t from = 0, to = 0;
  while (from < in.size() && to < out.size()) {
    const std::uint8_t header = in[from++];
    if (header < 0x80) {
      const std::size_t count = std::min({std::size_t(header) + 1, in.size() - from, out.size() - to});
      std::memcpy(out.data() + to, in.data() + from, count);
      from += std::size_t(header) + 1;
      to += count;
    } else if (from < in.size()) {
      const std::size_t count = std::min(std::size_t(header) - 125, out.size() - to);
      std::memset(out.data() + to, in[from++], count);
      to += count;
    }
  }
  std::fill(out.begin() + static_cast<std::ptrdiff_t>(to), out.end(), 0);
}

// A picture of side × side pixels from planes of side × side bytes each:
// the red, green and blue planes one after another at colour, the alpha
// plane (straight) at alpha, or opaque when alpha is null.
Picture planarPicture(const std::string& path, int side, const std::uint8_t* colour, const std::uint8_t* alpha) {
  av::FramePtr frame = stillFrame(path, side, side, AV_PIX_FMT_RGBA);
  const std::size_t plane = std::size_t(side) * static_cast<std::size_t>(side);
  for (int y = 0; y < side; ++y) {
    std::uint8_t* out = frame->data[0] + std::ptrdiff_t(y) * frame->linesize[0];
    for (int x = 0; x < side; ++x, out += 4) {
      const std::size_t at = std::size_t(y) * static_cast<std::size_t>(side) + static_cast<std::size_t>(x);
      for (std::size_t c = 0; c < 3; ++c) out[c] = colour[c * plane + at];
      out[3] = alpha ? alpha[at] : 255;
    }
  }
  return readerPicture(std::move(frame), ColorSpace::named(ColorSpace::Kind::untagged), AlphaMode::straight);
}

Picture rgbPicture(const std::string& path, const Candidate& chosen) {
  const int side = chosen.kind->side;
  const std::size_t plane = std::size_t(side) * static_cast<std::size_t>(side);
  std::span<const std::uint8_t> data = chosen.data;
  std::vector<std::uint8_t> colour(3 * plane);
  if (data.size() == 4 * plane) {
    // Stored unpacked: a pad byte, then red, green and blue, pixel by pixel.
    for (std::size_t at = 0; at < plane; ++at)
      for (std::size_t c = 0; c < 3; ++c) colour[c * plane + at] = data[4 * at + 1 + c];
  } else {
    // The 128-pixel entry starts with four zero bytes.
    if (chosen.kind->type == "it32" && data.size() >= 4) data = data.subspan(4);
    unpackIconRle(data, colour);
  }
  return planarPicture(path, side, colour.data(), chosen.mask.empty() ? nullptr : chosen.mask.data());
}

Picture argbPicture(const std::string& path, const Candidate& chosen) {
  const int side = chosen.kind->side;
  const std::size_t plane = std::size_t(side) * static_cast<std::size_t>(side);
  std::vector<std::uint8_t> planes(4 * plane); // alpha, red, green, blue
  unpackIconRle(chosen.data.subspan(4), planes);
  return planarPicture(path, side, planes.data() + plane, planes.data());
}

// A PNG or JPEG 2000 entry is a picture file of its own, read as one: a PNG
// by the PNG reader, JPEG 2000 by FFmpeg's decoder. Its bytes are copied
// first: reading a file's bytes reuses the memory that holds those of the
// icon file.
Picture codedPicture(const std::string& path, const Candidate& chosen) {
  const std::vector<std::uint8_t> coded(chosen.data.begin(), chosen.data.end());
  StillFile entry(path, coded);
  if (kPngStills.claims(entry)) return kPngStills.decode(entry);
  return kFfmpegStills.decode(entry);
}

bool claimsIcns(StillFile& file) { return startsWith(file.head(), "icns"); }

Picture decodeIcns(StillFile& file) {
  const std::string& path = file.path();
  const std::vector<Entry> entries = entriesOf(path, file.bytes());
  const std::optional<Candidate> chosen = chosenEntry(entries);
  if (!chosen) refuseStill(path, "the icon file holds no picture this reader knows");
  switch (chosen->content) {
  case Content::codedFile: return codedPicture(path, *chosen);
  case Content::argb: return argbPicture(path, *chosen);
  default: return rgbPicture(path, *chosen);
  }
}

} // namespace

const StillReader kIcnsStills = {"ICNS", claimsIcns, decodeIcns};
