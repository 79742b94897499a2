// Mitchell–Netravali reduction, horizontal pass first: each incoming source
// pixel is added into the few destination columns whose span holds it; at the
// end of a row that reduced row is added into the destination rows whose span
// holds it. The destination is converted back from premultiplied floats once,
// at Finish.
#include "img/resize.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstring>

#if defined(__x86_64__) || defined(__SSE2__)
#include <immintrin.h>
#endif

namespace img {

double MitchellKernel(double x) {
  x = std::fabs(x);
  if (x < 1) return (7 * x * x * x - 12 * x * x + 16.0 / 3) / 6;
  if (x < 2) return (-7.0 / 3 * x * x * x + 12 * x * x - 20 * x + 32.0 / 3) / 6;
  return 0;
}

namespace {

constexpr double kSupport = 2;

std::atomic<bool> wideVectorsAllowed{true};
bool hasWideVectors();

struct SpanValues {
  int64_t first, last;
  double center, norm;
};

// The source range and weight sum for destination index `i` on one axis.
SpanValues spanFor(uint32_t i, uint32_t src, double scale, double filterScale) {
  // Pixel j covers [j, j+1); the destination pixel's centre in source units.
  double center = (i + 0.5) * scale;
  double radius = kSupport * filterScale;
  int64_t first = std::max<int64_t>(0, static_cast<int64_t>(std::ceil(center - radius - 0.5)));
  int64_t last = std::min<int64_t>(int64_t{src} - 1, static_cast<int64_t>(std::floor(center + radius - 0.5)));
  double norm = 0;
  for (int64_t j = first; j <= last; ++j) norm += MitchellKernel((j + 0.5 - center) / filterScale);
  if (last < first || norm == 0) {  // cannot happen for a reduction, but never divide by zero
    first = last = std::min<int64_t>(static_cast<int64_t>(center), int64_t{src} - 1);
    norm = MitchellKernel((first + 0.5 - center) / filterScale);
    if (norm == 0) norm = 1;
  }
  return {first, last, center, norm};
}

uint8_t clampByte(float v) {
  if (!(v > 0)) return 0;
  if (v >= 255) return 255;
  return static_cast<uint8_t>(v + 0.5f);
}

}  // namespace

Reducer::Reducer(uint32_t srcW, uint32_t srcH, uint32_t dstW, uint32_t dstH, bool rgb)
    : srcW_(srcW), srcH_(srcH), dstW_(dstW), dstH_(dstH), copy_(srcW == dstW && srcH == dstH), rgb_(rgb) {
  out_.width = dstW;
  out_.height = dstH;
  out_.pixels.assign(size_t{dstW} * dstH * 4, 0);
  if (copy_ || dstW == 0 || dstH == 0) return;
  xScale_ = double(srcW) / dstW;
  xFilterScale_ = std::max(1.0, xScale_);
  yScale_ = double(srcH) / dstH;
  yFilterScale_ = std::max(1.0, yScale_);
  auto spans = [](uint32_t dst, uint32_t src, double scale, double filterScale) {
    std::vector<Span> out(dst);
    for (uint32_t i = 0; i < dst; ++i) {
      SpanValues s = spanFor(i, src, scale, filterScale);
      out[i] = {static_cast<uint32_t>(s.first), static_cast<uint32_t>(s.last), s.center, s.norm};
    }
    return out;
  };
  cols_ = spans(dstW, srcW, xScale_, xFilterScale_);
  rows_ = spans(dstH, srcH, yScale_, yFilterScale_);
  // A source column feeds at most four destination columns (the filter spans
  // four destination pixels; a fifth would sit at the end of the kernel's
  // support, where its weight is zero, and is left out).
  tabled_ = srcW <= kTabledWidth;
  if (tabled_) {
    feedColumn_.assign(srcW, 0);
    feedWeight_.assign((size_t{srcW} + 1) * kFeeds, 0.0f);
    std::vector<uint8_t> used(srcW, 0);
    for (uint32_t i = 0; i < dstW && tabled_; ++i) {
      for (uint32_t x = cols_[i].first; x <= cols_[i].last; ++x) {
        // Only a tap at the very end of the kernel's support is left out
        // (the kernel also crosses zero inside it, where nothing may be dropped).
        const bool atSupportEnd = std::fabs((x + 0.5 - cols_[i].center) / xFilterScale_) > kSupport - 1e-6;
        if ((used[x] == 0 || used[x] == kFeeds) && atSupportEnd) continue;
        if (used[x] == 0) feedColumn_[x] = i;
        if (used[x] == kFeeds || feedColumn_[x] + used[x] != i) {
          tabled_ = false;  // not expected for any reduction; the slow way is always right
          break;
        }
        feedWeight_[size_t{x} * kFeeds + used[x]++] = columnWeight(i, x);
      }
    }
    // The scatter walks the columns forward only.
    for (uint32_t x = 1; x < srcW && tabled_; ++x) tabled_ = feedColumn_[x] >= feedColumn_[x - 1];
    if (!tabled_) {
      std::vector<uint32_t>().swap(feedColumn_);
      std::vector<float>().swap(feedWeight_);
    }
  }
  wide_ = tabled_ && wideVectorsAllowed.load(std::memory_order_relaxed) && hasWideVectors();
  hrow_.assign((size_t{dstW} + kFeeds) * (wide_ ? 8 : 4), 0.0f);
  acc_.assign(size_t{dstW} * dstH * 4, 0.0f);
}

float Reducer::columnWeight(uint32_t column, uint32_t x) const {
  const Span& s = cols_[column];
  return static_cast<float>(MitchellKernel((x + 0.5 - s.center) / xFilterScale_) / s.norm);
}

void Reducer::PutRow(const uint8_t* rgba) {
  PutPixels(rgba, srcW_);
  EndRow();
}

namespace {

// Four floats as one SSE register: a pixel's premultiplied channels.
typedef float F4 __attribute__((vector_size(16)));
typedef uint8_t U4 __attribute__((vector_size(4)));

template <bool kRgb>
inline F4 premultiplied(const uint8_t* pixel) {
  U4 bytes;
  if constexpr (kRgb) {
    bytes = U4{pixel[0], pixel[1], pixel[2], 255};
    return __builtin_convertvector(bytes, F4);
  } else {
    std::memcpy(&bytes, pixel, 4);
    const F4 p = __builtin_convertvector(bytes, F4);
    const float f = p[3] * (1.0f / 255);
    return p * F4{f, f, f, 1.0f};
  }
}

// A pixel's four bytes as one word, an RGB pixel's with an opaque fourth byte.
// All but the last pixel of a run may read a byte past their own.
template <bool kRgb>
inline uint32_t pixelWord(const uint8_t* pixel, bool last) {
  uint32_t v;
  if (kRgb && last) {
    v = uint32_t{pixel[0]} | uint32_t{pixel[1]} << 8 | uint32_t{pixel[2]} << 16;
  } else {
    std::memcpy(&v, pixel, 4);
  }
  return kRgb ? v | 0xff000000u : v;
}

// The tabled scatter: neighbouring pixels feed the same few columns, so the
// sums of columns col … col+3 stay in registers, and a column goes to memory
// once no later pixel feeds it. The table's zero weights past a pixel's last
// column keep it branch-free. `column` and `weight` start at the run's first
// pixel; `h` holds the row's sums so far.
struct TabledRun {
  const uint8_t* pixels;
  size_t count;
  const uint32_t* column;
  const float* weight;
  float* h;
};

#if defined(__SSE2__)
template <bool kRgb>
void scatterTabledSse2(const TabledRun& run) {
  constexpr size_t kBytes = kRgb ? 3 : 4;
  float* h = run.h;
  const uint8_t* pixels = run.pixels;
  uint32_t col = run.column[0];
  __m128 a0 = _mm_loadu_ps(h + size_t{col} * 4), a1 = _mm_loadu_ps(h + size_t{col} * 4 + 4),
         a2 = _mm_loadu_ps(h + size_t{col} * 4 + 8), a3 = _mm_loadu_ps(h + size_t{col} * 4 + 12);
  const __m128i zero = _mm_setzero_si128();
  const __m128 colourLanes = _mm_castsi128_ps(_mm_set_epi32(0, -1, -1, -1));
  const __m128 oneInAlpha = _mm_set_ps(1.0f, 0.0f, 0.0f, 0.0f);
  for (size_t k = 0; k < run.count; ++k, pixels += kBytes) {
    while (col < run.column[k]) {
      _mm_storeu_ps(h + size_t{col} * 4, a0);
      a0 = a1, a1 = a2, a2 = a3;
      ++col;
      a3 = _mm_loadu_ps(h + size_t{col} * 4 + 12);
    }
    __m128i b = _mm_cvtsi32_si128(static_cast<int>(pixelWord<kRgb>(pixels, k + 1 == run.count)));
    b = _mm_unpacklo_epi16(_mm_unpacklo_epi8(b, zero), zero);
    __m128 p = _mm_cvtepi32_ps(b);
    if constexpr (!kRgb) {
      const __m128 f = _mm_mul_ps(_mm_shuffle_ps(p, p, 0xff), _mm_set1_ps(1.0f / 255));
      p = _mm_mul_ps(p, _mm_or_ps(_mm_and_ps(f, colourLanes), oneInAlpha));
    }
    const __m128 w = _mm_loadu_ps(run.weight + k * 4);
    a0 = _mm_add_ps(a0, _mm_mul_ps(_mm_shuffle_ps(w, w, 0x00), p));
    a1 = _mm_add_ps(a1, _mm_mul_ps(_mm_shuffle_ps(w, w, 0x55), p));
    a2 = _mm_add_ps(a2, _mm_mul_ps(_mm_shuffle_ps(w, w, 0xaa), p));
    a3 = _mm_add_ps(a3, _mm_mul_ps(_mm_shuffle_ps(w, w, 0xff), p));
  }
  _mm_storeu_ps(h + size_t{col} * 4, a0);
  _mm_storeu_ps(h + size_t{col} * 4 + 4, a1);
  _mm_storeu_ps(h + size_t{col} * 4 + 8, a2);
  _mm_storeu_ps(h + size_t{col} * 4 + 12, a3);
}
#endif

#if defined(__x86_64__) && (defined(__GNUC__) || defined(__clang__))
#define KERNO_WIDE_VECTORS 1
// Two pixels at a time. A column's sums are kept as two halves, one for the
// pixels at even source columns and one for those at odd ones, in `h` too
// (8 floats a column), and added together only at the end of the row: each
// half takes its pixels in the same order however the row is cut into runs,
// so the result does not depend on how the decoder hands the pixels over.
// A pixel whose partner is not in this run or feeds other columns goes
// alone, with zeros in the other half.
template <bool kRgb>
__attribute__((target("avx2,fma"))) void scatterTabledAvx2(const TabledRun& run, uint32_t firstX) {
  constexpr size_t kBytes = kRgb ? 3 : 4;
  float* h = run.h;
  const uint8_t* pixels = run.pixels;
  const size_t count = run.count;
  uint32_t col = run.column[0];
  __m256 a0 = _mm256_loadu_ps(h + size_t{col} * 8), a1 = _mm256_loadu_ps(h + size_t{col} * 8 + 8),
         a2 = _mm256_loadu_ps(h + size_t{col} * 8 + 16), a3 = _mm256_loadu_ps(h + size_t{col} * 8 + 24);
  const __m256 ones = _mm256_set1_ps(1.0f);
  // r g b r' g' b' → r g b 255 r' g' b' 255, the alphas only where a pixel is.
  const __m128i spread = _mm_set_epi8(-1, -1, -1, -1, -1, -1, -1, -1, -1, 5, 4, 3, -1, 2, 1, 0);
  const __m128i alphaBoth = _mm_set_epi32(0, 0, static_cast<int>(0xff000000u), static_cast<int>(0xff000000u));
  const __m128i alphaLow = _mm_set_epi32(0, 0, 0, static_cast<int>(0xff000000u));
  const __m128i alphaHigh = _mm_set_epi32(0, 0, static_cast<int>(0xff000000u), 0);
  size_t k = 0;
  while (k < count) {
    while (col < run.column[k]) {
      _mm256_storeu_ps(h + size_t{col} * 8, a0);
      a0 = a1, a1 = a2, a2 = a3;
      ++col;
      a3 = _mm256_loadu_ps(h + size_t{col} * 8 + 24);
    }
    const bool odd = (firstX + k) & 1;
    const bool pair = !odd && k + 1 < count && run.column[k + 1] == col;
    uint64_t word;
    size_t taken = 1;
    __m128i alpha = alphaLow;
    const float* weights = run.weight + k * 4;  // the even pixel's four, then the odd one's
    if (!pair) {
      // A lone pixel's bytes (without the alpha an RGB word carries), in its half.
      word = pixelWord<kRgb>(pixels, k + 1 == count) & (kRgb ? 0xffffffu : 0xffffffffu);
      if (odd) {
        word <<= kRgb ? 24 : 32;
        alpha = alphaHigh;
        weights -= 4;
      }
    } else {
      if (kRgb && k + 3 > count) {  // the last two pixels: not a byte past them
        uint32_t first;
        uint16_t rest;
        std::memcpy(&first, pixels, 4);
        std::memcpy(&rest, pixels + 4, 2);
        word = first | uint64_t{rest} << 32;
      } else {
        std::memcpy(&word, pixels, 8);
      }
      taken = 2;
      alpha = alphaBoth;
    }
    __m128i bytes = _mm_cvtsi64_si128(static_cast<long long>(word));
    if constexpr (kRgb) bytes = _mm_or_si128(_mm_shuffle_epi8(bytes, spread), alpha);
    __m256 p = _mm256_cvtepi32_ps(_mm256_cvtepu8_epi32(bytes));
    if constexpr (!kRgb) {
      const __m256 f = _mm256_mul_ps(_mm256_permute_ps(p, 0xff), _mm256_set1_ps(1.0f / 255));
      p = _mm256_mul_ps(p, _mm256_blend_ps(f, ones, 0x88));
    }
    // The half without a pixel meets zeros (the table has a pixel's zeros past its end).
    const __m256 w = _mm256_loadu_ps(weights);
    a0 = _mm256_fmadd_ps(_mm256_permute_ps(w, 0x00), p, a0);
    a1 = _mm256_fmadd_ps(_mm256_permute_ps(w, 0x55), p, a1);
    a2 = _mm256_fmadd_ps(_mm256_permute_ps(w, 0xaa), p, a2);
    a3 = _mm256_fmadd_ps(_mm256_permute_ps(w, 0xff), p, a3);
    k += taken;
    pixels += taken * kBytes;
  }
  _mm256_storeu_ps(h + size_t{col} * 8, a0);
  _mm256_storeu_ps(h + size_t{col} * 8 + 8, a1);
  _mm256_storeu_ps(h + size_t{col} * 8 + 16, a2);
  _mm256_storeu_ps(h + size_t{col} * 8 + 24, a3);
}

bool hasWideVectors() {
  static const bool has = __builtin_cpu_supports("avx2") && __builtin_cpu_supports("fma");
  return has;
}
#else
bool hasWideVectors() { return false; }
#endif

}  // namespace

void AllowWideVectors(bool allow) { wideVectorsAllowed = allow; }

void Reducer::scatterTabled(const uint8_t* pixels, size_t count) {
  if (count == 0) return;
  const TabledRun run{pixels, count, feedColumn_.data() + x_, feedWeight_.data() + size_t{x_} * kFeeds,
                      hrow_.data()};
#if defined(KERNO_WIDE_VECTORS)
  if (wide_) {
    rgb_ ? scatterTabledAvx2<true>(run, x_) : scatterTabledAvx2<false>(run, x_);
    return;
  }
#endif
#if defined(__SSE2__)
  rgb_ ? scatterTabledSse2<true>(run) : scatterTabledSse2<false>(run);
#else
  // Plain code: the same sums, a column at a time.
  const size_t bytes = rgb_ ? 3 : 4;
  for (size_t k = 0; k < count; ++k) {
    const F4 p = rgb_ ? premultiplied<true>(pixels + k * bytes) : premultiplied<false>(pixels + k * bytes);
    for (int j = 0; j < kFeeds; ++j) {
      float* a = run.h + (size_t{run.column[k]} + j) * 4;
      for (int c = 0; c < 4; ++c) a[c] += run.weight[k * kFeeds + j] * p[c];
    }
  }
#endif
}

template <bool kRgb>
void Reducer::scatter(const uint8_t* pixels, size_t count) {
  float* __restrict h = hrow_.data();
  const Span* cols = cols_.data();
  uint32_t lo = firstCol_;
  for (size_t k = 0; k < count; ++k, pixels += kRgb ? 3 : 4) {
    const uint32_t x = x_ + static_cast<uint32_t>(k);
    const F4 p = premultiplied<kRgb>(pixels);
    while (lo < dstW_ && cols[lo].last < x) ++lo;
    for (uint32_t i = lo; i < dstW_ && cols[i].first <= x; ++i) {
      F4 acc;
      std::memcpy(&acc, h + size_t{i} * 4, sizeof acc);
      acc += columnWeight(i, x) * p;
      std::memcpy(h + size_t{i} * 4, &acc, sizeof acc);
    }
  }
  firstCol_ = lo;
}

void Reducer::PutPixels(const uint8_t* pixels, size_t count) {
  if (nextRow_ >= srcH_ || x_ >= srcW_) return;
  count = std::min<size_t>(count, srcW_ - x_);
  if (copy_) {
    uint8_t* o = out_.pixels.data() + (size_t{nextRow_} * srcW_ + x_) * 4;
    if (!rgb_) {
      std::copy(pixels, pixels + count * 4, o);
    } else {
      for (size_t k = 0; k < count; ++k) {
        o[k * 4 + 0] = pixels[k * 3 + 0];
        o[k * 4 + 1] = pixels[k * 3 + 1];
        o[k * 4 + 2] = pixels[k * 3 + 2];
        o[k * 4 + 3] = 255;
      }
    }
  } else if (tabled_) {
    scatterTabled(pixels, count);
  } else {
    rgb_ ? scatter<true>(pixels, count) : scatter<false>(pixels, count);
  }
  x_ += static_cast<uint32_t>(count);
}

void Reducer::EndRow() {
  if (nextRow_ >= srcH_) return;
  const uint32_t y = nextRow_++;
  x_ = 0;
  firstCol_ = 0;
  if (copy_) return;
  const size_t n = size_t{dstW_} * 4;
  while (firstOpen_ < dstH_ && rows_[firstOpen_].last < y) ++firstOpen_;
  if (wide_) {  // each column's two halves into one, in place (the write never passes the read)
    float* f = hrow_.data();
    for (size_t c = 0; c < dstW_; ++c) {
      for (int k = 0; k < 4; ++k) f[c * 4 + k] = f[c * 8 + k] + f[c * 8 + 4 + k];
    }
  }
  const float* __restrict h = hrow_.data();
  for (uint32_t i = firstOpen_; i < dstH_ && rows_[i].first <= y; ++i) {
    const Span& s = rows_[i];
    const float w = static_cast<float>(MitchellKernel((y + 0.5 - s.center) / yFilterScale_) / s.norm);
    float* __restrict a = acc_.data() + i * n;
    for (size_t k = 0; k < n; ++k) a[k] += w * h[k];
  }
  std::fill(hrow_.begin(), hrow_.end(), 0.0f);
}

Image Reducer::Finish() {
  if (!copy_) {
    for (size_t p = 0; p < size_t{dstW_} * dstH_; ++p) {
      const float* px = acc_.data() + p * 4;
      uint8_t* o = out_.pixels.data() + p * 4;
      const uint8_t alpha = clampByte(px[3]);
      o[3] = alpha;
      if (alpha == 0) {
        o[0] = o[1] = o[2] = 0;
        continue;
      }
      // Back from premultiplied: colour = premultiplied × 255 / alpha.
      const float inv = 255.0f / px[3];
      o[0] = clampByte(px[0] * inv);
      o[1] = clampByte(px[1] * inv);
      o[2] = clampByte(px[2] * inv);
    }
  }
  return std::move(out_);
}

}  // namespace img
