#include "platform/pictures/deep_rgb.h"

#include <cstring>

#include "platform/pictures/picture_frame.h"
#include "platform/pictures/two_threads.h"

namespace {

// The nearest 8-bit level of a 16-bit sample: v / 257 rounded, exactly,
// for every v.
inline std::uint8_t narrowed(std::uint32_t v) { return static_cast<std::uint8_t>((v * 255 + 32895) >> 16); }

template <int Channels, bool BlueFirst>
void narrowRows(const AVFrame* frame, std::uint8_t* dst, std::ptrdiff_t bytesPerRow, int begin, int end) {
  const int width = frame->width;
  for (int y = begin; y < end; ++y) {
    const std::uint8_t* row = frame->data[0] + std::ptrdiff_t(y) * frame->linesize[0];
    std::uint8_t* out = dst + std::ptrdiff_t(y) * bytesPerRow;
    for (int x = 0; x < width; ++x, row += Channels * 2, out += 4) {
      std::uint16_t samples[4] = {0, 0, 0, 65535};
      std::memcpy(samples, row, Channels * 2);
      out[0] = narrowed(samples[BlueFirst ? 2 : 0]);
      out[1] = narrowed(samples[1]);
      out[2] = narrowed(samples[BlueFirst ? 0 : 2]);
      out[3] = narrowed(samples[3]);
    }
  }
}

template <int Channels>
void narrowPart(const AVFrame* frame, bool blueFirst, std::uint8_t* dst, std::ptrdiff_t bytesPerRow, int begin, int end) {
  if (blueFirst) narrowRows<Channels, true>(frame, dst, bytesPerRow, begin, end);
  else narrowRows<Channels, false>(frame, dst, bytesPerRow, begin, end);
}

} // namespace

bool isPackedDeepRgb(const AVFrame* frame) {
  const AVPixelFormat format = formatOf(frame);
  return format == AV_PIX_FMT_RGB48 || format == AV_PIX_FMT_RGBA64;
}

void narrowDeepRgb(const AVFrame* frame, bool blueFirst, std::uint8_t* dst, std::ptrdiff_t bytesPerRow) {
  const bool alpha = formatOf(frame) == AV_PIX_FMT_RGBA64;
  auto rows = [&](int begin, int end) {
    if (alpha) narrowPart<4>(frame, blueFirst, dst, bytesPerRow, begin, end);
    else narrowPart<3>(frame, blueFirst, dst, bytesPerRow, begin, end);
  };
  if (isWorthTwoThreads(std::int64_t{frame->width} * frame->height)) onTwoThreads(frame->height, 1, rows);
  else rows(0, frame->height);
}
