// The entropy-coded data of a baseline JPEG's one scan, decoded for a 1/8-scale
// picture: byte stuffing taken out, the bits read, and each MCU's Huffman
// codes turned into a compact stream per block that the inverse DCT reads.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <vector>

struct jpeg_decompress_struct;

namespace img {

constexpr int kMaxBlocks = 10;  // blocks in an MCU (a limit of the format)
// Stream entries one block can take: DC, count, and 26 (position, value) pairs.
constexpr size_t kMaxPerMcu = kMaxBlocks * (2 + 2 * 26);

// Bits most significant first in a 64-bit word, refilled without a branch:
// after refill() at least 56 bits are there to look at.
struct JpegBits {
  const uint8_t* base;
  const uint8_t* next;
  uint64_t word = 0;
  unsigned count = 0;

  JpegBits(const uint8_t* buf, uint64_t pos) : base(buf), next(buf + (pos >> 3)) {
    refill();
    drop(static_cast<unsigned>(pos & 7));
  }
  [[gnu::always_inline]] void refill() {
    uint64_t w;
    std::memcpy(&w, next, 8);
    word |= __builtin_bswap64(w) >> count;
    next += (63 - count) >> 3;
    count |= 56;
  }
  [[gnu::always_inline]] void drop(unsigned n) {
    word <<= n;
    count -= n;
  }
  uint64_t pos() const { return static_cast<uint64_t>(next - base) * 8 - count; }
  // To the next byte boundary, as at a restart marker.
  void align() { drop(count & 7); }
};

// A Huffman table with its lookups, built by BuildScanPlan.
struct HuffmanTable;

struct BlockPlan {
  const HuffmanTable* dc;
  const HuffmanTable* ac;
  bool keepAc;  // a component decoded at 2 × 2
};

// How the scan's MCUs are laid out and decoded.
struct ScanPlan {
  ScanPlan();
  ~ScanPlan();
  ScanPlan(const ScanPlan&) = delete;
  ScanPlan& operator=(const ScanPlan&) = delete;

  int blocksInMcu = 0;
  BlockPlan blocks[kMaxBlocks];
  size_t mcusAcross = 0, mcusDown = 0;
  size_t totalMcus = 0;
  size_t restartInterval = 0;  // MCUs, 0 without restart markers
  std::unique_ptr<HuffmanTable[]> tables;  // what the blocks' tables point into
};

// The plan of the first scan libjpeg has read the header of, with its tables
// given numbers that exist (see EighthDecodable); false for a table libjpeg
// refuses (a code of all ones, a DC symbol over 15, too many codes) or more
// blocks in an MCU than the format allows.
bool BuildScanPlan(const jpeg_decompress_struct* cinfo, ScanPlan* plan);

// Decodes one MCU from `bits` into the stream at `out` (room for kMaxPerMcu
// entries), moving both on; false on a bit pattern that is no code. For each
// block the stream holds its DC difference, and for a block of a component
// decoded at 2 × 2 a count n and then n (natural position, value) pairs of
// the AC coefficients that inverse DCT reads, in decoding order.
bool DecodeMcu(const ScanPlan& plan, JpegBits& bits, int16_t*& out);

// Restart markers found in the data: where (byte offset in the unstuffed
// data) and which (0-7).
struct RestartMarker {
  size_t at;
  int number;
};

// Removes byte stuffing in place and stops at the first marker other than an
// expected restart marker; returns the number of data bytes.
size_t Unstuff(uint8_t* d, size_t n, bool restarts, std::vector<RestartMarker>* found);

}  // namespace img
