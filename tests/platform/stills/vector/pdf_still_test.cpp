// PDF documents through "image", spoken to the built helper: the first page
// at a point to the pixel on a transparent background, against pdftocairo's
// rendering (Poppler's own program); rotated pages; documents that need a
// password, damaged ones. Nothing may reach standard error.

#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <vector>

#include "platform/error.h"
#include "platform/stills/still.h"
#include "platform/stills/vector/pdf_still.h"
#include "support/fixtures.h"
#include "support/helper_process.h"
#include "support/media_oracle.h"
#include "support/readers/still_checks.h"

namespace {

// A PDF made by cairo (through rsvg-convert) from a drawing of width × height
// pixels at 96 dpi: opaque, translucent and no colour; two pages.
std::string cairoPdf(const std::string& name, const std::string& width, const std::string& height) {
  const std::string svg = makeFixtureFile(name + ".svg", [&] {
    return "<svg xmlns=\"http://www.w3.org/2000/svg\" width=\"" + width + "\" height=\"" + height +
           "\"><rect x=\"4\" y=\"3\" width=\"30\" height=\"20\" fill=\"#d02010\"/>"
           "<circle cx=\"40\" cy=\"25\" r=\"15\" fill=\"#1050e0\" fill-opacity=\"0.5\"/>"
           "<path d=\"M2 40 L60 2 L62 44 Z\" fill=\"none\" stroke=\"#20a040\" stroke-width=\"3\"/></svg>";
  });
  return makeToolFixture(name, "rsvg-convert -f pdf " + shellQuote(svg) + " -o {out}");
}

// A PDF written object by object, with its cross-reference table.
std::string pdfOf(const std::vector<std::string>& objects, const std::string& trailer = "") {
  std::string pdf = "%PDF-1.4\n";
  std::vector<std::size_t> offsets;
  for (std::size_t i = 0; i < objects.size(); ++i) {
    offsets.push_back(pdf.size());
    pdf += std::to_string(i + 1) + " 0 obj\n" + objects[i] + "\nendobj\n";
  }
  const std::size_t xref = pdf.size();
  pdf += "xref\n0 " + std::to_string(objects.size() + 1) + "\n0000000000 65535 f \n";
  for (std::size_t offset : offsets) {
    char entry[21];
    std::snprintf(entry, sizeof entry, "%010zu 00000 n \n", offset);
    pdf += entry;
  }
  pdf += "trailer\n<< /Size " + std::to_string(objects.size() + 1) + " /Root 1 0 R " + trailer + " >>\nstartxref\n" +
         std::to_string(xref) + "\n%%EOF\n";
  return pdf;
}

// One page of width × height points, turned by rotate degrees, with a red
// rectangle near its lower left corner.
std::string onePage(int width, int height, int rotate, const std::string& trailer = "") {
  const std::string content = "1 0 0 rg 5 5 20 10 re f";
  return pdfOf({"<< /Type /Catalog /Pages 2 0 R >>", "<< /Type /Pages /Kids [3 0 R] /Count 1 >>",
                "<< /Type /Page /Parent 2 0 R /MediaBox [0 0 " + std::to_string(width) + " " + std::to_string(height) +
                    "] /Rotate " + std::to_string(rotate) + " /Contents 4 0 R >>",
                "<< /Length " + std::to_string(content.size()) + " >>\nstream\n" + content + "\nendstream"},
               trailer);
}

// pdftocairo's rendering of the first page at 72 dpi on no background.
RgbaFrames popplerPicture(const std::string& path) {
  TempDir dir;
  runCommand("pdftocairo -png -r 72 -singlefile -transp " + shellQuote(path) + " " + shellQuote(dir / "out") +
             " 2>/dev/null");
  RgbaFrames out;
  const std::string size = runCommand("identify -format '%w %h' " + shellQuote(dir / "out.png") + " 2>/dev/null");
  if (std::sscanf(size.c_str(), "%d %d", &out.width, &out.height) != 2) return out;
  out.frames.push_back(runCommand("convert " + shellQuote(dir / "out.png") + " -depth 8 rgba:- 2>/dev/null"));
  return out;
}

TEST(PdfStill, DrawsTheFirstPageAsPdftocairoDoes) {
  struct Case {
    std::string label, path;
    int width, height;
  };
  TempDir dir;
  std::ofstream(dir / "turned.pdf", std::ios::binary) << onePage(100, 50, 90);
  std::ofstream(dir / "upright.pdf", std::ios::binary) << onePage(100, 50, 0);
  const Case cases[] = {
      {"cairo's document", cairoPdf("pdf_shapes.pdf", "64", "48"), 48, 36},
      {"a fraction of a point", cairoPdf("pdf_fraction.pdf", "65", "49"), 49, 37},
      {"upright page", dir / "upright.pdf", 100, 50},
      {"page turned 90 degrees", dir / "turned.pdf", 50, 100},
  };
  HelperProcess helper;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    HelperReply reply = imageReply(helper, c.path);
    ASSERT_EQ(reply.header["ok"], true) << reply.line;
    const RgbaFrames expected = popplerPicture(c.path);
    ASSERT_EQ(expected.frames.size(), 1u);
    EXPECT_EQ(expected.width, c.width);
    EXPECT_EQ(expected.height, c.height);
    ASSERT_EQ(reply.header["w"], expected.width);
    ASSERT_EQ(reply.header["h"], expected.height);
    ASSERT_EQ(expected.frames[0].size(), reply.payload.size());
    const PictureDifference difference = pictureDifference(
        reply.payload.data(), reinterpret_cast<const std::uint8_t*>(expected.frames[0].data()), reply.payload.size());
    EXPECT_LE(difference.colour, 0.5);
    EXPECT_LE(difference.alpha, 0.5);
    // Somewhere is nothing, and somewhere the red rectangle.
    bool clear = false, red = false;
    for (std::size_t at = 0; at < reply.payload.size(); at += 4) {
      clear = clear || reply.payload[at + 3] == 0;
      red = red || (reply.payload[at] > 200 && reply.payload[at + 1] < 60 && reply.payload[at + 3] == 255);
    }
    EXPECT_TRUE(clear);
    EXPECT_TRUE(red);
  }
  EXPECT_EQ(helper.finish(), 0);
  EXPECT_EQ(helper.errors(), "");
}

