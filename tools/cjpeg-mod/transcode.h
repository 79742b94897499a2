// cjpeg-mod's conversion: decode a JPEG, quantise it again with the chosen
// table, and write it with optimised Huffman tables and the smallest
// progressive script found, keeping the metadata segments.
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

namespace cjpeg {

struct Settings {
  int quality = 75;           // 1..100, scales the table as libjpeg's quality does
  int quantTable = 0;         // 0: the standard tables; 3: the table built for photos
  int hSamp = 2, vSamp = 2;   // luminance sampling factors (colour images)
  bool trellis = true;        // false: round each coefficient to the nearest step
  bool searchScans = true;    // false: libjpeg's standard progressive script
};

// Converts the JPEG read from `in` into `out`. On failure returns false with a
// one-line reason in `error` (the library's message, including warnings about
// damaged data: a damaged photo must not be rewritten). The whole picture's
// coefficients are held in memory; std::bad_alloc leaves for a picture too
// large for it.
bool Transcode(std::FILE* in, const Settings& settings, std::vector<uint8_t>* out, std::string* error);

}  // namespace cjpeg
