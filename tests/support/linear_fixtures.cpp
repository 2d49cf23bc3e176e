#include "support/linear_fixtures.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <vector>

#include <ImfChannelList.h>
#include <ImfChromaticities.h>
#include <ImfFrameBuffer.h>
#include <ImfHeader.h>
#include <ImfOutputFile.h>
#include <ImfRgbaFile.h>
#include <ImfStandardAttributes.h>
#include <ImfTiledOutputFile.h>

#include "support/fixtures.h"

double srgbEncoded(double linear) {
  if (!(linear > 0)) return 0;
  if (linear >= 1) return 1;
  return linear <= 0.0031308 ? 12.92 * linear : 1.055 * std::pow(linear, 1 / 2.4) - 0.055;
}

std::uint8_t srgbByte(double linear) { return static_cast<std::uint8_t>(std::lround(srgbEncoded(linear) * 255)); }

namespace {

bool hasAlpha(ExrPlan::Channels channels) {
  return channels == ExrPlan::Channels::rgba || channels == ExrPlan::Channels::ya ||
         channels == ExrPlan::Channels::yca;
}

Imath::Box2i displayOf(const ExrPlan& plan) { return {{0, 0}, {plan.width - 1, plan.height - 1}}; }

Imath::Box2i dataOf(const ExrPlan& plan) {
  if (!plan.dataWindow) return displayOf(plan);
  const auto& [x, y, w, h] = *plan.dataWindow;
  return {{x, y}, {x + w - 1, y + h - 1}};
}

// Premultiplied samples of the data window, four a pixel.
std::vector<float> premultipliedPixels(const ExrPlan& plan) {
  const Imath::Box2i data = dataOf(plan);
  std::vector<float> pixels;
  for (int y = data.min.y; y <= data.max.y; ++y)
    for (int x = data.min.x; x <= data.max.x; ++x) {
      const std::array<float, 4> p = exrPixel(plan, x, y);
      for (int c = 0; c < 3; ++c) pixels.push_back(p[c] * p[3]);
      pixels.push_back(p[3]);
    }
  return pixels;
}

void writeLuminance(const std::string& path, const ExrPlan& plan) {
  Imf::Header header(displayOf(plan), dataOf(plan));
  header.compression() = plan.compression;
  header.lineOrder() = plan.lineOrder;
  if (plan.chromaticities) {
    const auto& c = *plan.chromaticities;
    Imf::addChromaticities(header, Imf::Chromaticities({c[0], c[1]}, {c[2], c[3]}, {c[4], c[5]}, {c[6], c[7]}));
  }
  const Imf::RgbaChannels channels = plan.channels == ExrPlan::Channels::y    ? Imf::WRITE_Y
                                     : plan.channels == ExrPlan::Channels::ya ? Imf::WRITE_YA
                                                                              : Imf::WRITE_YCA;
  Imf::RgbaOutputFile out(path.c_str(), header, channels);
  const std::vector<float> samples = premultipliedPixels(plan);
  std::vector<Imf::Rgba> pixels;
  for (std::size_t i = 0; i < samples.size(); i += 4)
    pixels.emplace_back(samples[i], samples[i + 1], samples[i + 2], samples[i + 3]);
  const Imath::Box2i data = dataOf(plan);
  const long width = data.max.x - data.min.x + 1;
  out.setFrameBuffer(pixels.data() - data.min.x - data.min.y * width, 1, static_cast<std::size_t>(width));
  out.writePixels(data.max.y - data.min.y + 1);
}

void writeColour(const std::string& path, const ExrPlan& plan) {
  Imf::Header header(displayOf(plan), dataOf(plan));
  header.compression() = plan.compression;
  header.lineOrder() = plan.lineOrder;
  if (plan.chromaticities) {
    const auto& c = *plan.chromaticities;
    Imf::addChromaticities(header, Imf::Chromaticities({c[0], c[1]}, {c[2], c[3]}, {c[4], c[5]}, {c[6], c[7]}));
  }
  const bool alpha = plan.channels == ExrPlan::Channels::rgba;
  const char* names[] = {"R", "G", "B", "A"};
  const Imf::PixelType type = plan.floats ? Imf::FLOAT : Imf::HALF;
  for (int c = 0; c < (alpha ? 4 : 3); ++c) header.channels().insert(names[c], Imf::Channel(type));
  if (plan.tiled) header.setTileDescription(Imf::TileDescription(16, 8, Imf::ONE_LEVEL));

  // The frame buffer's samples are of the file's own type: OpenEXR writes
  // no other.
  std::vector<float> samples = premultipliedPixels(plan);
  std::vector<half> halves(samples.begin(), samples.end());
  const std::size_t size = plan.floats ? sizeof(float) : sizeof(half);
  char* first = plan.floats ? reinterpret_cast<char*>(samples.data()) : reinterpret_cast<char*>(halves.data());
  const Imath::Box2i data = dataOf(plan);
  Imf::FrameBuffer buffer;
  for (int c = 0; c < (alpha ? 4 : 3); ++c)
    buffer.insert(names[c], Imf::Slice::Make(type, first + c * size, data, 4 * size,
                                             4 * size * static_cast<std::size_t>(data.max.x - data.min.x + 1)));
  if (plan.tiled) {
    Imf::TiledOutputFile out(path.c_str(), header);
    out.setFrameBuffer(buffer);
    out.writeTiles(0, out.numXTiles() - 1, 0, out.numYTiles() - 1);
  } else {
    Imf::OutputFile out(path.c_str(), header);
    out.setFrameBuffer(buffer);
    out.writePixels(data.max.y - data.min.y + 1);
  }
}

} // namespace

