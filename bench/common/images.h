// What the benchmarks' input generators share: writing a JPEG or PNG row by
// row, and the photo-like rows most of them are made of. Deterministic: the
// same arguments give the same bytes on every run.
#pragma once

// clang-format off
#include <cstdio>
#include <jpeglib.h>
// clang-format on
#include <png.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <functional>
#include <string>

namespace bench {

// Gives row y of the picture as packed RGB; the pointer stays valid until the next call.
using RowSource = std::function<const uint8_t*(uint32_t y)>;

inline bool WriteJpeg(const std::string& path, uint32_t w, uint32_t h, int quality, bool progressive,
                      const RowSource& row) {
  FILE* f = std::fopen(path.c_str(), "wb");
  if (!f) return false;
  jpeg_compress_struct c{};
  jpeg_error_mgr e{};
  c.err = jpeg_std_error(&e);
  jpeg_create_compress(&c);
  jpeg_stdio_dest(&c, f);
  c.image_width = w;
  c.image_height = h;
  c.input_components = 3;
  c.in_color_space = JCS_RGB;
  jpeg_set_defaults(&c);
  jpeg_set_quality(&c, quality, TRUE);
  if (progressive) jpeg_simple_progression(&c);
  jpeg_start_compress(&c, TRUE);
  for (uint32_t y = 0; y < h; ++y) {
    JSAMPROW p = const_cast<uint8_t*>(row(y));
    jpeg_write_scanlines(&c, &p, 1);
  }
  jpeg_finish_compress(&c);
  jpeg_destroy_compress(&c);
  return std::fclose(f) == 0;
}

// An RGB PNG with libpng's default settings.
inline bool WritePng(const std::string& path, uint32_t w, uint32_t h, const RowSource& row) {
  FILE* f = std::fopen(path.c_str(), "wb");
  if (!f) return false;
  png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
  png_infop info = png_create_info_struct(png);
  if (setjmp(png_jmpbuf(png))) return false;
  png_init_io(png, f);
  png_set_IHDR(png, info, w, h, 8, PNG_COLOR_TYPE_RGB, PNG_INTERLACE_NONE, PNG_COMPRESSION_TYPE_DEFAULT,
               PNG_FILTER_TYPE_DEFAULT);
  png_write_info(png, info);
  for (uint32_t y = 0; y < h; ++y) png_write_row(png, row(y));
  png_write_end(png, info);
  png_destroy_write_struct(&png, &info);
  return std::fclose(f) == 0;
}

struct Rng {
  uint64_t s = 0x9e3779b97f4a7c15ull;
  uint32_t next() {
    s ^= s << 13, s ^= s >> 7, s ^= s << 17;
    return static_cast<uint32_t>(s);
  }
};

// Soft gradients shifted by `phase`, a bright disc (a sun) centred at
// (sunX, 0.45), a darker lower part (a hill), fine texture and sensor-like noise.
inline void PhotoRow(uint32_t y, uint32_t w, uint32_t h, double phase, double sunX, Rng& rng, uint8_t* rgb) {
  for (uint32_t x = 0; x < w; ++x) {
    double fx = double(x) / w, fy = double(y) / h;
    double r = 120 + 90 * std::sin(fx * 3.1 + fy * 1.7 + phase);
    double g = 110 + 80 * std::cos(fx * 2.3 - fy * 2.9 + phase * 0.7);
    double b = 100 + 70 * std::sin(fx * 5.0 + 1 + phase) * std::cos(fy * 4.0);
    double cx = fx - sunX, cy = fy - 0.45;
    if (cx * cx + cy * cy < 0.04) r = 230, g = 200, b = 60;
    if (fy > 0.7 + 0.1 * std::sin(fx * 20 + phase)) r *= 0.5, g *= 0.8, b *= 0.4;
    double texture = 12 * std::sin(x * 0.35) * std::sin(y * 0.29);
    double v[3] = {r + texture, g + texture, b + texture};
    for (int c = 0; c < 3; ++c) {
      int n = int(rng.next() % 17) - 8;
      rgb[x * 3 + c] = static_cast<uint8_t>(std::min(255.0, std::max(0.0, v[c] + n)));
    }
  }
}

}  // namespace bench
