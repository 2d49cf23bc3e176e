#include "platform/writing/frame_rate.h"

#include <climits>
#include <cmath>
#include <cstdint>

extern "C" {
#include <libavutil/rational.h>
}

namespace {

// A 32-bit float holds about 24 bits of a rate; a fraction this close to the
// number is the rate the number was rounded from.
constexpr double kRelativeTolerance = 1e-7;

bool isClose(AVRational q, double fps) {
  return q.num > 0 && q.den > 0 && std::abs(av_q2d(q) - fps) <= fps * kRelativeTolerance;
}

} // namespace

Rational constantFrameRate(double fps) {
  if (!(fps > 0) || !std::isfinite(fps)) return {0, 1};
  if (fps == std::floor(fps) && fps <= INT_MAX) return {static_cast<int>(fps), 1};
  const double ntsc = std::round(fps * 1.001);
  if (ntsc >= 1 && ntsc * 1000 <= INT_MAX && std::abs(fps - ntsc * 1000 / 1001) < 0.001)
    return {static_cast<int>(ntsc) * 1000, 1001};
  // The smallest terms that come close enough: av_d2q finds the best
  // fraction whose terms stay within a limit, raised until one fits.
  for (std::int64_t limit = 1000; limit <= INT_MAX; limit *= 10) {
    AVRational q = av_d2q(fps, static_cast<int>(limit));
    if (isClose(q, fps)) return {q.num, q.den};
  }
  AVRational q = av_d2q(fps, INT_MAX);
  if (q.num > 0 && q.den > 0 && std::abs(av_q2d(q) - fps) <= fps * 1e-4) return {q.num, q.den};
  return {0, 1};
}
