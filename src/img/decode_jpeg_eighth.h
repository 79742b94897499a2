// A baseline JPEG decoded at 1/8 scale without libjpeg's entropy decoder: a
// preview needs each luma block's DC coefficient only (and the few AC
// coefficients of a subsampled chroma block that a 2 × 2 inverse DCT reads),
// so AC symbols are skipped with one table lookup each, and a large file's
// entropy-coded data is decoded on two threads.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>

struct jpeg_decompress_struct;

namespace img {

class RowSink;

// True when EighthDecode can make the picture libjpeg would make from `cinfo`:
// libjpeg has read the header up to the first scan and computed the output
// size for scale 1/8 (jpeg_calc_output_dimensions); the file is baseline or
// extended sequential, Huffman-coded, 8-bit, one interleaved scan (or one
// component), grey or YCbCr to RGBA, and every component's scaled block
// covers exactly its share of the picture (no upsampling).
bool EighthDecodable(const jpeg_decompress_struct* cinfo);

// Decodes the entropy-coded data that follows the first scan header (the
// `bufferedBytes` libjpeg holds at `buffered`, then the rest of `file`) and
// hands the sink every output row, 4 bytes a pixel (RGBA, alpha 255), exactly
// as libjpeg's decode at scale 1/8 would. Returns false for anything a
// well-formed file does not hold (a bad Huffman code, too little data, a
// misplaced restart marker, a table libjpeg refuses, a DC value out of range):
// the caller then throws away what the sink got and decodes the file with
// libjpeg, which handles damage its own way.
// `twoThreads` lets a large file's data be decoded on a second thread.
bool EighthDecode(const jpeg_decompress_struct* cinfo, const uint8_t* buffered, size_t bufferedBytes, FILE* file,
                  RowSink& sink, bool twoThreads);

}  // namespace img