std::array<float, 4> exrPixel(const ExrPlan& plan, int x, int y) {
  const float alpha = hasAlpha(plan.channels) ? 0.2f + 0.8f * static_cast<float>((x + 2 * y) % 9) / 8 : 1.0f;
  // Red runs from 0 to 1.5 across the picture; blue holds 0.49, which is
  // 186 in sRGB (and 125 if taken for sRGB levels).
  std::array<float, 4> pixel = {1.5f * static_cast<float>(x) / static_cast<float>(std::max(plan.width - 1, 1)),
                                static_cast<float>(y) / static_cast<float>(std::max(plan.height - 1, 1)), 0.49f, alpha};
  if (plan.oddValues && y == 0) {
    const float infinity = std::numeric_limits<float>::infinity();
    switch (x) {
    case 0: pixel[0] = std::numeric_limits<float>::quiet_NaN(); break;
    case 1: pixel[0] = infinity; break;
    case 2: pixel[1] = -infinity; break;
    case 3: pixel[1] = -0.5f; break;
    case 4: pixel = {100, 200, 60000, pixel[3]}; break;
    default: break;
    }
  }
  return pixel;
}

std::string exrFixture(const std::string& name, const ExrPlan& plan) {
  return makeFixtureFile(name, [&] {
    TempDir dir;
    const std::string path = dir / "fixture.exr";
    const bool luminance = plan.channels == ExrPlan::Channels::y || plan.channels == ExrPlan::Channels::ya ||
                           plan.channels == ExrPlan::Channels::yca;
    if (luminance) writeLuminance(path, plan);
    else writeColour(path, plan);
    return readFile(path);
  });
}

std::string exrReference(const std::string& path) {
  try {
    Imf::RgbaInputFile file(path.c_str());
    const Imath::Box2i data = file.dataWindow(), display = file.displayWindow();
    const long dataWidth = data.max.x - data.min.x + 1, dataHeight = data.max.y - data.min.y + 1;
    std::vector<Imf::Rgba> pixels(static_cast<std::size_t>(dataWidth * dataHeight));
    file.setFrameBuffer(pixels.data() - data.min.x - data.min.y * dataWidth, 1, static_cast<std::size_t>(dataWidth));
    file.readPixels(data.min.y, data.max.y);

    const bool stated = Imf::hasChromaticities(file.header());
    const Imath::M44f toSrgb =
        stated ? Imf::RGBtoXYZ(Imf::chromaticities(file.header()), 1) * Imf::XYZtoRGB(Imf::Chromaticities(), 1)
               : Imath::M44f();
    std::string rgba;
    for (int y = display.min.y; y <= display.max.y; ++y)
      for (int x = display.min.x; x <= display.max.x; ++x) {
        if (x < data.min.x || x > data.max.x || y < data.min.y || y > data.max.y) {
          rgba.append(4, '\0');
          continue;
        }
        const Imf::Rgba& p = pixels[static_cast<std::size_t>((y - data.min.y) * dataWidth + (x - data.min.x))];
        const float a = p.a;
        auto straight = [&](float c) { return a > 0 ? c / a : 0.0f; };
        Imath::V3f colour(straight(p.r), straight(p.g), straight(p.b));
        // Not through the identity: NaN times 0 would spread to every component.
        if (stated) colour = colour * toSrgb;
        for (int c = 0; c < 3; ++c) rgba.push_back(static_cast<char>(srgbByte(colour[c])));
        rgba.push_back(static_cast<char>(std::lround(std::clamp(a == a ? a : 0.0f, 0.0f, 1.0f) * 255)));
      }
    return rgba;
  } catch (const std::exception&) {
    return {};
  }
}

int worstPixelDifference(const std::uint8_t* got, const std::uint8_t* expected, std::size_t size) {
  int worst = 0;
  for (std::size_t i = 0; i + 3 < size; i += 4) {
    worst = std::max(worst, std::abs(int(got[i + 3]) - int(expected[i + 3])));
    for (std::size_t c = 0; c < 3; ++c) {
      const int visible = std::abs(got[i + c] * got[i + 3] - expected[i + c] * expected[i + 3]);
      worst = std::max(worst, (visible + 254) / 255);
    }
  }
  return worst;
}
