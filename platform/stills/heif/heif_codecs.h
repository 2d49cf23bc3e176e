#pragma once
// The HEVC and AV1 pictures inside HEIF files, decoded for libheif by
// FFmpeg's decoders. Only platform/ sources include this.
//
// libheif reads the file (items, grids, alpha, colour properties) and asks a
// decoder plugin for each coded picture: the primary image, every grid tile
// and the alpha image. Its own plugins do not serve here: dav1d reports
// damaged streams on standard error through its default logger, which
// libheif 1.15 gives callers no way to replace, and neither libde265 nor
// libheif's settings bound a picture by the size its stream declares. FFmpeg's
// HEVC decoder and its libdav1d decoder are quiet with the rest of FFmpeg,
// refuse pictures beyond kMaxPicturePixels before allocating them, and are
// the decoders the helper already uses for movies.

// Registers the plugins with libheif, once for the process, above libheif's
// own. Call after heif_init.
void registerHeifCodecs();