TEST(PdfStill, RecognisesTheHeader) {
  struct Case {
    std::string label, text;
    bool claimed;
  };
  const Case cases[] = {
      {"at the start", "%PDF-1.7\n", true},
      {"after lines of text", "From: someone\r\nSubject: a page\r\n\r\n%PDF-1.4\n", true},
      {"inside binary content", std::string("\x89PNG\r\n\x1a\n\0\0\0\x0dtEXt%PDF-1.4", 22), false},
      {"absent", "%!PS-Adobe-3.0\n", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    StillFile file("document", std::span(reinterpret_cast<const std::uint8_t*>(c.text.data()), c.text.size()));
    EXPECT_EQ(kPdfStills.claims(file), c.claimed);
  }
}

// A document that needs a password (its key checks fail for the empty
// one), a damaged one, one cut short, one without pages: each refused with
// the reader's reason, or read as far as Poppler can mend it; one reply
// each, and nothing on standard error.
TEST(PdfStill, RefusesWhatItCannotOpenQuietly) {
  // The encryption dictionary's key checks (/O, /U) fail for the empty
  // password, as for any document locked with one.
  const std::string content = "1 0 0 rg 5 5 20 10 re f";
  const std::string locked =
      pdfOf({"<< /Type /Catalog /Pages 2 0 R >>", "<< /Type /Pages /Kids [3 0 R] /Count 1 >>",
             "<< /Type /Page /Parent 2 0 R /MediaBox [0 0 100 50] /Contents 4 0 R >>",
             "<< /Length " + std::to_string(content.size()) + " >>\nstream\n" + content + "\nendstream",
             "<< /Filter /Standard /V 1 /R 2 /Length 40 /P -4 /O <" + std::string(64, 'a') + "> /U <" +
                 std::string(64, 'b') + "> >>"},
            "/ID [<00112233445566778899aabbccddeeff> <00112233445566778899aabbccddeeff>] /Encrypt 5 0 R");
  const std::string whole = readFile(cairoPdf("pdf_shapes.pdf", "64", "48"));
  std::string damaged = whole;
  for (std::size_t at = 200; at < damaged.size(); at += 5) damaged[at] = static_cast<char>(damaged[at] ^ 0x33);
  struct Case {
    std::string name, bytes, reason;
  };
  const Case cases[] = {
      {"locked.pdf", locked, "the document is protected by a password"},
      {"garbage.pdf", "%PDF-1.4\n" + std::string(500, '#'), ""},
      {"no_pages.pdf", pdfOf({"<< /Type /Catalog /Pages 2 0 R >>", "<< /Type /Pages /Kids [] /Count 0 >>"}), ""},
      // 200000 points a side at 72 dpi: far past the picture limit, refused
      // before a canvas is made.
      {"huge_page.pdf", onePage(200000, 200000, 0), "the picture size is not supported"},
      {"damaged.pdf", damaged, "?"},
      {"cut.pdf", whole.substr(0, whole.size() / 2), "?"},
  };
  TempDir dir;
  HelperProcess helper;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::ofstream(dir / c.name, std::ios::binary) << c.bytes;
    const bool mayMend = c.reason == "?";
    if (mayMend) {
      // Poppler may mend what is cut; whatever it makes of it, the request is answered.
      const std::string failure = stillFailure(dir / c.name);
      EXPECT_TRUE(failure == "decoded" || failure.rfind("Cannot decode " + (dir / c.name) + ": ", 0) == 0) << failure;
      imageReply(helper, dir / c.name);
      continue;
    }
    const std::string reason = expectRefusedStill(helper, dir / c.name);
    if (!c.reason.empty()) {
      EXPECT_EQ(reason, c.reason);
    }
  }
  EXPECT_EQ(helper.finish(), 0);
  EXPECT_EQ(helper.errors(), "");
}

} // namespace
