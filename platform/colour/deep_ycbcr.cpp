#include "platform/colour/deep_ycbcr.h"

#include <algorithm>
#include <cmath>
#include <vector>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

extern "C" {
#include <libavutil/frame.h>
#include <libavutil/pixdesc.h>
#include <libswscale/swscale.h>
}

namespace {

// Where a chroma sample sits between the luma samples it covers, in luma
// samples from the first of them: 0 (co-sited), 0.5 (centred) or 1.
struct Siting {
  float x, y;
};

Siting sitingOf(AVChromaLocation location) {
  switch (location) {
  case AVCHROMA_LOC_CENTER: return {0.5f, 0.5f};
  case AVCHROMA_LOC_TOPLEFT: return {0, 0};
  case AVCHROMA_LOC_TOP: return {0.5f, 0};
  case AVCHROMA_LOC_BOTTOMLEFT: return {0, 1};
  case AVCHROMA_LOC_BOTTOM: return {0.5f, 1};
  // Unsaid: as H.264, HEVC and MPEG-2 have it, left and halfway down.
  default: return {0, 0.5f};
  }
}

// Matrices that weigh R'G'B' into Y' plainly; the others (constant
// luminance, ICtCp, YCgCo) are not read here.
bool isPlainMatrix(int matrix) {
  return matrix != AVCOL_SPC_RGB && matrix != AVCOL_SPC_YCGCO && matrix != AVCOL_SPC_BT2020_CL &&
         matrix < AVCOL_SPC_SMPTE2085;
}

// Working rows of one thread (see convert), kept from one picture to the
// next.
thread_local std::vector<float> rowScratch;

// A signal in 0…1 as a full-range 16-bit value.
inline std::uint16_t toLevel(float signal) {
  return static_cast<std::uint16_t>(std::clamp(signal, 0.0f, 1.0f) * 65535.0f + 0.5f);
}

} // namespace

std::optional<DeepYCbCr> DeepYCbCr::of(const AVFrame* frame, int matrix, bool fullRange) {
  const AVPixFmtDescriptor* desc = av_pix_fmt_desc_get(static_cast<AVPixelFormat>(frame->format));
  if (!desc || desc->nb_components != 3 || !isPlainMatrix(matrix)) return std::nullopt;
  if (desc->flags & (AV_PIX_FMT_FLAG_BE | AV_PIX_FMT_FLAG_RGB | AV_PIX_FMT_FLAG_PAL | AV_PIX_FMT_FLAG_HWACCEL |
                     AV_PIX_FMT_FLAG_BITSTREAM | AV_PIX_FMT_FLAG_FLOAT | AV_PIX_FMT_FLAG_ALPHA) ||
      !(desc->flags & AV_PIX_FMT_FLAG_PLANAR))
    return std::nullopt;
  const int depth = desc->comp[0].depth;
  for (int c = 0; c < 3; ++c) {
    const AVComponentDescriptor& comp = desc->comp[c];
    if (comp.plane != c || comp.step != 2 || comp.offset != 0 || comp.shift != 0 || comp.depth != depth)
      return std::nullopt;
  }
  if (depth < 9 || depth > 16 || desc->log2_chroma_w > 1 || desc->log2_chroma_h > 1) return std::nullopt;
  if (frame->width < 1 || frame->height < 1) return std::nullopt;

  DeepYCbCr made;
  made.frame_ = frame;
  made.width_ = frame->width;
  made.height_ = frame->height;
  made.shiftX_ = desc->log2_chroma_w;
  made.shiftY_ = desc->log2_chroma_h;
  made.chromaWidth_ = -((-made.width_) >> made.shiftX_);
  made.chromaHeight_ = -((-made.height_) >> made.shiftY_);
  const Siting siting = sitingOf(frame->chroma_location);
  made.sitingX_ = siting.x;
  made.sitingY_ = siting.y;

  const float unit = static_cast<float>(1 << (depth - 8)); // one 8-bit step in code values
  if (fullRange) {
    const float top = static_cast<float>((1 << depth) - 1);
    made.lumaOffset_ = 0;
    made.lumaScale_ = 1 / top;
    made.chromaOffset_ = 128 * unit;
    made.chromaScale_ = 1 / top;
  } else {
    made.lumaOffset_ = 16 * unit;
    made.lumaScale_ = 1 / (219 * unit);
    made.chromaOffset_ = 128 * unit;
    made.chromaScale_ = 1 / (224 * unit);
  }
  // The weights swscale reads the matrix with, so both ways of drawing agree.
  // Its table gives them in 65536ths, for chroma of video range
  // counted in full-range steps (× 255 / 224); here chroma is already a
  // signal of -0.5…0.5.
  const int* coefficients = sws_getCoefficients(matrix);
  auto weight = [&](int i) { return static_cast<float>(coefficients[i] / 65536.0 * 224 / 255); };
  made.crToRed_ = weight(0);
  made.cbToBlue_ = weight(1);
  made.cbToGreen_ = weight(2);
  made.crToGreen_ = weight(3);
  return made;
}

