#pragma once
// The size of the pictures a VP9, ProRes or AV1 track holds, as the codec's
// own headers state it, read without decoding: what a decoder reports once
// it has taken the first picture. VP9 and ProRes state it in each frame (the
// first packet's), AV1 in its sequence header (kept in the track's decoder
// configuration, 'av1C'). None when the header is not one these readers
// follow to the size (they then say nothing rather than something wrong).
// Only platform/ sources include this.

#include <cstddef>
#include <cstdint>
#include <optional>

struct CodedSize {
  int width = 0, height = 0;
  bool operator==(const CodedSize&) const = default;
};

// From a packet whose first frame is a VP9 key frame.
std::optional<CodedSize> vp9KeyFrameSize(const std::uint8_t* packet, std::size_t size);
// From a ProRes frame ('icpf').
std::optional<CodedSize> proResFrameSize(const std::uint8_t* packet, std::size_t size);
// From an 'av1C' record holding the sequence header among its OBUs.
std::optional<CodedSize> av1SequenceSize(const std::uint8_t* record, std::size_t size);
