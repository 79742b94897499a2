// The 1/8-scale JPEG decoder's entropy decoding: Huffman tables with lookups
// that resolve a symbol (and its extra bits) at once, or skip several AC
// symbols whose values are not needed.
#include "img/jpeg_huffman.h"

// clang-format off
#include <cstdio>
#include <jpeglib.h>
// clang-format on

namespace img {
namespace {

constexpr int kLook = 10;  // bits resolved by one table lookup
constexpr int kSkipLook = 12;
constexpr uint32_t kSkipEob = 1u << 5;
constexpr uint32_t kComplete = 1u << 5;
constexpr uint32_t kEob = 1u << 6;

// Natural position of each zigzag index, with libjpeg's guard entries: a run
// that overshoots the block writes coefficient 63.
constexpr uint8_t kNatural[80] = {
    0,  1,  8,  16, 9,  2,  3,  10, 17, 24, 32, 25, 18, 11, 4,  5,  12, 19, 26, 33, 40, 48, 41, 34, 27, 20, 13,
    6,  7,  14, 21, 28, 35, 42, 49, 56, 57, 50, 43, 36, 29, 22, 15, 23, 30, 37, 44, 51, 58, 59, 52, 45, 38, 31,
    39, 46, 53, 60, 61, 54, 47, 55, 62, 63, 63, 63, 63, 63, 63, 63, 63, 63, 63, 63, 63, 63, 63, 63, 63, 63};

// The coefficients the 2 × 2 inverse DCT reads: rows and columns 0, 1, 3, 5, 7.
constexpr bool readBy2x2(int natural) {
  const int r = natural >> 3, c = natural & 7;
  return (r == 0 || (r & 1)) && (c == 0 || (c & 1));
}

inline int extend(uint32_t v, int s) { return v < (1u << (s - 1)) ? static_cast<int>(v) - (1 << s) + 1 : static_cast<int>(v); }

}  // namespace

// A Huffman table as libjpeg derives it, plus one lookup of kLook bits that
// resolves a symbol and, when they fit, its extra bits. An entry holds: bits
// 0-4 the bits it consumes (0: a longer code), kComplete (the value is in
// bits 20-31), kEob, bits 8-11 the extra-bit count s, bits 12-16 the step in
// zigzag index (run + 1, or 16 for a run of sixteen zeros).
struct HuffmanTable {
  uint32_t fast[1 << kLook];
  // For blocks whose AC values are not needed: as many whole symbols as fit
  // in kSkipLook bits at once. Bits 0-4 the bits they take (0: none fit),
  // kSkipEob when the last is the end of block, bits 8-15 the zigzag steps
  // they advance, bits 16-23 the steps before the last symbol (each symbol
  // may only be read while the index is below 64).
  uint32_t skip[1 << 12];
  int32_t maxcode[18];
  int32_t valoffset[18];
  uint8_t huffval[256];
};

namespace {

bool buildHuffman(const JHUFF_TBL* t, bool dc, HuffmanTable& h) {
  if (t == nullptr) return false;
  uint8_t size[257];
  uint32_t code[257];
  int p = 0;
  for (int l = 1; l <= 16; ++l) {
    const int n = t->bits[l];
    if (p + n > 256) return false;
    for (int i = 0; i < n; ++i) size[p++] = static_cast<uint8_t>(l);
  }
  size[p] = 0;
  const int count = p;
  uint32_t c = 0;
  int si = size[0];
  p = 0;
  while (size[p]) {
    while (size[p] == si) code[p++] = c++;
    // No code may be all ones: libjpeg refuses such a table.
    if (c >= (1u << si)) return false;
    c <<= 1;
    ++si;
  }
  p = 0;
  for (int l = 1; l <= 16; ++l) {
    if (t->bits[l]) {
      h.valoffset[l] = p - static_cast<int32_t>(code[p]);
      p += t->bits[l];
      h.maxcode[l] = static_cast<int32_t>(code[p - 1]);
    } else {
      h.maxcode[l] = -1;
    }
  }
  h.maxcode[17] = 0x7fffffff;
  std::memcpy(h.huffval, t->huffval, sizeof h.huffval);
  std::memset(h.fast, 0, sizeof h.fast);
  for (int i = 0; i < count; ++i) {
    const int sym = t->huffval[i];
    if (dc && sym > 15) return false;
    const int len = size[i];
    if (len > kLook) continue;
    const int r = dc ? 0 : sym >> 4, s = dc ? sym : sym & 15;
    const int fill = 1 << (kLook - len);
    for (int f = 0; f < fill; ++f) {
      uint32_t e;
      if (s == 0) {
        e = static_cast<uint32_t>(len) | kComplete;
        if (!dc) e |= r == 15 ? (16u << 12) : kEob;
      } else if (len + s <= kLook) {
        const uint32_t extra = static_cast<uint32_t>(f >> (kLook - len - s)) & ((1u << s) - 1);
        e = static_cast<uint32_t>(len + s) | kComplete | static_cast<uint32_t>(s) << 8 |
            static_cast<uint32_t>(r + 1) << 12 | static_cast<uint32_t>(extend(extra, s)) << 20;
      } else {
        e = static_cast<uint32_t>(len) | static_cast<uint32_t>(s) << 8 | static_cast<uint32_t>(r + 1) << 12;
      }
      h.fast[(code[i] << (kLook - len)) | static_cast<uint32_t>(f)] = e;
    }
  }
  if (!dc) {
    for (uint32_t idx = 0; idx < (1u << kSkipLook); ++idx) {
      uint32_t used = 0, steps = 0, before = 0, eob = 0;
      for (;;) {
        // The next kLook bits after `used`, zeros past the index: a symbol
        // whose bits all lie within the index is looked up rightly.
        const uint32_t ahead = ((idx << used) >> (kSkipLook - kLook)) & ((1u << kLook) - 1);
        const uint32_t e = h.fast[ahead];
        if (!(e & kComplete) || used + (e & 31) > kSkipLook) break;
        used += e & 31;
        before = steps;
        if (e & kEob) {
          eob = kSkipEob;
          break;
        }
        steps += (e >> 12) & 31;
      }
      h.skip[idx] = used == 0 ? 0 : used | eob | steps << 8 | before << 16;
    }
  }
  return true;
}

// A code longer than kLook bits: the symbol, and its length in *len; false
// for bits that are no code of the table.
inline bool slowSymbol(const HuffmanTable& h, uint64_t w, int* len, int* sym) {
  for (int l = kLook + 1; l <= 16; ++l) {
    const int32_t code = static_cast<int32_t>(w >> (64 - l));
    if (code <= h.maxcode[l]) {
      *len = l;
      *sym = h.huffval[(code + h.valoffset[l]) & 0xff];
      return true;
    }
  }
  return false;
}

// MCUs across and down the scan (libjpeg sets its own counts only once
// decoding starts).
void mcuGrid(const jpeg_decompress_struct* cinfo, size_t* across, size_t* down) {
  if (cinfo->num_components == 1) {
    *across = cinfo->comp_info[0].width_in_blocks;
    *down = cinfo->comp_info[0].height_in_blocks;
    return;
  }
  const size_t mw = 8 * static_cast<size_t>(cinfo->max_h_samp_factor);
  const size_t mh = 8 * static_cast<size_t>(cinfo->max_v_samp_factor);
  *across = (cinfo->image_width + mw - 1) / mw;
  *down = (cinfo->image_height + mh - 1) / mh;
}

// One block from bit `pos` into the stream at `out`; false on a bad code.
// Stream: DC difference; with keepAc a count n and n (position, value) pairs
// in decoding order.
template <bool kKeepAc>
[[gnu::always_inline]] inline bool decodeBlock(const BlockPlan& b, JpegBits& br, int16_t*& out) {
  br.refill();
  uint32_t e = b.dc->fast[br.word >> (64 - kLook)];
  int diff = 0;
  if (e & kComplete) {
    br.drop(e & 31);
    diff = static_cast<int32_t>(e) >> 20;
  } else {
    int len, s;
    if (e & 31) len = static_cast<int>(e & 31), s = static_cast<int>((e >> 8) & 15);
    else if (!slowSymbol(*b.dc, br.word, &len, &s)) return false;
    br.drop(static_cast<unsigned>(len));
    if (s) {
      const uint32_t v = static_cast<uint32_t>(br.word >> (64 - s));
      br.drop(static_cast<unsigned>(s));
      diff = extend(v, s);
    }
  }
  *out++ = static_cast<int16_t>(diff);
  int16_t* count = out;
  if constexpr (kKeepAc) *out++ = 0;
  for (int k = 1; k < 64;) {
    br.refill();
    if constexpr (!kKeepAc) {
      const uint32_t m = b.ac->skip[br.word >> (64 - kSkipLook)];
      if (m != 0 && k + static_cast<int>((m >> 16) & 255) < 64) {
        br.drop(m & 31);
        if (m & kSkipEob) break;
        k += static_cast<int>((m >> 8) & 255);
        continue;
      }
    }
    e = b.ac->fast[br.word >> (64 - kLook)];
    int step, s, value = 0;
    if (e & kComplete) {
      br.drop(e & 31);
      if (e & kEob) break;
      step = static_cast<int>((e >> 12) & 31);
      if constexpr (kKeepAc) {
        s = static_cast<int>((e >> 8) & 15);
        value = static_cast<int32_t>(e) >> 20;
      }
    } else {
      int len;
      if (e & 31) {
        len = static_cast<int>(e & 31);
        s = static_cast<int>((e >> 8) & 15);
        step = static_cast<int>((e >> 12) & 31);
      } else {
        int sym;
        if (!slowSymbol(*b.ac, br.word, &len, &sym)) return false;
        s = sym & 15;
        const int r = sym >> 4;
        if (s == 0 && r != 15) {
          br.drop(static_cast<unsigned>(len));
          break;
        }
        step = s == 0 ? 16 : r + 1;
      }
      br.drop(static_cast<unsigned>(len));
      if (s) {
        const uint32_t v = static_cast<uint32_t>(br.word >> (64 - s));
        br.drop(static_cast<unsigned>(s));
        value = extend(v, s);
      }
    }
    if constexpr (kKeepAc) {
      if (s) {
        const int at = kNatural[k + step - 1];
        if (readBy2x2(at)) {
          *out++ = static_cast<int16_t>(at);
          *out++ = static_cast<int16_t>(value);
          ++*count;
        }
      }
    }
    k += step;
  }
  return true;
}

}  // namespace

ScanPlan::ScanPlan() = default;
ScanPlan::~ScanPlan() = default;

bool BuildScanPlan(const jpeg_decompress_struct* cinfo, ScanPlan* plan) {
  const int nc = cinfo->num_components;
  // Two tables a number: its DC table, then its AC table.
  plan->tables = std::make_unique<HuffmanTable[]>(2 * NUM_HUFF_TBLS);
  HuffmanTable* tables = plan->tables.get();
  bool built[NUM_HUFF_TBLS][2] = {};
  for (int ci = 0; ci < nc; ++ci) {
    const jpeg_component_info& info = cinfo->comp_info[ci];
    const int d = info.dc_tbl_no, a = info.ac_tbl_no;
    if (!built[d][0] && !buildHuffman(cinfo->dc_huff_tbl_ptrs[d], true, tables[2 * d])) return false;
    if (!built[a][1] && !buildHuffman(cinfo->ac_huff_tbl_ptrs[a], false, tables[2 * a + 1])) return false;
    built[d][0] = built[a][1] = true;
    const int blocks = nc == 1 ? 1 : info.h_samp_factor * info.v_samp_factor;
    if (blocks < 1 || blocks > kMaxBlocks - plan->blocksInMcu) return false;
    for (int i = 0; i < blocks; ++i) {
      plan->blocks[plan->blocksInMcu++] = {&tables[2 * d], &tables[2 * a + 1], info.DCT_scaled_size == 2};
    }
  }
  mcuGrid(cinfo, &plan->mcusAcross, &plan->mcusDown);
  plan->totalMcus = plan->mcusAcross * plan->mcusDown;
  plan->restartInterval = cinfo->restart_interval;
  return true;
}

bool DecodeMcu(const ScanPlan& plan, JpegBits& bits, int16_t*& out) {
  // A copy the compiler can keep in registers for the whole MCU.
  JpegBits br = bits;
  int16_t* o = out;
  bool ok = true;
  for (int i = 0; i < plan.blocksInMcu && ok; ++i) {
    const BlockPlan& b = plan.blocks[i];
    ok = b.keepAc ? decodeBlock<true>(b, br, o) : decodeBlock<false>(b, br, o);
  }
  bits = br;
  out = o;
  return ok;
}

size_t Unstuff(uint8_t* d, size_t n, bool restarts, std::vector<RestartMarker>* found) {
  size_t in = 0, out = 0;
  while (in < n) {
    const void* ff = std::memchr(d + in, 0xFF, n - in);
    const size_t next = ff ? static_cast<size_t>(static_cast<const uint8_t*>(ff) - d) : n;
    if (next > in) {
      std::memmove(d + out, d + in, next - in);
      out += next - in;
      in = next;
    }
    if (in >= n) break;
    size_t j = in + 1;
    while (j < n && d[j] == 0xFF) ++j;  // fill bytes
    if (j >= n) break;
    if (d[j] == 0) {
      d[out++] = 0xFF;
    } else if (restarts && d[j] >= 0xD0 && d[j] <= 0xD7) {
      found->push_back({out, d[j] - 0xD0});
    } else {
      break;
    }
    in = j + 1;
  }
  return out;
}

}  // namespace img
