// The still readers of libtiff, libwebp, LibRaw, libjxl, librsvg, Poppler and
// the icon and TGA paths,
// at awkward sizes, under valgrind's memcheck: those libraries are not built
// with the sanitizers, so what they read or write past the buffers we hand
// them (rows of a frame, strips and tiles) only shows here.

#include <gtest/gtest.h>

#include <algorithm>

#include "support/fixtures.h"
#include "support/helper_process.h"
#include "support/media_oracle.h"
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

TEST(StillReadersUnderMemcheck, ReadEveryKindInBounds) {
  const std::string rgb = source(1001, 9, "mcs_1001x9.png", "rgb24"), rgba = source(33, 17, "mcs_33x17.png", "rgba");
  const std::string deep = source(103, 5, "mcs_103x5.png", "rgba64be");
  const std::string base = tool("mcs_1001x9.tif", "convert " + shellQuote(rgb) + " -compress none {out}");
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
    std::string reference = {}; // a PNG of the same picture, when ImageMagick does not read path as we do
  };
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
      {"JPEG XL lossy", lossyJxl, 1001, 9, tool("mcs_lossy_jxl.png", "djxl --quiet " + shellQuote(lossyJxl) + " {out} 2>/dev/null")},
      {"JPEG XL 16-bit alpha, lossless", deepJxl, 103, 5, deep}, // djxl 0.7 writes no file of this one
      {"SVG", svg, 33, 17, tool("mcs_svg.png", "rsvg-convert " + shellQuote(svg) + " -o {out}")},
      {"PDF", pdf, 25, 13, tool("mcs_pdf.png", "pdftocairo -png -r 72 -singlefile -transp " + shellQuote(pdf) + " {out} && mv {out}.png {out}")},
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
    const RgbaFrames reference = magickPicture(c.reference.empty() ? c.path : c.reference, c.width, c.height);
    if (reference.frames.empty()) continue; // ImageMagick reads no DNG here
    const PictureDifference difference = pictureDifference(
        reply.payload.data(), reinterpret_cast<const std::uint8_t*>(reference.frames[0].data()), reply.payload.size());
    EXPECT_LE(difference.colour, 1.5);
    EXPECT_LE(difference.alpha, 1);
  }
  EXPECT_EQ(helper.finish(), 0) << readFile(log);
  EXPECT_EQ(helper.errors(), "");
}

} // namespace
