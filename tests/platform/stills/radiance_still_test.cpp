// Radiance HDR stills through "image", spoken to the built helper: files
// written here, pixel by pixel, in each scan order the resolution string
// allows, flat and in both run-length codings, RGBE and XYZE, against the
// values they store; a file ImageMagick wrote; damaged files.

#include <gtest/gtest.h>

#include <cmath>
#include <fstream>

#include "platform/error.h"
#include "platform/stills/still.h"
#include "support/fixtures.h"
#include "support/helper_process.h"
#include "support/linear_fixtures.h"
#include "support/media_oracle.h"
#include "support/readers/still_checks.h"

namespace {

constexpr int kWidth = 40, kHeight = 12;

using Rgbe = std::array<std::uint8_t, 4>;

// Pixel (x, y) of the test picture: every column and row different, runs
// of equal pixels along each row for the run-length codings to find.
Rgbe storedPixel(int x, int y) {
  const int run = x / 4;
  return {static_cast<std::uint8_t>(run * 25), static_cast<std::uint8_t>(128 + y * 10),
          static_cast<std::uint8_t>(y == 0 ? 255 : 64), static_cast<std::uint8_t>(x < 20 ? 128 : 127 - y % 3)};
}

double valueOf(std::uint8_t mantissa, std::uint8_t exponent) {
  return exponent == 0 ? 0 : std::ldexp(mantissa, exponent - 136);
}

std::string expectedPicture(bool xyz) {
  std::string rgba;
  for (int y = 0; y < kHeight; ++y)
    for (int x = 0; x < kWidth; ++x) {
      const Rgbe p = storedPixel(x, y);
      double v[3] = {valueOf(p[0], p[3]), valueOf(p[1], p[3]), valueOf(p[2], p[3])};
      if (xyz) {
        const double r = 3.2404542 * v[0] - 1.5371385 * v[1] - 0.4985314 * v[2];
        const double g = -0.9692660 * v[0] + 1.8760108 * v[1] + 0.0415560 * v[2];
        const double b = 0.0556434 * v[0] - 0.2040259 * v[1] + 1.0572252 * v[2];
        v[0] = r, v[1] = g, v[2] = b;
      }
      for (double c : v) rgba.push_back(static_cast<char>(srgbByte(c)));
      rgba.push_back(static_cast<char>(255));
    }
  return rgba;
}

enum class Coding { flat, newRuns, oldRuns };

void appendNewRuns(std::string& out, const std::vector<Rgbe>& line) {
  const int length = static_cast<int>(line.size());
  out += {2, 2, static_cast<char>(length >> 8), static_cast<char>(length & 255)};
  for (int c = 0; c < 4; ++c)
    for (int x = 0; x < length;) {
      int same = 1;
      while (x + same < length && same < 127 && line[x + same][c] == line[x][c]) ++same;
      if (same >= 3) {
        out += {static_cast<char>(128 + same), static_cast<char>(line[x][c])};
        x += same;
        continue;
      }
      int literal = 1;
      while (x + literal < length && literal < 128 &&
             !(x + literal + 2 < length && line[x + literal][c] == line[x + literal + 1][c] &&
               line[x + literal][c] == line[x + literal + 2][c]))
        ++literal;
      out += static_cast<char>(literal);
      for (int i = 0; i < literal; ++i) out += static_cast<char>(line[x + i][c]);
      x += literal;
    }
}

void appendOldRuns(std::string& out, const std::vector<Rgbe>& line) {
  for (std::size_t x = 0; x < line.size();) {
    out.append(reinterpret_cast<const char*>(line[x].data()), 4);
    std::size_t same = 1;
    while (x + same < line.size() && same < 256 && line[x + same] == line[x]) ++same;
    if (same > 2) {
      out += {1, 1, 1, static_cast<char>(same - 1)};
      x += same;
    } else {
      ++x;
    }
  }
}

// A file storing the test picture in the scan order resolution gives
// ("-Y 12 +X 40" and its seven kin).
std::string radianceFile(const std::string& resolution, Coding coding, bool xyz) {
  const bool columns = resolution[1] == 'X';
  const char majorSign = resolution[0];
  const char minorSign = resolution[resolution.find(columns ? 'Y' : 'X') - 1];
  std::string out = "#?RADIANCE\n# written by a test\nFORMAT=" + std::string(xyz ? "32-bit_rle_xyze" : "32-bit_rle_rgbe") +
                    "\nEXPOSURE=1.0\n\n" + resolution + "\n";
  const int scanlines = columns ? kWidth : kHeight, length = columns ? kHeight : kWidth;
  for (int i = 0; i < scanlines; ++i) {
    std::vector<Rgbe> line;
    for (int j = 0; j < length; ++j) {
      int x, y;
      if (columns) {
        x = majorSign == '+' ? i : kWidth - 1 - i;
        y = minorSign == '-' ? j : kHeight - 1 - j;
      } else {
        y = majorSign == '-' ? i : kHeight - 1 - i;
        x = minorSign == '+' ? j : kWidth - 1 - j;
      }
      line.push_back(storedPixel(x, y));
    }
    if (coding == Coding::newRuns) appendNewRuns(out, line);
    else if (coding == Coding::oldRuns) appendOldRuns(out, line);
    else
      for (const Rgbe& p : line) out.append(reinterpret_cast<const char*>(p.data()), 4);
  }
  return out;
}

TEST(RadianceStill, ReadsEachScanOrderAndCoding) {
  struct Case {
    std::string resolution;
    Coding coding;
    bool xyz = false;
  };
  const Case cases[] = {
      {"-Y 12 +X 40", Coding::flat},    {"-Y 12 +X 40", Coding::newRuns}, {"-Y 12 +X 40", Coding::oldRuns},
      {"+Y 12 +X 40", Coding::newRuns}, {"-Y 12 -X 40", Coding::newRuns}, {"+Y 12 -X 40", Coding::flat},
      {"+X 40 -Y 12", Coding::flat},    {"+X 40 +Y 12", Coding::newRuns}, {"-X 40 -Y 12", Coding::oldRuns},
      {"-X 40 +Y 12", Coding::newRuns}, {"-Y 12 +X 40", Coding::newRuns, true},
  };
  TempDir dir;
  HelperProcess helper;
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.resolution + " coding " + std::to_string(int(c.coding)) + (c.xyz ? " XYZE" : ""));
    const std::string path = dir / ("picture" + std::to_string(n++) + ".hdr");
    std::ofstream(path, std::ios::binary) << radianceFile(c.resolution, c.coding, c.xyz);
    HelperReply reply = imageReply(helper, path);
    ASSERT_TRUE(isPictureOf(reply, kWidth, kHeight)) << reply.line;
    const std::string expected = expectedPicture(c.xyz);
    EXPECT_LE(maxDifference(reply.payload.data(), reinterpret_cast<const std::uint8_t*>(expected.data()),
                            reply.payload.size()),
              1);
  }
  EXPECT_EQ(helper.finish(), 0);
  EXPECT_EQ(helper.errors(), "");
}

