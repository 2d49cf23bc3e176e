// SVG drawings through "image", spoken to the built helper, against
// rsvg-convert's rendering: the drawing's own size (width and height, the
// viewBox, units), a transparent background, svgz, a long prolog; and
// drawings that reference other files (images, XInclude), which are never
// read.

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "platform/error.h"
#include "platform/stills/still.h"
#include "platform/stills/vector/svg_still.h"
#include "support/fixtures.h"
#include "support/helper_process.h"
#include "support/media_oracle.h"
#include "support/readers/still_checks.h"

namespace {

// Shapes in opaque, translucent and no colour, on no background.
constexpr const char* kShapes = R"(<rect x="4" y="3" width="30" height="20" fill="#d02010"/>
<circle cx="40" cy="25" r="15" fill="#1050e0" fill-opacity="0.5"/>
<path d="M2 40 L60 2 L62 44 Z" fill="none" stroke="#20a040" stroke-width="3"/>)";

std::string svgFixture(const std::string& name, const std::string& text) {
  return makeFixtureFile(name, [&] { return text; });
}
std::string drawing(const std::string& name, const std::string& rootAttributes) {
  return svgFixture(name, "<svg xmlns=\"http://www.w3.org/2000/svg\" " + rootAttributes + ">\n" + kShapes + "\n</svg>\n");
}

// rsvg-convert's rendering at its default 96 dpi, as 8-bit RGBA.
RgbaFrames rsvgPicture(const std::string& path) {
  TempDir dir;
  runCommand("rsvg-convert " + shellQuote(path) + " -o " + shellQuote(dir / "out.png") + " 2>/dev/null");
  RgbaFrames out;
  const std::string size = runCommand("identify -format '%w %h' " + shellQuote(dir / "out.png") + " 2>/dev/null");
  if (std::sscanf(size.c_str(), "%d %d", &out.width, &out.height) != 2) return out;
  out.frames.push_back(runCommand("convert " + shellQuote(dir / "out.png") + " -depth 8 rgba:- 2>/dev/null"));
  return out;
}

void expectLikeRsvg(const HelperReply& reply, const std::string& path, int width, int height) {
  ASSERT_EQ(reply.header["ok"], true) << reply.line;
  const RgbaFrames expected = rsvgPicture(path);
  ASSERT_EQ(expected.frames.size(), 1u);
  EXPECT_EQ(expected.width, width);
  EXPECT_EQ(expected.height, height);
  ASSERT_EQ(reply.header["w"], expected.width);
  ASSERT_EQ(reply.header["h"], expected.height);
  ASSERT_EQ(expected.frames[0].size(), reply.payload.size());
  const PictureDifference difference = pictureDifference(
      reply.payload.data(), reinterpret_cast<const std::uint8_t*>(expected.frames[0].data()), reply.payload.size());
  EXPECT_LE(difference.colour, 0.5);
  EXPECT_LE(difference.alpha, 0.5);
}

