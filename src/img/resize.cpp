// Mitchell–Netravali reduction, horizontal pass first: each incoming source
// pixel is added into the few destination columns whose span holds it; at the
// end of a row that reduced row is added into the destination rows whose span
// holds it. The destination is converted back from premultiplied floats once,
// at Finish.
#include "img/resize.h"

#include <algorithm>
#include <cmath>
#include <cstring>

namespace img {

double MitchellKernel(double x) {
  x = std::fabs(x);
  if (x < 1) return (7 * x * x * x - 12 * x * x + 16.0 / 3) / 6;
  if (x < 2) return (-7.0 / 3 * x * x * x + 12 * x * x - 20 * x + 32.0 / 3) / 6;
  return 0;
}

namespace {

constexpr double kSupport = 2;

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
    feeds_.resize(srcW);
    std::vector<uint8_t> used(srcW, 0);
    for (uint32_t i = 0; i < dstW && tabled_; ++i) {
      for (uint32_t x = cols_[i].first; x <= cols_[i].last; ++x) {
        Feed& f = feeds_[x];
        // Only a tap at the very end of the kernel's support is left out
        // (the kernel also crosses zero inside it, where nothing may be dropped).
        const bool atSupportEnd = std::fabs((x + 0.5 - cols_[i].center) / xFilterScale_) > kSupport - 1e-6;
        if ((used[x] == 0 || used[x] == kFeeds) && atSupportEnd) continue;
        if (used[x] == 0) f.column = i;
        if (used[x] == kFeeds || f.column + used[x] != i) {
          tabled_ = false;  // not expected for any reduction; the slow way is always right
          break;
        }
        f.weight[used[x]++] = columnWeight(i, x);
      }
    }
    // The scatter walks the columns forward only.
    for (uint32_t x = 1; x < srcW && tabled_; ++x) tabled_ = feeds_[x].column >= feeds_[x - 1].column;
    if (!tabled_) std::vector<Feed>().swap(feeds_);
  }
  hrow_.assign((size_t{dstW} + kFeeds) * 4, 0.0f);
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

// An RGB pixel from a four-byte load (the fourth byte is the next pixel's).
inline F4 rgbReadingAhead(const uint8_t* pixel) {
  U4 bytes;
  std::memcpy(&bytes, pixel, 4);
  bytes[3] = 255;
  return __builtin_convertvector(bytes, F4);
}

}  // namespace

template <bool kRgb, bool kTabled>
void Reducer::scatter(const uint8_t* pixels, size_t count) {
  constexpr size_t kBytes = kRgb ? 3 : 4;
  float* __restrict h = hrow_.data();
  if constexpr (kTabled) {
    // Neighbouring pixels feed the same few columns: their sums stay in
    // registers, and a column goes to memory once no later pixel feeds it.
    // The table's zero weights past a pixel's last column keep it branch-free.
    static_assert(kFeeds == 4, "the sums below are written out for four feeds");
    if (count == 0) return;
    auto load = [h](uint32_t column) {
      F4 v;
      std::memcpy(&v, h + size_t{column} * 4, sizeof v);
      return v;
    };
    auto store = [h](uint32_t column, F4 v) { std::memcpy(h + size_t{column} * 4, &v, sizeof v); };
    uint32_t col = feeds_[x_].column;
    F4 a0 = load(col), a1 = load(col + 1), a2 = load(col + 2), a3 = load(col + 3);
    const Feed* feed = feeds_.data() + x_;
    for (size_t k = 0; k < count; ++k, pixels += kBytes, ++feed) {
      while (col < feed->column) {
        store(col, a0);
        a0 = a1, a1 = a2, a2 = a3;
        ++col;
        a3 = load(col + 3);
      }
      // All but the last pixel may read a byte past their own.
      const F4 p = kRgb && k + 1 < count ? rgbReadingAhead(pixels) : premultiplied<kRgb>(pixels);
      a0 += feed->weight[0] * p;
      a1 += feed->weight[1] * p;
      a2 += feed->weight[2] * p;
      a3 += feed->weight[3] * p;
    }
    store(col, a0), store(col + 1, a1), store(col + 2, a2), store(col + 3, a3);
  } else {
    const Span* cols = cols_.data();
    uint32_t lo = firstCol_;
    for (size_t k = 0; k < count; ++k, pixels += kBytes) {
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
  } else if (rgb_) {
    tabled_ ? scatter<true, true>(pixels, count) : scatter<true, false>(pixels, count);
  } else {
    tabled_ ? scatter<false, true>(pixels, count) : scatter<false, false>(pixels, count);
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
