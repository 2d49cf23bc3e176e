// The still readers of libtiff, libwebp, LibRaw, libjpeg-turbo, libspng,
// OpenEXR, libjxl, librsvg, Poppler, Photoshop documents, Apple icons, the
// icon and TGA paths and our own Radiance and netpbm readers, at awkward
// sizes, under valgrind's memcheck: those libraries are not built with the
// sanitizers, so what they read or write past the buffers we hand them (rows
// of a frame, strips and tiles) only shows here.

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>

#include "support/fixtures.h"
#include "support/helper_process.h"
#include "support/linear_fixtures.h"
#include "support/media_oracle.h"
#include "support/own_still_fixtures.h"
#include "support/still_fixtures.h"

namespace {

// A test picture cut to width × height (testsrc2 makes even sizes only),
// with alpha varying from pixel to pixel.
std::string source(int width, int height, const std::string& name, const std::string& format) {
  return makeFixture(name, "-f lavfi -i testsrc2=s=" + std::to_string(std::max(width + 1, 64)) + "x" +
                               std::to_string(std::max(height + 1, 64)) + " -frames:v 1 -vf \"format=rgba,crop=" +
                               std::to_string(width) + ":" + std::to_string(height) + ":0:0,geq=r='r(X,Y)':g='g(X,Y)':b='b(X,Y)':a='mod(X*7+Y*3,256)'\" -pix_fmt " +
                               format);
}

std::string tool(const std::string& name, const std::string& command) { return makeToolFixture(name, command); }

// The pixels of picture as ImageMagick reads them.
std::function<std::string(const std::string&)> magickReference(std::string picture, int width, int height) {
  return [=](const std::string&) { return magickPicture(picture, width, height).frames.at(0); };
}

// The pixels of picture as ffmpeg reads them: the reference for a file made
// from it.
std::function<std::string(const std::string&)> ffmpegReference(std::string picture, int width = 33, int height = 17) {
  return [=](const std::string&) { return ffmpegFrames(picture, width, height).frames.at(0); };
}

TEST(StillReadersUnderMemcheck, ReadEveryKindInBounds) {
  const std::string rgb = source(1001, 9, "mcs_1001x9.png", "rgb24"), rgba = source(33, 17, "mcs_33x17.png", "rgba");
  const std::string deep = source(103, 5, "mcs_103x5.png", "rgba64be");
  const std::string base = tool("mcs_1001x9.tif", "convert " + shellQuote(rgb) + " -compress none {out}");
  const std::string icon = source(128, 128, "mcs_128x128.png", "rgba");
  // PackBits rows with no-op bytes, as writers other than Photoshop leave them.
  const std::string noOps = makeFixtureFile("mcs_noop.psd", [&] {
    PsdParts parts = psdParts(1001, 9, 8, 3, planesOf(ffmpegFrames(rgb, 1001, 9).frames.at(0), 4));
    parts.channels.pop_back();
    parts.packing = PsdParts::Packing::packBitsWithNoOps;
    return psdOf(parts);
  });
  // Drawings, and what their own tools make of them (these and JPEG XL are
  // compared with their tools' PNG; the rest with ImageMagick's reading).
  const std::string svg = makeFixtureFile("mcs_shapes.svg", [] {
    return std::string("<svg xmlns=\"http://www.w3.org/2000/svg\" width=\"33\" height=\"17\">"
                       "<rect x=\"2\" y=\"1\" width=\"20\" height=\"9\" fill=\"#d02010\"/>"
                       "<circle cx=\"22\" cy=\"9\" r=\"7\" fill=\"#1050e0\" fill-opacity=\"0.5\"/></svg>");
  });
  const std::string pdf = tool("mcs_shapes.pdf", "rsvg-convert -f pdf " + shellQuote(svg) + " -o {out}");
  const std::string lossyJxl = tool("mcs_lossy.jxl", "cjxl --quiet -d 1 " + shellQuote(rgb) + " {out} 2>/dev/null");
  const std::string deepJxl = tool("mcs_deep.jxl", "cjxl --quiet -d 0 " + shellQuote(deep) + " {out} 2>/dev/null");
  struct Case {
    std::string label, path;
    int width, height;
    // The reference picture, where ImageMagick's reading of the file is not
    // one (it reads its own transparent PSD files' merged pictures wrongly,
    // and JPEG XL, SVG and PDF not at all): the picture it was made from, or
    // its own tool's reading.
    std::function<std::string(const std::string& path)> reference = nullptr;
  };
  ExrPlan tiled;
  tiled.width = 33, tiled.height = 17, tiled.tiled = true, tiled.compression = Imf::PIZ_COMPRESSION;
  tiled.dataWindow = std::array{-3, 2, 35, 13};
  ExrPlan chroma;
  // Chroma is stored for every second pixel and row: even sides, the width
  // not a multiple of any block.
  chroma.width = 1002, chroma.height = 10, chroma.channels = ExrPlan::Channels::yca,
  chroma.compression = Imf::DWAA_COMPRESSION;
  const Case cases[] = {
      {"TIFF tiles, LZW", tool("mcs_tiles.tif", "tiffcp -c lzw -t -w 16 -l 16 " + shellQuote(base) + " {out}"), 1001, 9},
      {"TIFF JPEG 4:2:0", tool("mcs_jpeg.tif", "tiffcp -c jpeg -r 16 " + shellQuote(base) + " {out}"), 1001, 9},
      {"TIFF 16-bit alpha, planar tiles", tool("mcs_deep.tif", "convert " + shellQuote(deep) +
                                                                   " -depth 16 -interlace plane -define tiff:tile-geometry=16x16 {out}"),
       103, 5},
      {"TIFF G4", tool("mcs_g4.tif", "convert " + shellQuote(rgb) + " -monochrome -compress Group4 {out}"), 1001, 9},
      {"TIFF 2-bit grey", tool("mcs_grey2.tif", "convert " + shellQuote(rgba) + " -colorspace gray -depth 2 {out}"), 33, 17},
      {"TIFF CMYK", tool("mcs_cmyk.tif", "convert " + shellQuote(rgba) + " -colorspace cmyk {out}"), 33, 17},
      {"TIFF L*a*b*", tool("mcs_lab.tif", "convert " + shellQuote(rgba) + " -colorspace Lab {out}"), 33, 17},
      {"TIFF palette", tool("mcs_palette.tif", "convert " + shellQuote(rgba) + " -type palette {out}"), 33, 17},
      {"WebP lossy", tool("mcs_lossy.webp", "cwebp -quiet " + shellQuote(rgb) + " -o {out}"), 1001, 9},
      {"WebP with alpha", tool("mcs_alpha.webp", "cwebp -quiet -lossless " + shellQuote(rgba) + " -o {out}"), 33, 17},
      {"WebP animation", tool("mcs_anim.webp", "img2webp -lossy " + shellQuote(rgba) + " " + shellQuote(rgba) + " -o {out}"),
       33, 17},
      {"icon with a mask", tool("mcs_icon.ico", "convert " + shellQuote(rgba) + " -type PaletteAlpha {out}"), 33, 17},
      {"TGA", makeFixture("mcs_tga.tga", "-i " + shellQuote(rgba) + " -pix_fmt bgra"), 33, 17},
      {"DNG", makeFixtureFile("mcs_bands.dng", [] { return dngOf({66, 34, 1}); }), 66, 34},
      {"PSD RGBA, PackBits", tool("mcs_rgba.psd", "convert " + shellQuote(rgba) + " -compress RLE {out}"), 33, 17, ffmpegReference(rgba)},
      {"PSD 16-bit RGBA, raw", tool("mcs_deep.psd", "convert " + shellQuote(deep) + " -depth 16 -compress None {out}"),
       103, 5, ffmpegReference(deep, 103, 5)},
      {"PSD CMYK", tool("mcs_cmyk.psd", "convert " + shellQuote(rgba) + " -colorspace cmyk {out}"), 33, 17},
      {"PSD with no-op bytes", noOps, 1001, 9},
      {"ICNS it32 with its mask", tool("mcs_it32.icns", "png2icns {out} " + shellQuote(icon)), 128, 128},
      {"OpenEXR tiles, PIZ, a data window across the edges", exrFixture("mcs_tiled.exr", tiled), 33, 17, exrReference},
      {"OpenEXR luminance/chroma, DWAA", exrFixture("mcs_yca.exr", chroma), 1002, 10, exrReference},
      {"Radiance HDR", tool("mcs_rle.hdr", "convert " + shellQuote(rgb) + " {out}"), 1001, 9},
      {"PFM", tool("mcs_map.pfm", "pngtopam " + shellQuote(rgba) + " | pamtopfm > {out}"), 33, 17,
       [](const std::string&) {
         // The picture's levels, stored as linear light.
         std::string encoded = magickPicture(source(33, 17, "mcs_33x17.png", "rgba"), 33, 17).frames.at(0);
         for (std::size_t i = 0; i < encoded.size(); ++i)
           encoded[i] = static_cast<char>(i % 4 == 3 ? 255 : srgbByte(static_cast<std::uint8_t>(encoded[i]) / 255.0));
         return encoded;
       }},
      {"PAM 16-bit RGBA", tool("mcs_deep.pam", "pngtopam -alphapam " + shellQuote(deep) + " > {out}"), 103, 5},
      {"PGM plain", tool("mcs_plain.pgm", "pngtopam " + shellQuote(rgba) + " | ppmtopgm | pamtopnm -plain > {out}"), 33,
       17},
      {"JPEG arithmetic, progressive",
       tool("mcs_arith.jpg", "convert " + shellQuote(rgb) + " ppm:- | cjpeg -arithmetic -progressive -outfile {out}"),
       1001, 9},
      {"JPEG grey, restarts",
       tool("mcs_grey.jpg", "convert " + shellQuote(rgba) + " -alpha off ppm:- | cjpeg -grayscale -restart 1 -outfile {out}"),
       33, 17},
      {"JPEG YCCK", tool("mcs_ycck.jpg", "convert " + shellQuote(rgba) + " -alpha off -colorspace cmyk {out}"), 33, 17},
      {"PNG 16-bit alpha, Adam7", tool("mcs_adam7.png", "convert " + shellQuote(deep) + " -interlace PNG {out}"), 103, 5},
      {"PNG palette with tRNS", tool("mcs_palette.png", "convert " + shellQuote(rgba) + " -colors 16 png8:{out}"), 33, 17},
      {"PNG 2-bit grey", tool("mcs_grey2.png", "convert " + shellQuote(rgb) + " -colorspace gray -depth 2 {out}"), 1001, 9},
      {"JPEG XL lossy", lossyJxl, 1001, 9,
       magickReference(tool("mcs_lossy_jxl.png", "djxl --quiet " + shellQuote(lossyJxl) + " {out} 2>/dev/null"), 1001, 9)},
      {"JPEG XL 16-bit alpha, lossless", deepJxl, 103, 5, magickReference(deep, 103, 5)}, // djxl 0.7 writes no file of this one
      {"SVG", svg, 33, 17, magickReference(tool("mcs_svg.png", "rsvg-convert " + shellQuote(svg) + " -o {out}"), 33, 17)},
      {"PDF", pdf, 25, 13,
       magickReference(tool("mcs_pdf.png", "pdftocairo -png -r 72 -singlefile -transp " + shellQuote(pdf) + " {out} && mv {out}.png {out}"), 25, 13)},
  };
  TempDir dir;
  const std::string log = dir / "valgrind.log";
  HelperProcess helper(dir.path(), "",
                       {"env", std::string("LD_PRELOAD=") + QNM_VALGRIND_SHIM, "valgrind", "-q", "--error-exitcode=99",
                        "--leak-check=no", "--log-file=" + log});
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label + " (" + c.path + ")");
    HelperReply reply = helper.request(requestLine({{"op", "image"}, {"path", c.path}}));
    ASSERT_EQ(reply.header.value("ok", false), true) << reply.line;
    ASSERT_EQ(reply.header["w"], c.width);
    ASSERT_EQ(reply.header["h"], c.height);
    // Every pixel, to the last column, is the file's.
    std::string reference;
    if (c.reference) reference = c.reference(c.path);
    else if (RgbaFrames magick = magickPicture(c.path, c.width, c.height); !magick.frames.empty())
      reference = magick.frames[0];
    if (reference.empty()) continue; // ImageMagick reads no DNG here
    ASSERT_EQ(reference.size(), reply.payload.size());
    const PictureDifference difference = pictureDifference(
        reply.payload.data(), reinterpret_cast<const std::uint8_t*>(reference.data()), reply.payload.size());
    EXPECT_LE(difference.colour, 1.5);
    EXPECT_LE(difference.alpha, 1);
  }
  EXPECT_EQ(helper.finish(), 0) << readFile(log);
  EXPECT_EQ(helper.errors(), "");
}

} // namespace