TEST(SvgStill, DrawsAtItsOwnSizeAsRsvgConvertDoes) {
  struct Case {
    std::string label, path;
    int width, height;
  };
  const std::string longComment = "<!-- " + std::string(400, 'x') + " -->\n";
  const Case cases[] = {
      {"width and height", drawing("svg_sized.svg", R"(width="64" height="48")"), 64, 48},
      {"viewBox alone", drawing("svg_viewbox.svg", R"(viewBox="0 0 64 48")"), 64, 48},
      {"width and viewBox", drawing("svg_width_viewbox.svg", R"(width="128" viewBox="0 0 64 48")"), 128, 96},
      {"height and viewBox", drawing("svg_height_viewbox.svg", R"(height="24" viewBox="0 0 64 48")"), 32, 24},
      {"percentages and viewBox", drawing("svg_percent.svg", R"(width="100%" height="50%" viewBox="0 0 64 48")"), 64, 48},
      {"millimetres", drawing("svg_mm.svg", R"(width="20mm" height="15mm" viewBox="0 0 64 48")"), 76, 57},
      {"fractional pixels", drawing("svg_fraction.svg", R"(width="63.5" height="47.2")"), 64, 48},
      {"prolog", svgFixture("svg_prolog.svg", "\xEF\xBB\xBF<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n" + longComment +
                                                  "<!DOCTYPE svg PUBLIC \"-//W3C//DTD SVG 1.1//EN\" "
                                                  "\"http://www.w3.org/Graphics/SVG/1.1/DTD/svg11.dtd\">\n"
                                                  "<svg xmlns=\"http://www.w3.org/2000/svg\" width=\"64\" height=\"48\">" +
                                                  kShapes + "</svg>"),
       64, 48},
      {"svgz", makeToolFixture("svg_sized.svgz", "gzip -c " + shellQuote(drawing("svg_sized.svg", R"(width="64" height="48")")) +
                                                     " > {out}"),
       64, 48},
  };
  HelperProcess helper;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    expectLikeRsvg(imageReply(helper, c.path), c.path, c.width, c.height);
  }
  EXPECT_EQ(helper.finish(), 0);
  EXPECT_EQ(helper.errors(), "");
}

// The drawing is on nothing: where no shape is, the picture is transparent.
TEST(SvgStill, LeavesTheBackgroundTransparent) {
  HelperProcess helper;
  HelperReply reply = imageReply(helper, drawing("svg_sized.svg", R"(width="64" height="48")"));
  ASSERT_EQ(reply.header["ok"], true) << reply.line;
  const auto pixel = [&](int x, int y) { return reply.payload.data() + (std::size_t(y) * 64 + x) * 4; };
  EXPECT_EQ(pixel(0, 0)[3], 0);             // nothing drawn
  EXPECT_EQ(pixel(10, 10)[0], 0xd0);        // the opaque rectangle
  EXPECT_EQ(pixel(10, 10)[3], 255);
  EXPECT_NEAR(pixel(40, 35)[3], 128, 1);     // the translucent circle alone
  EXPECT_NEAR(pixel(40, 35)[2], 0xe0, 2);    // straight colour
  EXPECT_EQ(helper.finish(), 0);
}

// A drawing that states no size and no viewBox is as large as what it
// draws, measured from its origin, so that all of it shows.
TEST(SvgStill, MeasuresADrawingWithoutASize) {
  HelperProcess helper;
  HelperReply reply = imageReply(helper, svgFixture("svg_nosize.svg", "<svg xmlns=\"http://www.w3.org/2000/svg\"><rect x=\"10\" "
                                                                 "y=\"5\" width=\"30\" height=\"20\" fill=\"red\"/></svg>"));
  ASSERT_TRUE(isPictureOf(reply, 40, 25)) << reply.line;
  const auto pixel = [&](int x, int y) { return reply.payload.data() + (std::size_t(y) * 40 + x) * 4; };
  EXPECT_EQ(pixel(9, 4)[3], 0);
  EXPECT_EQ(pixel(10, 5)[0], 255);
  EXPECT_EQ(pixel(39, 24)[3], 255);
  EXPECT_EQ(helper.finish(), 0);
}