namespace {

const std::uint16_t* sampleRow(const AVFrame* frame, int plane, int row) {
  return reinterpret_cast<const std::uint16_t*>(frame->data[plane] + std::ptrdiff_t{row} * frame->linesize[plane]);
}

// A chroma row spread to full width: out[x] lies (x - siting) / 2 samples
// along chroma. Co-sited chroma gives the even pixels a sample and the odd
// ones the mean of two; centred chroma gives every pixel three quarters of
// the nearer sample and a quarter of the other. chroma[-1] and
// chroma[count] hold the edge samples; out has room for 2 × count + 8.
void spread(const float* chroma, int count, float siting, float* out) {
  int i = 0;
  if (siting == 0) {
#if defined(__SSE2__)
    const __m128 half = _mm_set1_ps(0.5f);
    for (; i + 4 <= count; i += 4) {
      const __m128 here = _mm_loadu_ps(chroma + i), next = _mm_loadu_ps(chroma + i + 1);
      const __m128 between = _mm_mul_ps(_mm_add_ps(here, next), half);
      _mm_storeu_ps(out + 2 * i, _mm_unpacklo_ps(here, between));
      _mm_storeu_ps(out + 2 * i + 4, _mm_unpackhi_ps(here, between));
    }
#endif
    for (; i < count; ++i) {
      out[2 * i] = chroma[i];
      out[2 * i + 1] = 0.5f * (chroma[i] + chroma[i + 1]);
    }
    return;
  }
#if defined(__SSE2__)
  const __m128 near = _mm_set1_ps(0.75f), far = _mm_set1_ps(0.25f);
  for (; i + 4 <= count; i += 4) {
    const __m128 here = _mm_mul_ps(_mm_loadu_ps(chroma + i), near);
    const __m128 before = _mm_add_ps(here, _mm_mul_ps(_mm_loadu_ps(chroma + i - 1), far));
    const __m128 after = _mm_add_ps(here, _mm_mul_ps(_mm_loadu_ps(chroma + i + 1), far));
    _mm_storeu_ps(out + 2 * i, _mm_unpacklo_ps(before, after));
    _mm_storeu_ps(out + 2 * i + 4, _mm_unpackhi_ps(before, after));
  }
#endif
  for (; i < count; ++i) {
    out[2 * i] = 0.75f * chroma[i] + 0.25f * chroma[i - 1];
    out[2 * i + 1] = 0.75f * chroma[i] + 0.25f * chroma[i + 1];
  }
}

} // namespace

void DeepYCbCr::convertRow(int y, std::uint16_t* green, std::uint16_t* blue, std::uint16_t* red, float* scratch) const {
  // The chroma rows around this luma row, weighed by their distance.
  int above = y, below = y;
  float weight = 0; // of the row below
  if (shiftY_) {
    const float position = (static_cast<float>(y) - sitingY_) / 2;
    const float floor = std::floor(position);
    above = std::clamp(static_cast<int>(floor), 0, chromaHeight_ - 1);
    below = std::clamp(static_cast<int>(floor) + 1, 0, chromaHeight_ - 1);
    weight = position - floor;
  }
  // Per plane: the row at chroma width, with a held sample at each end, and
  // then the row spread to full width.
  const std::size_t rowRoom = std::size_t(chromaWidth_) + 8, fullRoom = 2 * std::size_t(chromaWidth_) + 8;
  const float* full[2];
  for (int plane = 1; plane <= 2; ++plane) {
    float* row = scratch + (plane - 1) * (rowRoom + fullRoom) + 1;
    const std::uint16_t* first = sampleRow(frame_, plane, above);
    const std::uint16_t* second = sampleRow(frame_, plane, below);
    int i = 0;
#if defined(__SSE2__)
    const __m128 w = _mm_set1_ps(weight), offset = _mm_set1_ps(chromaOffset_), scale = _mm_set1_ps(chromaScale_);
    auto load = [](const std::uint16_t* p) {
      return _mm_cvtepi32_ps(
          _mm_unpacklo_epi16(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(p)), _mm_setzero_si128()));
    };
    for (; i + 4 <= chromaWidth_; i += 4) {
      const __m128 a = load(first + i), b = load(second + i);
      const __m128 value = _mm_add_ps(a, _mm_mul_ps(w, _mm_sub_ps(b, a)));
      _mm_storeu_ps(row + i, _mm_mul_ps(_mm_sub_ps(value, offset), scale));
    }
#endif
    for (; i < chromaWidth_; ++i) {
      const float a = first[i], b = second[i];
      row[i] = (a + weight * (b - a) - chromaOffset_) * chromaScale_;
    }
    row[-1] = row[0];
    row[chromaWidth_] = row[chromaWidth_ - 1];
    if (shiftX_) {
      float* out = row + rowRoom - 1;
      spread(row, chromaWidth_, sitingX_, out);
      full[plane - 1] = out;
    } else {
      full[plane - 1] = row;
    }
  }
  const float* cb = full[0];
  const float* cr = full[1];

  const std::uint16_t* luma = sampleRow(frame_, 0, y);
  int x = 0;
