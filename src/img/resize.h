// Streaming Mitchell–Netravali reduction: decoders hand over pixels in order,
// row by row and, for very wide rows, a piece of a row at a time, so neither a
// large picture nor a wide row has to be held in memory.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "img/thumbnail.h"

namespace img {

// Whether the reduction may use the processor's 256-bit vector instructions
// where it has them (it does unless told otherwise). For tests of both paths;
// the results agree to within float rounding.
void AllowWideVectors(bool allow);

// Receives a picture's rows in order, top to bottom, each 4 × width bytes of
// non-premultiplied RGBA (or 3 × width bytes of RGB where the sink says so).
class RowSink {
 public:
  virtual ~RowSink() = default;
  virtual void PutRow(const uint8_t* rgba) = 0;
};

// The Mitchell–Netravali cubic with B = C = 1/3 (support |x| < 2).
double MitchellKernel(double x);

// Reduces a srcW × srcH picture to dstW × dstH (each no larger than the source)
// with the Mitchell–Netravali filter widened by the scale on each axis. Filters
// in premultiplied alpha so that transparent pixels lend no colour; taps that
// fall outside the picture are dropped and the rest renormalised. When the
// sizes are equal the rows are kept as they are (no filtering at all). With
// `rgb` the pixels are opaque RGB, 3 bytes each; the result is RGBA all the
// same.
//
// Each source row is reduced across as its pixels arrive and then added into
// the destination rows it feeds, so memory is the destination's size in floats
// (plus, for rows up to kTabledWidth pixels, a table of the horizontal weights)
// whatever the source width: nothing of a source row is kept.
class Reducer final : public RowSink {
 public:
  // Up to this source width the horizontal weights are computed once (24
  // bytes a source column); wider rows compute them as they go.
  static constexpr uint32_t kTabledWidth = 1u << 18;

  Reducer(uint32_t srcW, uint32_t srcH, uint32_t dstW, uint32_t dstH, bool rgb = false);

  // A whole row: PutPixels(row, srcW) then EndRow().
  void PutRow(const uint8_t* rgba) override;
  // The next `count` pixels of the current row (3 or 4 bytes each). Pixels past
  // the row's width are ignored.
  void PutPixels(const uint8_t* pixels, size_t count);
  // Ends the current row; pixels it never received count as transparent.
  void EndRow();
  // Rows ended so far.
  uint32_t RowsReceived() const { return nextRow_; }
  // The result. Rows never received leave their share transparent.
  Image Finish();

 private:
  struct Span {  // source indices [first, last] feeding one destination index
    uint32_t first = 0, last = 0;
    double center = 0, norm = 1;
  };
  template <bool kRgb>
  void scatter(const uint8_t* pixels, size_t count);
  void scatterTabled(const uint8_t* pixels, size_t count);
  float columnWeight(uint32_t column, uint32_t x) const;

  uint32_t srcW_, srcH_, dstW_, dstH_;
  bool copy_, rgb_, tabled_ = false;
  bool wide_ = false;                    // 256-bit vectors: hrow_ holds two halves a column
  double xScale_, xFilterScale_, yScale_, yFilterScale_;
  std::vector<Span> cols_, rows_;        // one per destination column / row
  // Tabled: for each source column, the first destination column it feeds and
  // its normalised weights there and in the next ones (zero past its last).
  // Kept apart so that two neighbours' weights are one 32-byte load; the
  // weights have one pixel's worth of zeros past the last column.
  static constexpr int kFeeds = 4;
  std::vector<uint32_t> feedColumn_;
  std::vector<float> feedWeight_;        // kFeeds per source column
  std::vector<float> hrow_;              // the current source row reduced across: (dstW + kFeeds) × 4, premultiplied
  std::vector<float> acc_;               // the destination, dstW × dstH × 4, premultiplied
  uint32_t x_ = 0;                       // pixels received of the current row
  uint32_t firstCol_ = 0;                // first destination column whose span reaches x_
  uint32_t nextRow_ = 0, firstOpen_ = 0;
  Image out_;
};

}  // namespace img
