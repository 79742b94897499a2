// Forward DCT, plain and trellis quantisation, Huffman code lengths.
#include "quantise.h"

#include <algorithm>
#include <cmath>
#include <numbers>
#include <cstring>
#include <limits>
#include <memory>
#include <utility>

namespace cjpeg {

const int kZigzag[64] = {
    0,  1,  8,  16, 9,  2,  3,  10, 17, 24, 32, 25, 18, 11, 4,  5,   //
    12, 19, 26, 33, 40, 48, 41, 34, 27, 20, 13, 6,  7,  14, 21, 28,  //
    35, 42, 49, 56, 57, 50, 43, 36, 29, 22, 15, 23, 30, 37, 44, 51,  //
    58, 59, 52, 45, 38, 31, 39, 46, 53, 60, 61, 54, 47, 55, 62, 63,  //
};

namespace {

// t[x][u] = c(u)/2 · cos((2x + 1)uπ/16), c(0) = 1/√2: one dimension of the orthonormal DCT.
struct Basis {
  float t[8][8];
  Basis() {
    for (int u = 0; u < 8; ++u) {
      double c = u == 0 ? std::sqrt(0.5) : 1.0;
      for (int x = 0; x < 8; ++x) t[x][u] = static_cast<float>(c / 2 * std::cos((2 * x + 1) * u * std::numbers::pi / 16));
    }
  }
};

inline int roundToInt(float v) { return static_cast<int>(v + (v < 0 ? -0.5f : 0.5f)); }

// The sums run with the output index innermost, so that the compiler can
// compute eight outputs at once without reordering any sum.
void dctBlock(const float in[64], const Basis& b, int16_t out[64]) {
  float rows[64] = {};
  for (int y = 0; y < 8; ++y) {
    for (int x = 0; x < 8; ++x) {
      for (int u = 0; u < 8; ++u) rows[y * 8 + u] += in[y * 8 + x] * b.t[x][u];
    }
  }
  float cols[64] = {};
  for (int v = 0; v < 8; ++v) {
    for (int y = 0; y < 8; ++y) {
      for (int u = 0; u < 8; ++u) cols[v * 8 + u] += b.t[y][v] * rows[y * 8 + u];
    }
  }
  for (int i = 0; i < 64; ++i) out[i] = static_cast<int16_t>(roundToInt(cols[i] * kDctScale));
}

// Symbol counts of a sequential Huffman code, per table number.
struct Stats {
  uint32_t dc[4][256] = {};
  uint32_t ac[4][256] = {};
};

void countBlock(const int16_t* b, int* pred, uint32_t* dc, uint32_t* ac) {
  ++dc[BitLength(b[0] - *pred)];
  *pred = b[0];
  int run = 0;
  for (int k = 1; k < 64; ++k) {
    int v = b[kZigzag[k]];
    if (v == 0) {
      ++run;
      continue;
    }
    for (; run > 15; run -= 16) ++ac[0xF0];
    ++ac[(run << 4) | BitLength(v)];
    run = 0;
  }
  if (run > 0) ++ac[0x00];
}

// A symbol that plain rounding never used has no code yet; pricing it as a long
// one keeps the search from leaning on codes that may not exist.
constexpr int kUnusedSymbolBits = 16;

// Costs already multiplied by lambda.
struct AcRates {
  float run[63][11];  // a run of zeros, then a coefficient of size 1..10 (ZRL codes and the value's bits included)
  float eob;
};

struct DcRates {
  float size[12];  // a difference of this size category, its value bits included
};

void makeRates(const uint32_t dcFreq[256], const uint32_t acFreq[256], double lambda, DcRates* dc, AcRates* ac) {
  uint8_t len[256];
  auto bits = [&](int sym) { return len[sym] ? len[sym] : kUnusedSymbolBits; };
  HuffmanLengths(dcFreq, len);
  for (int s = 0; s < 12; ++s) dc->size[s] = static_cast<float>(lambda * (bits(s) + s));
  HuffmanLengths(acFreq, len);
  for (int run = 0; run < 63; ++run) {
    for (int s = 1; s <= 10; ++s) {
      ac->run[run][s] = static_cast<float>(lambda * ((run >> 4) * bits(0xF0) + bits(((run & 15) << 4) | s) + s));
    }
  }
  ac->eob = static_cast<float>(lambda * bits(0x00));
}

// Shortest path over the block's possible last-non-zero positions: a state is
// "the coefficient at zigzag position p is the latest non-zero one", with the
// cheapest distortion + rate of positions 1..p. Positions whose rounded value
// is 0 are never made non-zero (that only adds both error and bits). A
// coefficient's squared error counts blockWeight × errorWeight[its frequency]. `dct` and
// `out` may be the same block: each value is read before it is written.
void trellisAc(const int16_t* dct, const float invStep[64], const float errorWeight[64], float blockWeight,
               const AcRates& r, int16_t* out) {
  float mag[64], prefix[64], wk[64];
  bool neg[64];
  prefix[0] = 0;
  for (int k = 1; k < 64; ++k) {
    int nat = kZigzag[k];
    float v = dct[nat] * invStep[nat];
    neg[k] = v < 0;
    mag[k] = std::fabs(v);
    wk[k] = blockWeight * errorWeight[nat];
    prefix[k] = prefix[k - 1] + wk[k] * mag[k] * mag[k];  // error of zeroing positions 1..k
    out[nat] = 0;
  }
  // stateCost holds the path's cost minus prefix[pos], so that the zeros
  // between two states are priced by one subtraction.
  int statePos[64], from[64], level[64];
  float stateCost[64];
  int n = 1;
  statePos[0] = 0, stateCost[0] = 0, from[0] = -1, level[0] = 0;
  for (int k = 1; k < 64; ++k) {
    float a = mag[k];
    if (a < 0.5f) continue;
    int rounded = std::min(static_cast<int>(a + 0.5f), kMaxAc);
    float best = std::numeric_limits<float>::max();
    int bestFrom = 0, bestLevel = rounded;
    for (int m = rounded; m >= 1 && m >= rounded - 1; --m) {
      int s = BitLength(m);
      float d = wk[k] * (a - m) * (a - m);
      for (int j = 0; j < n; ++j) {
        float c = stateCost[j] + r.run[k - statePos[j] - 1][s] + d;
        if (c < best) best = c, bestFrom = j, bestLevel = m;
      }
    }
    statePos[n] = k;
    stateCost[n] = best + prefix[k - 1] - prefix[k];
    from[n] = bestFrom;
    level[n] = bestLevel;
    ++n;
  }
  float best = std::numeric_limits<float>::max();
  int last = 0;
  for (int j = 0; j < n; ++j) {
    float c = stateCost[j] + (statePos[j] < 63 ? r.eob : 0.0f);
    if (c < best) best = c, last = j;
  }
  for (int j = last; j > 0; j = from[j]) {
    int k = statePos[j];
    out[kZigzag[k]] = static_cast<int16_t>(neg[k] ? -level[j] : level[j]);
  }
}

// The DC values of one component along its prediction path (blocks in raster
// order, each coded as the difference from the one before): each block takes
// the step below or above its exact value, chosen by a two-state Viterbi search.
// The DC values are read before any is replaced, so `blocks` may hold the
// DCT values on the way in and the levels on the way out.
void trellisDc(Blocks* blocks, float invStep, const std::vector<float>& weight, const DcRates& r) {
  size_t n = blocks->Count();
  if (n == 0) return;
  std::vector<uint8_t> back(n * 2);
  std::vector<int> low(n);
  float cost[2] = {0, 0};
  int prevValue[2] = {0, 0};
  for (size_t i = 0; i < n; ++i) {
    float x = blocks->Block(i)[0] * invStep;
    int lo = std::clamp(static_cast<int>(std::floor(x)), -kMaxDc, kMaxDc - 1);
    low[i] = lo;
    float next[2];
    for (int c = 0; c < 2; ++c) {
      int v = lo + c;
      float d = weight[i] * (x - v) * (x - v);
      if (i == 0) {
        next[c] = d + r.size[BitLength(v)];
        back[i * 2 + c] = 0;
        continue;
      }
      float c0 = cost[0] + r.size[std::min(BitLength(v - prevValue[0]), 11)];
      float c1 = cost[1] + r.size[std::min(BitLength(v - prevValue[1]), 11)];
      back[i * 2 + c] = c1 < c0;
      next[c] = std::min(c0, c1) + d;
    }
    cost[0] = next[0], cost[1] = next[1];
    prevValue[0] = lo, prevValue[1] = lo + 1;
  }
  int c = cost[1] < cost[0];
  for (size_t i = n; i-- > 0;) {
    blocks->Block(i)[0] = static_cast<int16_t>(low[i] + c);
    c = back[i * 2 + c];
  }
}

// How much each block's error counts: less in busy blocks, whose detail hides
// it, as much as anywhere in flat ones, where it shows as blocking, banding and
// ringing; more in dark blocks than in bright ones. The contrast weight is 1 up
// to about the knee and falls as a power of the contrast above it, so the cost
// of a bit in squared steps grows with it.
std::vector<float> blockWeights(const QuantInput& c, const TrellisOptions& o) {
  std::vector<float> w(c.dct->Count(), 1.0f);
  if ((o.masking == 0 && o.brightnessMasking == 0) || w.empty()) return w;
  const int wb = c.dct->WBlocks();
  const float knee = static_cast<float>(std::max(o.maskingKnee, 1e-3));
  const MaskingField* m = c.masking != nullptr && !c.masking->contrast.empty() ? c.masking : nullptr;
  for (size_t i = 0; i < w.size(); ++i) {
    float contrast = 0, brightness = 0;
    if (m != nullptr) {
      const int bx = static_cast<int>(i % size_t(wb)), by = static_cast<int>(i / size_t(wb));
      int n = 0;
      for (int y = by * c.vSpan; y < (by + 1) * c.vSpan && y < m->hBlocks; ++y) {
        for (int x = bx * c.hSpan; x < (bx + 1) * c.hSpan && x < m->wBlocks; ++x) {
          contrast += m->contrast[size_t(y) * m->wBlocks + x];
          brightness += m->brightness[size_t(y) * m->wBlocks + x];
          ++n;
        }
      }
      contrast = n > 0 ? contrast / float(n) : 0.0f;
      brightness = n > 0 ? brightness / float(n) : 128.0f;
    } else {
      // Without the samples: half the block's standard deviation (about the
      // difference from the neighbours' mean in busy content), and its mean.
      const int16_t* b = c.dct->Block(i);
      float e = 0;
      for (int k = 1; k < 64; ++k) e += float(b[k]) * float(b[k]);
      contrast = 0.5f * std::sqrt(e) / (8.0f * kDctScale);
      brightness = float(b[0]) / (8.0f * kDctScale) + 128.0f;
    }
    w[i] = std::pow(1.0f + contrast / knee, -static_cast<float>(o.masking)) *
           std::pow((std::clamp(brightness, 0.0f, 255.0f) + 20.0f) / 148.0f, -static_cast<float>(o.brightnessMasking));
  }
  return w;
}

void inverseSteps(const uint16_t quant[64], float inv[64]) {
  for (int i = 0; i < 64; ++i) inv[i] = 1.0f / (static_cast<float>(quant[i]) * kDctScale);
}

void roundBlock(const int16_t* dct, const float inv[64], int16_t* out) {
  out[0] = static_cast<int16_t>(std::clamp(roundToInt(dct[0] * inv[0]), -kMaxDc, kMaxDc));
  for (int k = 1; k < 64; ++k) out[k] = static_cast<int16_t>(std::clamp(roundToInt(dct[k] * inv[k]), -kMaxAc, kMaxAc));
}

}  // namespace

void ForwardDctStrip(const uint8_t* samples, int width, int rows, int firstBlockRow, Blocks* out) {
  static const Basis basis;
  if (width == 0 || rows == 0) return;
  const int lastBlockRow = std::min(out->HBlocks(), firstBlockRow + (rows + 7) / 8);
  float in[64];
  for (int by = firstBlockRow; by < lastBlockRow; ++by) {
    const uint8_t* row[8];
    for (int y = 0; y < 8; ++y) row[y] = samples + size_t(std::min((by - firstBlockRow) * 8 + y, rows - 1)) * width;
    for (int bx = 0; bx < out->WBlocks(); ++bx) {
      const int x0 = bx * 8;
      if (x0 + 8 <= width) {
        for (int y = 0; y < 8; ++y) {
          for (int x = 0; x < 8; ++x) in[y * 8 + x] = row[y][x0 + x] - 128.0f;
        }
      } else {
        for (int y = 0; y < 8; ++y) {
          for (int x = 0; x < 8; ++x) in[y * 8 + x] = row[y][std::min(x0 + x, width - 1)] - 128.0f;
        }
      }
      dctBlock(in, basis, out->Block(bx, by));
    }
  }
}

void MaskingStrip(const uint8_t* samples, int width, int rows, int firstBlockRow, MaskingField* out) {
  if (width == 0 || rows == 0) return;
  const int lastBlockRow = std::min(out->hBlocks, firstBlockRow + (rows + 7) / 8);
  auto at = [&](int x, int y) {
    return int(samples[size_t(std::clamp(y, 0, rows - 1)) * width + std::clamp(x, 0, width - 1)]);
  };
  for (int by = firstBlockRow; by < lastBlockRow; ++by) {
    const int y0 = (by - firstBlockRow) * 8;
    for (int bx = 0; bx < out->wBlocks; ++bx) {
      const int x0 = bx * 8;
      int quarter[4] = {0, 0, 0, 0}, sum = 0;
      for (int y = y0; y < y0 + 8; ++y) {
        for (int x = x0; x < x0 + 8; ++x) {
          const int v = at(x, y), d = 4 * v - at(x - 1, y) - at(x + 1, y) - at(x, y - 1) - at(x, y + 1);
          quarter[((y - y0) >> 2) * 2 + ((x - x0) >> 2)] += d < 0 ? -d : d;
          sum += v;
        }
      }
      const size_t i = size_t(by) * out->wBlocks + bx;
      out->contrast[i] = static_cast<float>(*std::min_element(quarter, quarter + 4)) / (16 * 4);
      out->brightness[i] = static_cast<float>(sum) / 64;
    }
  }
}

void SpreadContrast(MaskingField* field) {
  const int w = field->wBlocks, h = field->hBlocks;
  if (w == 0 || h == 0) return;
  const std::vector<float> a = field->contrast;
  for (int by = 0; by < h; ++by) {
    for (int bx = 0; bx < w; ++bx) {
      float lowest = a[size_t(by) * w + bx];
      for (int y = std::max(by - 1, 0); y <= std::min(by + 1, h - 1); ++y) {
        for (int x = std::max(bx - 1, 0); x <= std::min(bx + 1, w - 1); ++x) lowest = std::min(lowest, a[size_t(y) * w + x]);
      }
      field->contrast[size_t(by) * w + bx] = 0.5f * (a[size_t(by) * w + bx] + lowest);
    }
  }
}

Blocks& Blocks::operator=(const Blocks& o) {
  if (this == &o) return *this;
  Allocate(o.WBlocks(), o.HBlocks());
  for (std::size_t i = 0; i < Count(); ++i) std::memcpy(Block(i), o.Block(i), 64 * sizeof(int16_t));
  return *this;
}

void Blocks::Allocate(int wBlocks, int hBlocks) {
  wBlocks_ = wBlocks;
  own_.assign(std::size_t(wBlocks) * std::size_t(hBlocks) * 64, 0);
  rows_.resize(std::size_t(hBlocks));
  for (int by = 0; by < hBlocks; ++by) rows_[std::size_t(by)] = own_.data() + std::size_t(by) * wBlocks * 64;
}

void Blocks::Lend(int wBlocks, std::vector<int16_t*> rows) {
  wBlocks_ = wBlocks;
  rows_ = std::move(rows);
  own_.clear();
}

Blocks ForwardDct(const Plane& plane, int wBlocks, int hBlocks) {
  Blocks out;
  out.Allocate(wBlocks, hBlocks);
  ForwardDctStrip(plane.samples.data(), plane.width, plane.height, 0, &out);
  return out;
}

void QuantisePlain(const std::vector<QuantInput>& comps) {
  for (const auto& c : comps) {
    float inv[64];
    inverseSteps(c.quant, inv);
    for (size_t i = 0; i < c.dct->Count(); ++i) {
      int16_t* b = c.dct->Block(i);
      roundBlock(b, inv, b);
    }
  }
}

void QuantiseTrellis(const std::vector<QuantInput>& comps, const TrellisOptions& options) {
  // The code to price the symbols with is that of plain rounding, counted
  // without storing the rounded levels.
  auto stats = std::make_unique<Stats>();
  std::vector<std::vector<float>> weights;
  for (const auto& c : comps) {
    weights.push_back(blockWeights(c, options));
    float inv[64];
    inverseSteps(c.quant, inv);
    int16_t block[64];
    int pred = 0;
    for (size_t i = 0; i < c.dct->Count(); ++i) {
      roundBlock(c.dct->Block(i), inv, block);
      countBlock(block, &pred, stats->dc[c.dcTable & 3], stats->ac[c.acTable & 3]);
    }
  }
  for (size_t ci = 0; ci < comps.size(); ++ci) {
    const QuantInput& c = comps[ci];
    DcRates dcRates;
    AcRates acRates;
    makeRates(stats->dc[c.dcTable & 3], stats->ac[c.acTable & 3], options.lambda * c.lambdaScale, &dcRates,
              &acRates);
    float inv[64];
    inverseSteps(c.quant, inv);
    std::vector<float>& w = weights[ci];
    for (size_t i = 0; i < c.dct->Count(); ++i) {
      int16_t* b = c.dct->Block(i);
      trellisAc(b, inv, c.errorWeight, w[i], acRates, b);
    }
    if (c.errorWeight[0] != 1.0f) {
      for (float& x : w) x *= c.errorWeight[0];
    }
    trellisDc(c.dct, inv[0], w, dcRates);
  }
}

void HuffmanLengths(const uint32_t freqIn[256], uint8_t lengths[256]) {
  // Code sizes by repeatedly merging the two least frequent trees; symbol 256
  // is a reserved one-count entry so that no code word is all ones.
  uint64_t freq[257];
  int codeSize[257], others[257];
  for (int i = 0; i < 256; ++i) freq[i] = freqIn[i];
  freq[256] = 1;
  for (int i = 0; i < 257; ++i) codeSize[i] = 0, others[i] = -1;
  for (;;) {
    int c1 = -1, c2 = -1;
    uint64_t v1 = UINT64_MAX, v2 = UINT64_MAX;
    for (int i = 0; i <= 256; ++i) {
      if (freq[i] == 0) continue;
      if (freq[i] <= v1) {
        v2 = v1, c2 = c1, v1 = freq[i], c1 = i;
      } else if (freq[i] <= v2) {
        v2 = freq[i], c2 = i;
      }
    }
    if (c2 < 0) break;
    freq[c1] += freq[c2];
    freq[c2] = 0;
    for (++codeSize[c1]; others[c1] >= 0; ++codeSize[c1]) c1 = others[c1];
    others[c1] = c2;
    for (++codeSize[c2]; others[c2] >= 0; ++codeSize[c2]) c2 = others[c2];
  }
  int bits[33] = {};
  for (int i = 0; i <= 256; ++i) {
    if (codeSize[i]) ++bits[std::min(codeSize[i], 32)];
  }
  // Limit the lengths to 16 bits: move pairs of long codes up, splitting a shorter one.
  for (int i = 32; i > 16; --i) {
    while (bits[i] > 0) {
      int j = i - 2;
      while (bits[j] == 0) --j;
      bits[i] -= 2;
      bits[i - 1]++;
      bits[j + 1] += 2;
      bits[j]--;
    }
  }
  int i = 16;
  while (i > 0 && bits[i] == 0) --i;
  if (i > 0) bits[i]--;  // the reserved code word goes
  // Hand the lengths out again, shortest first, to symbols by increasing code size then value.
  std::memset(lengths, 0, 256);
  int order[256], n = 0;
  for (int s = 0; s < 256; ++s) {
    if (codeSize[s]) order[n++] = s;
  }
  std::stable_sort(order, order + n, [&](int a, int b) { return codeSize[a] < codeSize[b]; });
  int k = 0;
  for (int len = 1; len <= 16; ++len) {
    for (int c = 0; c < bits[len] && k < n; ++c) lengths[order[k++]] = static_cast<uint8_t>(len);
  }
}

}  // namespace cjpeg
