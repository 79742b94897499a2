// The PNG unfilter: undoes each row's filter as the image data arrives.
#include "img/png_unfilter.h"

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include <algorithm>
#include <cstdlib>
#include <cstring>

#include "img/png_idat.h"

namespace img {
namespace {

// Undoes the Average filter on the whole pixels from byte i (a pixel's
// first, past the row's first pixel) to at most `to`, scalar, the left
// pixel's bytes kept in registers: through memory each byte would wait for
// the store a pixel back to be forwarded. The channels' chains run side by
// side, which measured faster than a pixel at a time in SSE2.
template <size_t kBpp>
size_t averagePixels(uint8_t* r, const uint8_t* in, size_t from, size_t i, size_t to) {
  if (i < kBpp || i % kBpp != 0) return i;
  uint32_t left[kBpp];
  for (size_t c = 0; c < kBpp; ++c) left[c] = r[i - kBpp + c];
  for (; i + kBpp <= to; i += kBpp) {
    for (size_t c = 0; c < kBpp; ++c) {
      const uint32_t v = (in[i + c - from] + ((left[c] + r[i + c]) >> 1)) & 0xff;
      r[i + c] = static_cast<uint8_t>(v);
      left[c] = v;
    }
  }
  return i;
}

#if defined(__SSE2__)
template <int kBpp>
size_t paethPixelsOf(uint8_t* r, uint8_t* upLeft, const uint8_t* in, size_t from, size_t i, size_t to) {
  if (i < kBpp || i % kBpp != 0) return i;
  const __m128i zero = _mm_setzero_si128();
  // Three-byte pixels go byte by byte through a register: a three-byte
  // memcpy through memory would stall on store forwarding.
  auto load = [&](const uint8_t* p) {
    uint32_t v;
    if constexpr (kBpp == 4) {
      std::memcpy(&v, p, 4);
    } else {
      v = uint32_t{p[0]} | uint32_t{p[1]} << 8 | uint32_t{p[2]} << 16;
    }
    return _mm_unpacklo_epi8(_mm_cvtsi32_si128(static_cast<int>(v)), zero);
  };
  auto store = [](uint8_t* p, __m128i words) {
    const uint32_t v = static_cast<uint32_t>(_mm_cvtsi128_si32(_mm_packus_epi16(words, words)));
    if constexpr (kBpp == 4) {
      std::memcpy(p, &v, 4);
    } else {
      p[0] = uint8_t(v), p[1] = uint8_t(v >> 8), p[2] = uint8_t(v >> 16);
    }
  };
  auto abs16 = [&](__m128i v) { return _mm_max_epi16(v, _mm_sub_epi16(zero, v)); };
  __m128i a = load(r + i - kBpp);      // the pixel to the left, undone
  __m128i c = load(upLeft);            // the one above that, as it was
  for (; i + kBpp <= to; i += kBpp) {
    const __m128i b = load(r + i), x = load(in + (i - from));
    __m128i pa = _mm_sub_epi16(b, c), pb = _mm_sub_epi16(a, c);
    const __m128i pc = abs16(_mm_add_epi16(pa, pb));
    pa = abs16(pa), pb = abs16(pb);
    // a when pa is the smallest, else b when pb is, else c: ties as the PNG rules break them.
    const __m128i smallest = _mm_min_epi16(_mm_min_epi16(pa, pb), pc);
    const __m128i useA = _mm_cmpeq_epi16(smallest, pa), useB = _mm_cmpeq_epi16(smallest, pb);
    const __m128i bOrC = _mm_or_si128(_mm_and_si128(useB, b), _mm_andnot_si128(useB, c));
    const __m128i predictor = _mm_or_si128(_mm_and_si128(useA, a), _mm_andnot_si128(useA, bOrC));
    c = b;
    a = _mm_and_si128(_mm_add_epi16(x, predictor), _mm_set1_epi16(0xff));
    store(r + i, a);
  }
  store(upLeft, c);
  return i;
}
#endif

// Undoes the Paeth filter on the whole pixels from byte i (a pixel's first,
// past the row's first pixel) to at most `to`, a pixel at a time in SSE2
// registers, for 3 and 4 bytes a pixel: its long chain of compares makes the
// byte-by-byte loop about 1.7 times slower on photos. Returns where it stopped.
size_t paethPixels([[maybe_unused]] size_t bpp, [[maybe_unused]] uint8_t* r, [[maybe_unused]] uint8_t* upLeft,
                   [[maybe_unused]] const uint8_t* in, [[maybe_unused]] size_t from, size_t i,
                   [[maybe_unused]] size_t to) {
#if defined(__SSE2__)
  if (bpp == 3) return paethPixelsOf<3>(r, upLeft, in, from, i, to);
  if (bpp == 4) return paethPixelsOf<4>(r, upLeft, in, from, i, to);
#endif
  return i;
}

}  // namespace

PngUnfilter::PngUnfilter(const PngFormat& format, ByteSink* out)
    : f_(format),
      out_(out),
      unit_(format.bitsPerPixel >= 8 ? format.bpp : 1),
      alone_(format.height == 1),
      row_(alone_ ? 0 : format.stride, 0),
      window_(alone_ ? kWindow : 0) {}

void PngUnfilter::Put(const uint8_t* data, size_t length) {
  adler_ = PngStreamAdler(adler_, data, length);
  while (length > 0 && !bad_ && y_ < f_.height) {
    if (at_ == kAtFilterByte) {
      filter_ = *data++;
      --length;
      if (filter_ > 4) {
        bad_ = true;
        return;
      }
      at_ = 0;
      continue;
    }
    const size_t take = std::min(length, f_.stride - at_);
    if (alone_) {
      unfilterAlone(data, at_, at_ + take);
    } else {
      unfilter(data, at_, at_ + take);
    }
    data += take;
    length -= take;
    at_ += take;
    if (!alone_) {
      const size_t whole = at_ == f_.stride ? at_ : at_ / unit_ * unit_;
      if (whole > sent_) out_->Put(row_.data() + sent_, whole - sent_);
      sent_ = whole;
    }
    if (at_ == f_.stride) {
      at_ = kAtFilterByte;
      sent_ = 0;
      ++y_;
    }
  }
}

// Undoes this row's filter on bytes [from, to) in place: row_ holds the
// previous row's bytes there until each is replaced. The Paeth predictor's
// upper-left byte, already replaced, is kept aside in upLeft_ (upLeft_[i %
// bpp] holds the previous row's byte i − bpp while byte i is undone).
void PngUnfilter::unfilter(const uint8_t* in, size_t from, size_t to) {
  uint8_t* r = row_.data();
  const size_t bpp = f_.bpp;
  size_t i = from;
  switch (filter_) {
    case 0: std::memcpy(r + from, in, to - from); return;
    case 1:
      for (; i < to && i < bpp; ++i) r[i] = in[i - from];
      for (; i < to; ++i) r[i] = uint8_t(in[i - from] + r[i - bpp]);
      return;
    case 2:
      for (; i < to; ++i) r[i] = uint8_t(in[i - from] + r[i]);
      return;
    case 3: {
      auto average = [&](size_t j) { r[j] = uint8_t(in[j - from] + ((r[j - bpp] + r[j]) >> 1)); };
      for (; i < to && i < bpp; ++i) r[i] = uint8_t(in[i - from] + (r[i] >> 1));
      for (; i < to && i % bpp != 0; ++i) average(i);
      if (bpp == 3) i = averagePixels<3>(r, in, from, i, to);
      if (bpp == 4) i = averagePixels<4>(r, in, from, i, to);
      for (; i < to; ++i) average(i);
      return;
    }
    default:
      for (; i < to && i < bpp; ++i) {
        upLeft_[i] = r[i];
        r[i] = uint8_t(in[i - from] + r[i]);  // a = c = 0: the predictor is b
      }
      for (; i < to && i % bpp != 0; ++i) paethByte(in[i - from], i);
      i = paethPixels(bpp, r, upLeft_, in, from, i, to);
      for (; i < to; ++i) paethByte(in[i - from], i);
      return;
  }
}

// The single row's bytes [from, to): with zeros above, Up is None, Average
// adds half the byte to the left and Paeth the byte to the left itself. The
// window holds row bytes [base_, base_ + used_): the bytes a pixel back and
// those not passed on yet, then the new ones.
void PngUnfilter::unfilterAlone(const uint8_t* in, size_t from, size_t to) {
  const size_t bpp = f_.bpp;
  for (size_t i = from; i < to;) {
    if (used_ == window_.size()) {
      const size_t end = base_ + used_;
      const size_t keep = std::max(base_, std::min(sent_, end - std::min(end, bpp)));
      std::memmove(window_.data(), window_.data() + (keep - base_), end - keep);
      used_ = end - keep;
      base_ = keep;
    }
    const size_t n = std::min(to - i, window_.size() - used_);
    uint8_t* w = window_.data();
    for (size_t j = i; j < i + n; ++j) {
      const uint8_t x = in[j - from], a = j >= bpp ? w[j - bpp - base_] : 0;
      w[j - base_] = filter_ == 1 || filter_ == 4 ? uint8_t(x + a) : filter_ == 3 ? uint8_t(x + (a >> 1)) : x;
    }
    used_ += n;
    i += n;
    const size_t end = base_ + used_;
    const size_t whole = end == f_.stride ? end : end / unit_ * unit_;
    if (whole > sent_) out_->Put(w + (sent_ - base_), whole - sent_);
    sent_ = std::max(sent_, whole);
  }
}

void PngUnfilter::paethByte(uint8_t x, size_t i) {
  uint8_t* r = row_.data();
  const size_t bpp = f_.bpp, k = i % bpp;
  int a = r[i - bpp], b = r[i], c = upLeft_[k];
  upLeft_[k] = uint8_t(b);
  int pa = std::abs(b - c), pb = std::abs(a - c), pc = std::abs(a + b - 2 * c);
  int p = (pa <= pb && pa <= pc) ? a : (pb <= pc ? b : c);
  r[i] = uint8_t(x + p);
}

}  // namespace img
