// The second pass of the 1/8-scale JPEG decoder: the stream that DecodeMcu
// writes, turned into rows of pixels (dequantising, 1 × 1 and 2 × 2 inverse
// DCTs, range limiting, YCbCr to RGB).
#pragma once

#include <cstddef>
#include <cstdint>

struct jpeg_decompress_struct;

namespace img {

class RowSink;
struct ScanPlan;

// Hands the sink every output row of the scan that `plan` describes, 4 bytes a
// pixel (RGBA, alpha 255), exactly as libjpeg's decode at scale 1/8 would.
// The stream comes in two parts, the second starting at MCU `secondFrom`
// (SIZE_MAX: all of it in `first`). False where a DC value leaves the int
// range, where libjpeg stops with an error; the sink may have rows by then.
bool ReconstructRows(const jpeg_decompress_struct* cinfo, const ScanPlan& plan, const int16_t* first,
                     size_t secondFrom, const int16_t* second, RowSink& sink);

}  // namespace img
