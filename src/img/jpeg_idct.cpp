// The 1/8-scale JPEG decoder's second pass: libjpeg's own arithmetic on the
// decoded stream, so that the pixels are the same to the bit.
#include "img/jpeg_idct.h"

// clang-format off
#include <cstdio>
#include <jpeglib.h>
// clang-format on

#include <algorithm>
#include <cstdint>
#include <iterator>
#include <vector>

#include "img/jpeg_huffman.h"
#include "img/resize.h"

namespace img {
namespace {

// libjpeg's post-IDCT range limit, indexed by value & 1023: values around 0
// map to 128 + value, clamped to 0-255 out to ±384, wrapping beyond.
struct Limits {
  uint8_t idct[1024];
  Limits() {
    for (int j = 0; j < 1024; ++j) {
      if (j < 128) idct[j] = static_cast<uint8_t>(128 + j);
      else if (j < 512) idct[j] = 255;
      else if (j < 896) idct[j] = 0;
      else idct[j] = static_cast<uint8_t>(j - 896);
    }
  }
};

inline int64_t descale(int64_t x, int n) { return (x + (int64_t{1} << (n - 1))) >> n; }

// libjpeg's jpeg_idct_2x2 on a block of dequantised coefficients q[64].
void idct2x2(const int32_t* q, const Limits& lim, uint8_t out[4]) {
  constexpr int64_t k0720 = 5906, k0850 = 6967, k1272 = 10426, k3624 = 29692;
  int32_t ws[2][8] = {};
  for (int c : {0, 1, 3, 5, 7}) {
    if (q[8 + c] == 0 && q[24 + c] == 0 && q[40 + c] == 0 && q[56 + c] == 0) {
      // As libjpeg's shift of an int, wrapping where a 16-bit table's
      // product leaves the range rather than overflowing.
      ws[0][c] = ws[1][c] = static_cast<int32_t>(static_cast<uint32_t>(q[c]) << 2);
      continue;
    }
    const int64_t tmp10 = int64_t{q[c]} << 15;
    const int64_t tmp0 = q[56 + c] * -k0720 + q[40 + c] * k0850 + q[24 + c] * -k1272 + q[8 + c] * k3624;
    ws[0][c] = static_cast<int32_t>(descale(tmp10 + tmp0, 13));
    ws[1][c] = static_cast<int32_t>(descale(tmp10 - tmp0, 13));
  }
  for (int r = 0; r < 2; ++r) {
    const int32_t* w = ws[r];
    if (w[1] == 0 && w[3] == 0 && w[5] == 0 && w[7] == 0) {
      out[r * 2] = out[r * 2 + 1] = lim.idct[descale(w[0], 5) & 1023];
      continue;
    }
    const int64_t tmp10 = int64_t{w[0]} << 15;
    const int64_t tmp0 = w[7] * -k0720 + w[5] * k0850 + w[3] * -k1272 + w[1] * k3624;
    out[r * 2] = lim.idct[descale(tmp10 + tmp0, 20) & 1023];
    out[r * 2 + 1] = lim.idct[descale(tmp10 - tmp0, 20) & 1023];
  }
}

inline uint8_t clamp255(int v) { return static_cast<uint8_t>(v < 0 ? 0 : v > 255 ? 255 : v); }

struct Component {
  int h, v;        // sampling factors
  int scaled;      // pixels across one block at this scale: 1 or 2
  int32_t quant[64];
  std::vector<uint8_t> plane;  // one MCU row of this component's pixels
  size_t stride = 0;
};

}  // namespace

bool ReconstructRows(const jpeg_decompress_struct* cinfo, const ScanPlan& plan, const int16_t* first,
                     size_t secondFrom, const int16_t* second, RowSink& sink) {
  static const Limits lim;
  const int nc = cinfo->num_components;
  const int maxV = cinfo->max_v_samp_factor;
  const uint32_t outW = cinfo->output_width, outH = cinfo->output_height;
  const size_t mcusAcross = plan.mcusAcross, mcusDown = plan.mcusDown;
  Component comps[4];
  int blockComp[kMaxBlocks];
  size_t blockX[kMaxBlocks], blockY[kMaxBlocks];  // a block's place in its MCU, in blocks
  for (int ci = 0, b = 0; ci < nc; ++ci) {
    const jpeg_component_info& info = cinfo->comp_info[ci];
    Component& c = comps[ci];
    c.h = nc == 1 ? 1 : info.h_samp_factor;
    c.v = nc == 1 ? 1 : info.v_samp_factor;
    c.scaled = info.DCT_scaled_size;
    const JQUANT_TBL* q = cinfo->quant_tbl_ptrs[info.quant_tbl_no];
    for (int i = 0; i < 64; ++i) c.quant[i] = q->quantval[i];
    c.stride = mcusAcross * static_cast<size_t>(c.h * c.scaled);
    c.plane.assign(c.stride * static_cast<size_t>(c.v * c.scaled), 0);
    for (int i = 0; i < c.h * c.v; ++i, ++b) {
      blockComp[b] = ci;
      blockX[b] = static_cast<size_t>(i % c.h);
      blockY[b] = static_cast<size_t>(i / c.h);
    }
  }
  const int rowsPerMcu = nc == 1 ? 1 : maxV;
  std::vector<uint8_t> rgba(size_t{outW} * 4);
  int64_t pred[4] = {};
  const int16_t* p = first;
  int32_t q[64] = {};  // zero but for the block at hand
  size_t m = 0;
  for (size_t my = 0; my < mcusDown; ++my) {
    for (size_t mx = 0; mx < mcusAcross; ++mx, ++m) {
      if (m == secondFrom) p = second;
      if (plan.restartInterval && m % plan.restartInterval == 0) std::fill(std::begin(pred), std::end(pred), 0);
      for (int b = 0; b < plan.blocksInMcu; ++b) {
        const int ci = blockComp[b];
        Component& c = comps[ci];
        const size_t bx = mx * static_cast<size_t>(c.h) + blockX[b];
        const size_t by = blockY[b];
        pred[ci] += *p++;
        // libjpeg stops with an error where the DC value leaves the int range.
        if (pred[ci] > INT32_MAX || pred[ci] < INT32_MIN) return false;
        const int16_t dc = static_cast<int16_t>(pred[ci]);
        if (c.scaled == 1) {
          const int32_t v = dc * c.quant[0];
          c.plane[by * c.stride + bx] = lim.idct[descale(v, 3) & 1023];
          continue;
        }
        q[0] = dc * c.quant[0];
        const int n = *p++;
        const int16_t* pairs = p;
        for (int i = 0; i < n; ++i, p += 2) q[p[0]] = p[1] * c.quant[p[0]];
        uint8_t px[4];
        idct2x2(q, lim, px);
        for (int i = 0; i < n; ++i) q[pairs[2 * i]] = 0;
        uint8_t* at = &c.plane[by * 2 * c.stride + bx * 2];
        at[0] = px[0];
        at[1] = px[1];
        at[c.stride] = px[2];
        at[c.stride + 1] = px[3];
      }
    }
    for (int r = 0; r < rowsPerMcu; ++r) {
      const size_t y = my * static_cast<size_t>(rowsPerMcu) + static_cast<size_t>(r);
      if (y >= outH) break;
      if (nc == 1) {
        const uint8_t* g = &comps[0].plane[static_cast<size_t>(r) * comps[0].stride];
        for (uint32_t x = 0; x < outW; ++x) {
          rgba[x * 4] = rgba[x * 4 + 1] = rgba[x * 4 + 2] = g[x];
          rgba[x * 4 + 3] = 255;
        }
      } else {
        const uint8_t* yy = &comps[0].plane[static_cast<size_t>(r) * comps[0].stride];
        const uint8_t* cb = &comps[1].plane[static_cast<size_t>(r) * comps[1].stride];
        const uint8_t* cr = &comps[2].plane[static_cast<size_t>(r) * comps[2].stride];
        for (uint32_t x = 0; x < outW; ++x) {
          // libjpeg's YCbCr to RGB tables, computed in place.
          constexpr int64_t half = int64_t{1} << 15;
          const int64_t b = cb[x] - 128, rr = cr[x] - 128;
          const int yv = yy[x];
          const int crR = static_cast<int>((91881 * rr + half) >> 16);
          const int cbB = static_cast<int>((116130 * b + half) >> 16);
          const int g = static_cast<int>((-22554 * b + half + -46802 * rr) >> 16);
          rgba[x * 4] = clamp255(yv + crR);
          rgba[x * 4 + 1] = clamp255(yv + g);
          rgba[x * 4 + 2] = clamp255(yv + cbB);
          rgba[x * 4 + 3] = 255;
        }
      }
      sink.PutRow(rgba.data());
    }
  }
  return true;
}

}  // namespace img
