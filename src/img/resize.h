// Streaming Mitchell–Netravali reduction: decoders hand over RGBA rows one at a
// time, so a large picture never has to be held whole in memory.
#pragma once

#include <cstdint>
#include <vector>

#include "img/thumbnail.h"

namespace img {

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
// `rgb` the rows are opaque RGB, 3 bytes a pixel; the result is RGBA all the
// same. Memory: a few accumulator rows of srcW, never the whole source.
class Reducer final : public RowSink {
 public:
  Reducer(uint32_t srcW, uint32_t srcH, uint32_t dstW, uint32_t dstH, bool rgb = false);

  void PutRow(const uint8_t* rgba) override;
  // Rows received so far.
  uint32_t RowsReceived() const { return nextRow_; }
  // The result. Rows never received leave their share transparent.
  Image Finish();

 private:
  struct Window {  // source rows [first, last] feeding one destination row
    uint32_t first = 0, last = 0;
    double center = 0, norm = 1;
  };
  void finishRow(uint32_t dstRow, std::vector<float>& acc);

  uint32_t srcW_, srcH_, dstW_, dstH_;
  bool copy_, rgb_;
  double yScale_, yFilterScale_;
  std::vector<Window> rows_;                  // one per destination row
  std::vector<std::vector<float>> active_;    // accumulator per destination row in flight
  std::vector<std::vector<float>> spare_;     // recycled accumulators
  std::vector<float> premul_;                 // the current source row, premultiplied
  std::vector<float> weights_;                // scratch for one column's horizontal taps
  uint32_t nextRow_ = 0, firstOpen_ = 0;
  Image out_;
};

}  // namespace img
