// The 1/8-scale baseline JPEG decoder. Entropy decoding (img/jpeg_huffman)
// writes a compact stream per block (the DC difference, and for chroma blocks
// decoded at 2 × 2 the AC coefficients that inverse DCT reads); a second pass
// (img/jpeg_idct) turns the stream into pixels with libjpeg's own arithmetic
// (1 × 1 and 2 × 2 inverse DCTs, range limiting, YCbCr to RGB), so the result
// is the same to the bit. This file holds the data in memory and runs the
// first pass on one or two threads.
//
// Two threads: with restart markers the second decodes from the restart
// boundary nearest the middle. Without them it starts at the middle byte,
// guessing that an MCU begins there; Huffman codes fall back into step within
// a few symbols, and the first thread, on reaching that part, takes over the
// second one's work from the first MCU that both started at the same bit.
// Same bit and same place in the MCU mean the same decode from there on; DC
// differences rather than values keep the predictor out of it.
#include "img/decode_jpeg_eighth.h"

// clang-format off
#include <cstdio>
#include <jpeglib.h>
// clang-format on

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <cstring>
#include <new>
#include <thread>
#include <vector>

#include "img/decode_threads.h"
#include "img/jpeg_huffman.h"
#include "img/jpeg_idct.h"
#include "platform/process.h"

namespace img {
namespace {

// Room past the data: one MCU that runs off the end reads at most this far.
constexpr size_t kPad = 4096;
// The data is held in memory whole; a file with more than this after its
// first scan header (a photo's is a few MiB) is left to libjpeg's streaming.
constexpr size_t kMaxInMemory = size_t{48} << 20;

// Uninitialised memory for the large work arrays, in huge pages where the
// system has them: page faults can cost more than decoding the data.
template <class T>
class Array {
 public:
  Array() = default;
  explicit Array(size_t n) { grow(n); }
  ~Array() { std::free(p_); }
  Array(const Array&) = delete;
  Array& operator=(const Array&) = delete;

  T* data() { return p_; }
  const T* data() const { return p_; }
  T& operator[](size_t i) { return p_[i]; }
  const T& operator[](size_t i) const { return p_[i]; }
  size_t size() const { return n_; }
  // Keeps the first `keep` elements.
  void grow(size_t n, size_t keep = 0) {
    size_t bytes = std::max<size_t>(n * sizeof(T), 64);
    void* q = util::AllocateWorkArray(&bytes);
    if (!q) throw std::bad_alloc();
    if (keep) std::memcpy(q, p_, keep * sizeof(T));
    std::free(p_);
    p_ = static_cast<T*>(q);
    n_ = bytes / sizeof(T);
  }

 private:
  T* p_ = nullptr;
  size_t n_ = 0;
};

// A growing stream of int16 entries with room for one more MCU at all times.
struct Stream {
  Array<int16_t> v;
  size_t used = 0;
  int16_t* reserveMcu() {
    if (v.size() < used + kMaxPerMcu) v.grow(std::max(v.size() * 2, used + kMaxPerMcu), used);
    return v.data() + used;
  }
};

// Decodes MCUs [first, end) from bit `pos`, honouring restart boundaries.
// False on a bad code or a boundary out of place; `limitBits` is the data's end.
bool decodeKnown(const ScanPlan& plan, const uint8_t* buf, uint64_t pos, uint64_t limitBits,
                 const std::vector<RestartMarker>& restarts, size_t first, size_t end, Stream& s) {
  JpegBits br(buf, pos);
  for (size_t m = first; m < end; ++m) {
    if (plan.restartInterval && m != first && m % plan.restartInterval == 0) {
      const size_t r = m / plan.restartInterval - 1;
      br.align();
      if (r >= restarts.size() || restarts[r].at * 8 != br.pos() || restarts[r].number != static_cast<int>(r % 8)) {
        return false;
      }
    }
    if (br.pos() > limitBits) return false;
    int16_t* out = s.reserveMcu();
    int16_t* start = out;
    if (!DecodeMcu(plan, br, out)) return false;
    s.used += static_cast<size_t>(out - start);
  }
  if (br.pos() > limitBits) return false;
  // The next interval's marker must follow where this part ends.
  if (plan.restartInterval && end < plan.totalMcus) {
    const size_t r = end / plan.restartInterval - 1;
    br.align();
    if (r >= restarts.size() || restarts[r].at * 8 != br.pos()) return false;
  }
  return true;
}

// The second thread's guess: MCUs from an arbitrary bit, each one's start bit
// and stream offset recorded and published as it goes.
struct Guess {
  uint64_t startBit = 0;
  Array<uint64_t> bitAt;   // start bit of MCU i; bitAt[count] is where the last ended
  Array<size_t> streamAt;  // stream offset of MCU i, likewise
  std::atomic<size_t> published{0};
  std::atomic<bool> stop{false};
  size_t count = 0;
  // The MCUs with a bad code, ascending: any of them in the part taken over
  // means the data is damaged there (the first alone is not enough: a guess
  // out of step early on may meet real damage after it falls into step).
  std::vector<size_t> bad;
  Stream s;

