#pragma once
// Hostile variants of media files, made from good ones at test time: cut
// short, with bytes flipped, or with headers that claim huge pictures. Each
// function takes the whole file as bytes and returns the changed copy; those
// that patch a field throw std::runtime_error when the file does not have the
// layout they expect, so that a fixture that changed shape fails loudly
// rather than testing nothing.

#include <cstddef>
#include <cstdint>
#include <string>

// count bytes between from and to (exclusive) XORed with non-zero values,
// at places drawn from a fixed-seed generator: the same seed always damages
// the same bytes the same way.
std::string withFlippedBytes(std::string bytes, std::uint64_t seed, std::size_t from, std::size_t to, int count);

// Pictures whose header says width × height; each throws when a side does not
// fit its format's field.
// PNG: the image header, its checksum recomputed so that decoders believe it.
std::string pngClaiming(std::string png, std::uint32_t width, std::uint32_t height);
// GIF: the logical screen and the first image descriptor (16 bits a side).
std::string gifClaiming(std::string gif, std::uint32_t width, std::uint32_t height);
// BMP: the information header.
std::string bmpClaiming(std::string bmp, std::uint32_t width, std::uint32_t height);
// Little-endian TIFF: the first directory's ImageWidth and ImageLength.
std::string tiffClaiming(std::string tiff, std::uint32_t width, std::uint32_t height);
// JPEG: the first start-of-frame segment (16 bits a side).
std::string jpegClaiming(std::string jpeg, std::uint32_t width, std::uint32_t height);
// Lossy WebP: the VP8 key frame header (14 bits a side).
std::string webpClaiming(std::string webp, std::uint32_t width, std::uint32_t height);

// An H.264 Annex B stream whose sequence parameter sets say width × height
// (whole macroblocks: multiples of 16); slices are left as they are.
std::string h264WithPictureSize(const std::string& annexB, int width, int height);
// An MP4 or QuickTime file whose first visual sample entry and first track
// header say width × height; the stream inside is left as it is.
std::string mp4Claiming(std::string mp4, std::uint16_t width, std::uint16_t height);
// A Matroska file whose video track says newWidth × newHeight where it said
// oldWidth × oldHeight; each old side must be written in two bytes (256 to
// 65535). A new side of 0 leaves the track stating no size.
std::string matroskaClaiming(std::string mkv, std::uint16_t oldWidth, std::uint16_t oldHeight, std::uint16_t newWidth,
                             std::uint16_t newHeight);
// An MP4 or QuickTime file whose pixel aspect ratio box says horizontal :
// vertical.
std::string mp4WithPixelAspect(std::string mp4, std::uint32_t horizontal, std::uint32_t vertical);

// An AVIF file whose AV1 sequence headers (in its media data) say these
// ITU-T H.273 colour code points; the header must be a reduced still-picture
// one that carries a colour description, as heif-enc writes it.
std::string avifWithColourCodes(std::string avif, int primaries, int transfer, int matrix);
// A Matroska file whose video colour elements (primaries, transfer, matrix),
// each written in one byte, say these codes.
std::string matroskaWithColourCodes(std::string mkv, int primaries, int transfer, int matrix);
// A Matroska file whose segment information says it lasts ticks (of its
// timestamp scale, normally milliseconds), written as an 8-byte float.
std::string matroskaWithDuration(std::string mkv, double ticks);