// ImageMagick's own Radiance writer and reader agree with ours.
TEST(RadianceStill, ReadsWhatImageMagickWrites) {
  const std::string source = makeFixture("hdr_src.png", "-f lavfi -i testsrc2=s=70x46 -frames:v 1");
  const std::string path = makeToolFixture("hdr_magick.hdr", "convert " + shellQuote(source) + " {out}");
  // ImageMagick reads the stored values as linear light and shows them
  // sRGB-encoded.
  const std::string expected = runCommand("convert " + shellQuote(path) + " -depth 8 rgba:- 2>/dev/null");
  ASSERT_EQ(expected.size(), std::size_t(70) * 46 * 4);
  HelperProcess helper;
  HelperReply reply = imageReply(helper, path);
  ASSERT_EQ(reply.header["ok"], true) << reply.line;
  EXPECT_LE(pictureDifference(reply.payload.data(), reinterpret_cast<const std::uint8_t*>(expected.data()),
                              reply.payload.size())
                .colour,
            1);
  EXPECT_EQ(helper.finish(), 0);
}

TEST(RadianceStill, RefusesDamagedFiles) {
  const std::string good = radianceFile("-Y 12 +X 40", Coding::newRuns, false);
  const std::string header = "#?RADIANCE\nFORMAT=32-bit_rle_rgbe\n\n";
  std::string overrun = good;
  overrun[overrun.find("+X 40\n") + 6 + 4] = static_cast<char>(128 + 127); // a run past the scanline's end
  const std::string files[] = {
      good.substr(0, good.size() - 30),
      header + "-Y 12 +Z 40\n",
      header + "-Y 0 +X 40\n",
      header + "-Y 100000 +X 100000\n",
      "#?RADIANCE\nFORMAT=32-bit_rle_cmyk\n\n-Y 1 +X 1\nabcd",
      "#?RADIANCE\nFORMAT=32-bit_rle_rgbe\n",
      overrun,
  };
  TempDir dir;
  HelperProcess helper;
  int n = 0;
  for (const std::string& bytes : files) {
    const std::string path = dir / ("damaged" + std::to_string(n++) + ".hdr");
    SCOPED_TRACE(path);
    std::ofstream(path, std::ios::binary) << bytes;
    expectRefusedStill(helper, path);
  }
  EXPECT_EQ(helper.finish(), 0);
  EXPECT_EQ(helper.errors(), "");
}

} // namespace
