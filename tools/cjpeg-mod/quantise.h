// cjpeg-mod's own forward DCT and the two ways it quantises the coefficients:
// plain rounding, and a rate-distortion optimised (trellis) choice that weighs
// each coefficient's error against the bits the Huffman code spends on it.
#pragma once

#include <algorithm>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <vector>

namespace cjpeg {

// Zigzag position -> natural (row-major) index inside an 8 × 8 block.
extern const int kZigzag[64];

// Largest quantised magnitudes an 8-bit JPEG can code.
constexpr int kMaxDc = 2047;
constexpr int kMaxAc = 1023;

// The DCT values are kept in 16 bits, scaled by this factor: the orthonormal
// DCT of 8-bit samples stays within about ±1030, so eight times that fits.
constexpr int kDctScale = 8;

// One component's samples at the component's own resolution.
struct Plane {
  int width = 0, height = 0;
  std::vector<uint8_t> samples;
};

// A component's blocks, row by row, each 64 values in natural order. The rows
// are either the object's own storage or lent by libjpeg (the encoder's
// coefficient arrays), so that the picture is never held twice.
class Blocks {
 public:
  Blocks() = default;
  Blocks(const Blocks& o) { *this = o; }
  Blocks& operator=(const Blocks& o);  // copies the values into own storage
  Blocks(Blocks&&) noexcept = default;
  Blocks& operator=(Blocks&&) noexcept = default;

  // Own storage for wBlocks × hBlocks blocks of zeros.
  void Allocate(int wBlocks, int hBlocks);
  // Rows lent by someone else, each of at least wBlocks blocks.
  void Lend(int wBlocks, std::vector<int16_t*> rows);

  int WBlocks() const { return wBlocks_; }
  int HBlocks() const { return static_cast<int>(rows_.size()); }
  std::size_t Count() const { return std::size_t(wBlocks_) * rows_.size(); }
  int16_t* Block(int bx, int by) { return rows_[std::size_t(by)] + std::size_t(bx) * 64; }
  const int16_t* Block(int bx, int by) const { return rows_[std::size_t(by)] + std::size_t(bx) * 64; }
  // The i-th block in raster order.
  int16_t* Block(std::size_t i) { return rows_[i / std::size_t(wBlocks_)] + i % std::size_t(wBlocks_) * 64; }
  const int16_t* Block(std::size_t i) const {
    return rows_[i / std::size_t(wBlocks_)] + i % std::size_t(wBlocks_) * 64;
  }

 private:
  int wBlocks_ = 0;
  std::vector<int16_t*> rows_;
  std::vector<int16_t> own_;
};

// The orthonormal 2-D DCT of (sample - 128) for every block of `plane`, times
// kDctScale; a plane that does not fill its last blocks repeats its last column
// and row, as libjpeg's own encoder does.
Blocks ForwardDct(const Plane& plane, int wBlocks, int hBlocks);

// The same for a horizontal strip of a component: `rows` rows of `width`
// samples that start at block row `firstBlockRow` of `out` (whose size is set).
// Only the image's last strip may end inside a block row.
void ForwardDctStrip(const uint8_t* samples, int width, int rows, int firstBlockRow, Blocks* out);

// What hides an error in each block of the picture, from the samples of a
// plane (the luma), one value per block in raster order:
// - contrast: the mean absolute difference of each sample from its
//   neighbours' mean, in the flattest quarter of the block, blended with the
//   flattest of the neighbouring blocks (SpreadContrast): an error in a busy
//   block still shows where the block or the area beside it is flat;
// - brightness: the mean sample. The same step of error is plainer in the
//   shadows than in the highlights.
struct MaskingField {
  int wBlocks = 0, hBlocks = 0;
  std::vector<float> contrast, brightness;
  void Allocate(int w, int h) {
    wBlocks = w, hBlocks = h;
    contrast.assign(std::size_t(w) * std::size_t(h), 0.0f);
    brightness.assign(std::size_t(w) * std::size_t(h), 0.0f);
  }
};

// The field's values for the blocks of a strip of `rows` rows of `width`
// samples that starts at block row `firstBlockRow` of `out` (whose size is set).
void MaskingStrip(const uint8_t* samples, int width, int rows, int firstBlockRow, MaskingField* out);

// Blends each block's contrast with the lowest of its eight neighbours'.
void SpreadContrast(MaskingField* field);

// What quantisation needs to know of a component.
struct QuantInput {
  Blocks* dct = nullptr;    // the DCT values, which quantisation replaces by the levels
  uint16_t quant[64] = {};  // natural order
  int dcTable = 0;          // Huffman table numbers; components with the same number share statistics
  int acTable = 0;
  // The luma's masking, and how many of its blocks one block of this
  // component spans across and down (2 for chroma at half resolution). With
  // none, a block's contrast and brightness are judged from its own coefficients.
  const MaskingField* masking = nullptr;
  int hSpan = 1, vSpan = 1;
  float lambdaScale = 1;  // this component's bits cost this much more (or less)
  // How much an error counts at each frequency, natural order (the DC's
  // weight included): 1 everywhere unless set.
  float errorWeight[64];
  QuantInput() { std::fill(errorWeight, errorWeight + 64, 1.0f); }
};

// Rounds every coefficient to the nearest multiple of its step.
void QuantisePlain(const std::vector<QuantInput>& comps);

// Rate-distortion optimised quantisation. Distortion is the squared error in
// units of each coefficient's step (so the table keeps weighting the
// frequencies and the trade-off scales with the quality), times the block's
// masking weight and the component's errorWeight, rate the bits of a
// sequential Huffman code built from plain rounding's symbols. Each block's AC
// coefficients are chosen by a shortest-path search over the positions of its
// non-zero coefficients (run lengths, ZRL and end-of-block included); the DC
// values of a component are chosen together along the prediction path. One
// pass, so each block's DCT values can make way for its levels: a second pass
// on the trellis's own code bought less than a slightly larger lambda.
struct TrellisOptions {
  double lambda = 0.045;  // cost of one bit, in squared steps, in flat blocks of middle grey
  double masking = 0;     // 0: every block's error counts alike; more: a busy block's error counts less (less: more)
  double maskingKnee = 2;  // the contrast (sample units) from which an error starts to be hidden
  // A block's error counts ((brightness + 20) / 148)^-brightnessMasking
  // times: 0 alike everywhere; 2 about nine times as much in a block of mean
  // 30 as at 128, a third as much at 235.
  double brightnessMasking = 0;
};
void QuantiseTrellis(const std::vector<QuantInput>& comps, const TrellisOptions& options);

// Huffman code lengths (at most 16 bits) for the symbol frequencies, by the
// JPEG standard's procedure (which keeps the all-ones code word free); 0 for
// symbols that do not occur. The same code libjpeg builds for optimised tables.
void HuffmanLengths(const uint32_t freq[256], uint8_t lengths[256]);

// Number of bits of |v| (the JPEG size category).
inline int BitLength(int v) { return static_cast<int>(std::bit_width(static_cast<unsigned>(v < 0 ? -v : v))); }

}  // namespace cjpeg