#if defined(__SSE2__)
  const __m128 offset = _mm_set1_ps(lumaOffset_), scale = _mm_set1_ps(lumaScale_);
  const __m128 kr = _mm_set1_ps(crToRed_), kb = _mm_set1_ps(cbToBlue_), kgb = _mm_set1_ps(cbToGreen_),
               kgr = _mm_set1_ps(crToGreen_);
  const __m128 zero = _mm_setzero_ps(), one = _mm_set1_ps(1), levels = _mm_set1_ps(65535), half = _mm_set1_ps(0.5f);
  auto store = [&](std::uint16_t* out, __m128 signal) {
    signal = _mm_add_ps(_mm_mul_ps(_mm_min_ps(_mm_max_ps(signal, zero), one), levels), half);
    // 0…65535 through a signed pack: shifted down by 32768 and back.
    __m128i words = _mm_sub_epi32(_mm_cvttps_epi32(signal), _mm_set1_epi32(32768));
    words = _mm_xor_si128(_mm_packs_epi32(words, words), _mm_set1_epi16(-32768));
    _mm_storel_epi64(reinterpret_cast<__m128i*>(out), words);
  };
  for (; x + 4 <= width_; x += 4) {
    const __m128i samples = _mm_loadl_epi64(reinterpret_cast<const __m128i*>(luma + x));
    const __m128 l = _mm_mul_ps(_mm_sub_ps(_mm_cvtepi32_ps(_mm_unpacklo_epi16(samples, _mm_setzero_si128())), offset),
                                scale);
    const __m128 u = _mm_loadu_ps(cb + x), v = _mm_loadu_ps(cr + x);
    store(red + x, _mm_add_ps(l, _mm_mul_ps(kr, v)));
    store(green + x, _mm_sub_ps(_mm_sub_ps(l, _mm_mul_ps(kgb, u)), _mm_mul_ps(kgr, v)));
    store(blue + x, _mm_add_ps(l, _mm_mul_ps(kb, u)));
  }
#endif
  for (; x < width_; ++x) {
    const float l = (static_cast<float>(luma[x]) - lumaOffset_) * lumaScale_;
    red[x] = toLevel(l + crToRed_ * cr[x]);
    green[x] = toLevel(l - cbToGreen_ * cb[x] - crToGreen_ * cr[x]);
    blue[x] = toLevel(l + cbToBlue_ * cb[x]);
  }
}

void DeepYCbCr::convert(int begin, int end, std::uint16_t* green, std::uint16_t* blue, std::uint16_t* red,
                        std::ptrdiff_t bytesPerRow) const {
  // Per chroma plane: a row at chroma width and one at full width, with room
  // for the held edge samples and whole groups of four.
  const std::size_t needed = 2 * (3 * std::size_t(chromaWidth_) + 16);
  if (rowScratch.size() < needed) rowScratch.resize(needed);
  auto advance = [&](std::uint16_t*& plane) {
    plane = reinterpret_cast<std::uint16_t*>(reinterpret_cast<std::uint8_t*>(plane) + bytesPerRow);
  };
  for (int y = begin; y < end; ++y) {
    convertRow(y, green, blue, red, rowScratch.data());
    advance(green);
    advance(blue);
    advance(red);
  }
}