// An image element may name a file by an absolute file URL or a path
// relative to the drawing, and an XInclude element may pull in another
// document; none of them is read. rsvg-convert, which reads the drawing
// from its file, shows what they reference, so each fixture does
// reference it.
TEST(SvgStill, ReadsNoFileTheDrawingReferences) {
  TempDir dir;
  const std::string red = dir / "red.png";
  runCommand("ffmpeg -v error -f lavfi -i color=c=red:s=16x16 -frames:v 1 " + shellQuote(red));
  ASSERT_TRUE(pathExists(red));
  std::ofstream(dir / "part.xml") << "<rect xmlns=\"http://www.w3.org/2000/svg\" width=\"16\" height=\"16\" fill=\"red\"/>";
  const std::string imageElement = "<image width=\"16\" height=\"16\" xlink:href=\"";
  struct Case {
    std::string label, content;
  };
  const Case cases[] = {
      {"image by file URL", imageElement + "file://" + red + "\"/>"},
      {"image by relative path", imageElement + "red.png\"/>"},
      {"XInclude", "<xi:include href=\"part.xml\" parse=\"xml\"/>"},
  };
  HelperProcess helper;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    const std::string path = dir / "ref.svg";
    std::ofstream(path) << "<svg xmlns=\"http://www.w3.org/2000/svg\" xmlns:xlink=\"http://www.w3.org/1999/xlink\" "
                           "xmlns:xi=\"http://www.w3.org/2001/XInclude\" width=\"16\" height=\"16\">"
                        << c.content << "</svg>";
    const RgbaFrames shown = rsvgPicture(path);
    ASSERT_EQ(shown.frames.size(), 1u);
    EXPECT_EQ(shown.pixel(0, 8, 8)[3], 255) << "rsvg-convert shows what is referenced";
    HelperReply reply = imageReply(helper, path);
    ASSERT_EQ(reply.header["ok"], true) << reply.line;
    for (std::size_t at = 3; at < reply.payload.size(); at += 4) ASSERT_EQ(reply.payload[at], 0) << at;
  }
  EXPECT_EQ(helper.finish(), 0);
  EXPECT_EQ(helper.errors(), "");
}

// A drawing is known by its root element, after whatever XML may come
// before it, compressed or not.
TEST(SvgStill, RecognisesDrawingsByTheirRootElement) {
  const std::string root = "<svg xmlns=\"http://www.w3.org/2000/svg\" width=\"8\" height=\"8\"/>";
  struct Case {
    std::string label, text;
    bool claimed;
  };
  const Case cases[] = {
      {"bare", root, true},
      {"byte order mark, declaration, white space", "\xEF\xBB\xBF<?xml version=\"1.0\"?>\r\n\t " + root, true},
      {"comment longer than the head", "<!--" + std::string(1000, 'x') + "-->" + root, true},
      {"document type with an internal subset", "<!DOCTYPE svg [ <!ENTITY e \"<svg>\"> ]>" + root, true},
      {"prefixed", "<svg:svg xmlns:svg=\"http://www.w3.org/2000/svg\"/>", true},
      {"compressed", readFile(makeToolFixture("svg_root.svgz", "printf '%s' " + shellQuote(root) + " | gzip -c > {out}")), true},
      {"another root", "<?xml version=\"1.0\"?><html><svg/></html>", false},
      {"a longer name", "<svgx/>", false},
      {"text", "svg <svg>", false},
      {"compressed text", readFile(makeToolFixture("svg_text.gz", "printf 'plain text' | gzip -c > {out}")), false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    StillFile file("drawing", std::span(reinterpret_cast<const std::uint8_t*>(c.text.data()), c.text.size()));
    EXPECT_EQ(kSvgStills.claims(file), c.claimed);
  }
}

// Broken drawings are refused with the reader's reason, and the reply is
// the usual one; nothing reaches standard error.
TEST(SvgStill, RefusesWhatItCannotDraw) {
  struct Case {
    std::string name, text;
  };
  const Case cases[] = {
      {"unclosed.svg", "<svg xmlns=\"http://www.w3.org/2000/svg\" width=\"10\" height=\"10\"><rect width=\"5\""},
      {"not_xml.svg", "<svg width=\"10\" <<<&&& height=\"10\">"},
      {"sizeless.svg", "<svg xmlns=\"http://www.w3.org/2000/svg\" width=\"0\" height=\"10\"/>"},
      {"huge.svg", "<svg xmlns=\"http://www.w3.org/2000/svg\" width=\"100000\" height=\"100000\"/>"},
  };
  TempDir dir;
  HelperProcess helper;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::ofstream(dir / c.name) << c.text;
    expectRefusedStill(helper, dir / c.name);
  }
  EXPECT_EQ(helper.finish(), 0);
  EXPECT_EQ(helper.errors(), "");
}

} // namespace
