// The sizes from which the preview decoders put a second thread to work.
// Fixed for the service; the fuzz target for the two-thread paths lowers them
// so that inputs of a few hundred bytes take those paths, with the same code
// that a 24-megapixel photo runs.
#pragma once

#include <cstddef>
#include <cstdint>

namespace img {

struct ThreadThresholds {
  // A 1/8-scale JPEG preview from this many pixels on asks for a second decode place...
  uint64_t jpegSplitPixels = 4'000'000;
  // ...and splits its entropy-coded data from this many bytes on.
  size_t jpegSplitBytes = 512 * 1024;
  // A PNG preview inflates and unfilters on two threads from this many pixels on,
  size_t pngPipelinePixels = size_t{1} << 16;
  // through a ring of blocks of this many bytes.
  size_t pngBlockBytes = size_t{64} << 10;
};

const ThreadThresholds& DecodeThreadThresholds();

// For fuzz targets and tests only: call before any decode starts.
void SetDecodeThreadThresholdsForTesting(const ThreadThresholds& thresholds);

}  // namespace img