  void run(const ScanPlan& plan, const uint8_t* buf, uint64_t limitBits) {
    JpegBits br(buf, startBit);
    bitAt.grow(plan.totalMcus + 1);
    streamAt.grow(plan.totalMcus + 1);
    s.v.grow(plan.totalMcus * static_cast<size_t>(plan.blocksInMcu) + kMaxPerMcu);
    uint64_t pos = startBit;
    while (count < plan.totalMcus && pos <= limitBits) {
      if ((count & 63) == 0 && stop.load(std::memory_order_relaxed)) break;
      bitAt[count] = pos;
      streamAt[count] = s.used;
      published.store(count + 1, std::memory_order_release);
      int16_t* out = s.reserveMcu();
      int16_t* start = out;
      if (!DecodeMcu(plan, br, out)) {
        // Likely only the guess being out of step; whether it matters is
        // decided when the first thread knows where the real MCUs start.
        bad.push_back(count);
        br = JpegBits(buf, pos + 1);
        out = start;
      }
      s.used += static_cast<size_t>(out - start);
      pos = br.pos();
      ++count;
    }
    bitAt[count] = pos;
    streamAt[count] = s.used;
  }
};

// libjpeg checks the table numbers a frame and a scan header give only when
// decompression starts (the quantisation tables when they are latched, the
// Huffman tables when they are derived); this decoder reads them before that.
bool tablesDefined(const jpeg_decompress_struct* cinfo) {
  for (int i = 0; i < cinfo->num_components; ++i) {
    const jpeg_component_info& c = cinfo->comp_info[i];
    if (c.quant_tbl_no < 0 || c.quant_tbl_no >= NUM_QUANT_TBLS) return false;
    if (cinfo->quant_tbl_ptrs[c.quant_tbl_no] == nullptr) return false;
    if (c.dc_tbl_no < 0 || c.dc_tbl_no >= NUM_HUFF_TBLS || c.ac_tbl_no < 0 || c.ac_tbl_no >= NUM_HUFF_TBLS) {
      return false;
    }
  }
  return true;
}

}  // namespace

bool EighthDecodable(const jpeg_decompress_struct* cinfo) {
  if (cinfo->progressive_mode || cinfo->arith_code || cinfo->data_precision != 8) return false;
  if (cinfo->scale_num != 1 || cinfo->scale_denom != 8) return false;
  if (cinfo->out_color_space != JCS_EXT_RGBA) return false;
  const int nc = cinfo->num_components;
  if (!((nc == 3 && cinfo->jpeg_color_space == JCS_YCbCr) || (nc == 1 && cinfo->jpeg_color_space == JCS_GRAYSCALE))) {
    return false;
  }
  if (!tablesDefined(cinfo)) return false;
  // The first scan must hold every component, in order, so the file is one scan.
  if (cinfo->comps_in_scan != nc) return false;
  for (int i = 0; i < nc; ++i) {
    if (cinfo->cur_comp_info[i] != &cinfo->comp_info[i]) return false;
  }
  if (cinfo->Ss != 0 || cinfo->Se != 63 || cinfo->Ah != 0 || cinfo->Al != 0) return false;
  if (nc == 1) return cinfo->comp_info[0].DCT_scaled_size == 1;
  int blocks = 0;
  for (int i = 0; i < nc; ++i) blocks += cinfo->comp_info[i].h_samp_factor * cinfo->comp_info[i].v_samp_factor;
  if (blocks > kMaxBlocks) return false;
  for (int i = 0; i < nc; ++i) {
    const jpeg_component_info& c = cinfo->comp_info[i];
    const int s = c.DCT_scaled_size;
    if (s != 1 && s != 2) return false;
    if (s * c.h_samp_factor != cinfo->max_h_samp_factor || s * c.v_samp_factor != cinfo->max_v_samp_factor) {
      return false;
    }
  }
  return true;
}

bool EighthDecode(const jpeg_decompress_struct* cinfo, const uint8_t* buffered, size_t bufferedBytes, FILE* file,
                  RowSink& sink, bool twoThreads) {
  const int nc = cinfo->num_components;
  if (nc < 1 || nc > 4 || !tablesDefined(cinfo)) return false;
  ScanPlan plan;
  if (!BuildScanPlan(cinfo, &plan)) return false;

  // The whole rest of the file in memory: one read when the file says how long it is.
  size_t rest = 0;
  const long here = std::ftell(file);
  if (here >= 0 && std::fseek(file, 0, SEEK_END) == 0) {
    const long end = std::ftell(file);
    if (end > here) rest = static_cast<size_t>(end - here);
    if (std::fseek(file, here, SEEK_SET) != 0) return false;
  }
  if (rest > kMaxInMemory) return false;
  Array<uint8_t> data(bufferedBytes + rest + kPad);
  if (bufferedBytes) std::memcpy(data.data(), buffered, bufferedBytes);
  size_t have = bufferedBytes;
  for (size_t n; (n = std::fread(data.data() + have, 1, data.size() - kPad - have, file)) > 0;) {
    have += n;
    if (have > kMaxInMemory) return false;
    if (have == data.size() - kPad) data.grow(data.size() * 2, have);
  }
  if (std::ferror(file)) return false;

  std::vector<RestartMarker> restarts;
  const size_t bytes = Unstuff(data.data(), have, plan.restartInterval != 0, &restarts);
  std::memset(data.data() + bytes, 0, kPad);
  const uint8_t* buf = data.data();
  const uint64_t limitBits = uint64_t{bytes} * 8;

  Stream head;
  head.v.grow(plan.totalMcus * static_cast<size_t>(plan.blocksInMcu) * 2 + kMaxPerMcu);
  // Below DecodeThreadThresholds().jpegSplitBytes of entropy-coded data a second
  // thread costs more than it saves.
  const bool split = twoThreads && bytes >= DecodeThreadThresholds().jpegSplitBytes && plan.totalMcus >= 4;

  if (split && plan.restartInterval) {
    // Restart boundaries are exact places to split.
    const size_t intervals = (plan.totalMcus + plan.restartInterval - 1) / plan.restartInterval;
    if (intervals >= 2 && restarts.size() >= intervals - 1) {
      const size_t midInterval = intervals / 2;
      const size_t mid = midInterval * plan.restartInterval;
      Stream tail;
      bool tailOk = false;
      std::thread second([&] {
        tailOk = decodeKnown(plan, buf, restarts[midInterval - 1].at * 8, limitBits, restarts, mid, plan.totalMcus,
                             tail);
      });
      const bool headOk = decodeKnown(plan, buf, 0, limitBits, restarts, 0, mid, head);
      second.join();
      if (!headOk || !tailOk) return false;
      return ReconstructRows(cinfo, plan, head.v.data(), mid, tail.v.data(), sink);
    }
  }
  if (split && !plan.restartInterval) {
    Guess guess;
    guess.startBit = uint64_t{bytes / 2} * 8;
    std::thread second([&] { guess.run(plan, buf, limitBits); });
    JpegBits br(buf, 0);
    uint64_t pos = 0;
    size_t j = 0;
    bool ok = true, synced = false, watching = true;
    size_t m = 0;
    for (; m < plan.totalMcus; ++m) {
      if (pos > limitBits) {
        ok = false;
        break;
      }
      if (watching && pos >= guess.startBit) {
        const size_t seen = guess.published.load(std::memory_order_acquire);
        while (j < seen && guess.bitAt[j] < pos) ++j;
        if (j < seen && guess.bitAt[j] == pos) {
          synced = true;
          break;
        }
        if (j >= seen) {
          // Caught up with the second thread: it is of no more use.
          watching = false;
          guess.stop.store(true);
        }
      }
      int16_t* out = head.reserveMcu();
      int16_t* start = out;
      if (!DecodeMcu(plan, br, out)) {
        ok = false;
        break;
      }
      head.used += static_cast<size_t>(out - start);
      pos = br.pos();
    }
    if (!synced) guess.stop.store(true);
    second.join();
    if (!ok) return false;
    if (synced) {
      const size_t need = plan.totalMcus - m;
      if (guess.count < j + need || guess.bitAt[j + need] > limitBits) return false;
      const auto firstBad = std::lower_bound(guess.bad.begin(), guess.bad.end(), j);
      if (firstBad != guess.bad.end() && *firstBad < j + need) return false;
      return ReconstructRows(cinfo, plan, head.v.data(), m, guess.s.v.data() + guess.streamAt[j], sink);
    }
    if (pos > limitBits) return false;
    return ReconstructRows(cinfo, plan, head.v.data(), SIZE_MAX, nullptr, sink);
  }
  if (!decodeKnown(plan, buf, 0, limitBits, restarts, 0, plan.totalMcus, head)) return false;
  return ReconstructRows(cinfo, plan, head.v.data(), SIZE_MAX, nullptr, sink);
}

}  // namespace img
