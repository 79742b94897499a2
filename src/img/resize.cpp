// Mitchell–Netravali reduction, vertical pass first: each incoming source row
// is added into the destination rows whose window holds it; a destination row
// is filtered horizontally once its last source row has arrived.
#include "img/resize.h"

#include <algorithm>
#include <cmath>

namespace img {

double MitchellKernel(double x) {
  x = std::fabs(x);
  if (x < 1) return (7 * x * x * x - 12 * x * x + 16.0 / 3) / 6;
  if (x < 2) return (-7.0 / 3 * x * x * x + 12 * x * x - 20 * x + 32.0 / 3) / 6;
  return 0;
}

namespace {

constexpr double kSupport = 2;

// The source range and weight sum for destination index `i` on one axis.
struct Span {
  int64_t first, last;
  double center, norm;
};

Span spanFor(uint32_t i, uint32_t src, double scale, double filterScale) {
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
  yScale_ = dstH ? double(srcH) / dstH : 1;
  yFilterScale_ = std::max(1.0, yScale_);
  if (copy_) return;
  rows_.resize(dstH);
  for (uint32_t i = 0; i < dstH; ++i) {
    Span s = spanFor(i, srcH, yScale_, yFilterScale_);
    rows_[i] = {static_cast<uint32_t>(s.first), static_cast<uint32_t>(s.last), s.center, s.norm};
  }
  active_.resize(dstH);
  premul_.resize(size_t{srcW} * 4);
}

void Reducer::PutRow(const uint8_t* rgba) {
  if (nextRow_ >= srcH_) return;
  uint32_t y = nextRow_++;
  if (copy_) {
    uint8_t* o = out_.pixels.data() + size_t{y} * srcW_ * 4;
    if (!rgb_) {
      std::copy(rgba, rgba + size_t{srcW_} * 4, o);
      return;
    }
    for (size_t x = 0; x < srcW_; ++x) {
      o[x * 4 + 0] = rgba[x * 3 + 0];
      o[x * 4 + 1] = rgba[x * 3 + 1];
      o[x * 4 + 2] = rgba[x * 3 + 2];
      o[x * 4 + 3] = 255;
    }
    return;
  }
  float* __restrict p = premul_.data();
  // Opaque pixels are their own premultiplied values.
  for (size_t x = 0; rgb_ && x < srcW_; ++x) {
    p[x * 4 + 0] = rgba[x * 3 + 0];
    p[x * 4 + 1] = rgba[x * 3 + 1];
    p[x * 4 + 2] = rgba[x * 3 + 2];
    p[x * 4 + 3] = 255;
  }
  for (size_t x = 0; !rgb_ && x < srcW_; ++x) {
    float a = rgba[x * 4 + 3];
    float f = a * (1.0f / 255);
    p[x * 4 + 0] = rgba[x * 4 + 0] * f;
    p[x * 4 + 1] = rgba[x * 4 + 1] * f;
    p[x * 4 + 2] = rgba[x * 4 + 2] * f;
    p[x * 4 + 3] = a;
  }
  const size_t n = size_t{srcW_} * 4;
  while (firstOpen_ < dstH_ && rows_[firstOpen_].last < y) ++firstOpen_;
  for (uint32_t i = firstOpen_; i < dstH_ && rows_[i].first <= y; ++i) {
    const Window& w = rows_[i];
    std::vector<float>& acc = active_[i];
    if (acc.empty()) {
      if (!spare_.empty()) {
        acc.swap(spare_.back());
        spare_.pop_back();
        std::fill(acc.begin(), acc.end(), 0.0f);
      } else {
        acc.assign(n, 0.0f);
      }
    }
    float weight = static_cast<float>(MitchellKernel((y + 0.5 - w.center) / yFilterScale_) / w.norm);
    float* __restrict a = acc.data();
    for (size_t k = 0; k < n; ++k) a[k] += weight * p[k];
    if (y == w.last) {
      finishRow(i, acc);
      spare_.emplace_back();
      spare_.back().swap(acc);
    }
  }
}

void Reducer::finishRow(uint32_t dstRow, std::vector<float>& acc) {
  const double scale = double(srcW_) / dstW_;
  const double filterScale = std::max(1.0, scale);
  uint8_t* out = out_.pixels.data() + size_t{dstRow} * dstW_ * 4;
  for (uint32_t x = 0; x < dstW_; ++x) {
    Span s = spanFor(x, srcW_, scale, filterScale);
    float r = 0, g = 0, b = 0, a = 0;
    for (int64_t j = s.first; j <= s.last; ++j) {
      float w = static_cast<float>(MitchellKernel((j + 0.5 - s.center) / filterScale) / s.norm);
      const float* px = acc.data() + j * 4;
      r += w * px[0];
      g += w * px[1];
      b += w * px[2];
      a += w * px[3];
    }
    uint8_t alpha = clampByte(a);
    uint8_t* o = out + size_t{x} * 4;
    o[3] = alpha;
    if (alpha == 0) {
      o[0] = o[1] = o[2] = 0;
      continue;
    }
    // Back from premultiplied: colour = premultiplied × 255 / alpha.
    float inv = 255.0f / a;
    o[0] = clampByte(r * inv);
    o[1] = clampByte(g * inv);
    o[2] = clampByte(b * inv);
  }
}

Image Reducer::Finish() {
  // Destination rows whose window was cut short by missing source rows are
  // finished with what they have; rows never started stay transparent.
  if (!copy_) {
    for (uint32_t i = 0; i < dstH_; ++i) {
      if (!active_[i].empty()) finishRow(i, active_[i]);
      active_[i].clear();
    }
  }
  return std::move(out_);
}

}  // namespace img
