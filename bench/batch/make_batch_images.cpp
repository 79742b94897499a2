// Writes the batch benchmark's inputs: COUNT photo-like pictures of 8 to 16
// megapixels (4:3, landscape and portrait), two thirds baseline JPEGs (quality
// 90, 4:2:0) and one third RGB PNGs (libpng's default settings). Deterministic.
//   make_batch_images OUTDIR [COUNT]
// clang-format off
#include <cstdio>
#include <jpeglib.h>
// clang-format on
#include <png.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

namespace {

struct Rng {
  uint64_t s;
  uint32_t next() {
    s ^= s << 13, s ^= s >> 7, s ^= s << 17;
    return static_cast<uint32_t>(s);
  }
};

// Soft gradients shifted by `phase`, a bright disc, a darker lower part, fine
// texture and sensor-like noise.
void photoRow(uint32_t y, uint32_t w, uint32_t h, double phase, Rng& rng, uint8_t* rgb) {
  for (uint32_t x = 0; x < w; ++x) {
    double fx = double(x) / w, fy = double(y) / h;
    double r = 120 + 90 * std::sin(fx * 3.1 + fy * 1.7 + phase);
    double g = 110 + 80 * std::cos(fx * 2.3 - fy * 2.9 + phase * 0.7);
    double b = 100 + 70 * std::sin(fx * 5.0 + 1 + phase) * std::cos(fy * 4.0);
    double cx = fx - 0.3 - 0.05 * phase, cy = fy - 0.45;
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

bool writeJpeg(const std::string& path, uint32_t w, uint32_t h, double phase) {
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
  jpeg_set_quality(&c, 90, TRUE);
  jpeg_start_compress(&c, TRUE);
  Rng rng{0x9e3779b97f4a7c15ull ^ uint64_t(phase * 1000)};
  std::vector<uint8_t> row(size_t{w} * 3);
  for (uint32_t y = 0; y < h; ++y) {
    photoRow(y, w, h, phase, rng, row.data());
    JSAMPROW p = row.data();
    jpeg_write_scanlines(&c, &p, 1);
  }
  jpeg_finish_compress(&c);
  jpeg_destroy_compress(&c);
  return std::fclose(f) == 0;
}

bool writePng(const std::string& path, uint32_t w, uint32_t h, double phase) {
  FILE* f = std::fopen(path.c_str(), "wb");
  if (!f) return false;
  png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
  png_infop info = png_create_info_struct(png);
  if (setjmp(png_jmpbuf(png))) return false;
  png_init_io(png, f);
  png_set_IHDR(png, info, w, h, 8, PNG_COLOR_TYPE_RGB, PNG_INTERLACE_NONE, PNG_COMPRESSION_TYPE_DEFAULT,
               PNG_FILTER_TYPE_DEFAULT);
  png_write_info(png, info);
  Rng rng{0x9e3779b97f4a7c15ull ^ uint64_t(phase * 1000)};
  std::vector<uint8_t> row(size_t{w} * 3);
  for (uint32_t y = 0; y < h; ++y) {
    photoRow(y, w, h, phase, rng, row.data());
    png_write_row(png, row.data());
  }
  png_write_end(png, info);
  png_destroy_write_struct(&png, &info);
  return std::fclose(f) == 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2 || argc > 3) {
    std::fprintf(stderr, "usage: make_batch_images OUTDIR [COUNT]\n");
    return 2;
  }
  const std::string dir = argv[1];
  const int count = argc == 3 ? std::atoi(argv[2]) : 100;
  for (int i = 0; i < count; ++i) {
    // 8 to 16 megapixels, spread evenly; every fourth picture stands upright.
    const double megapixels = 8.0 + 8.0 * i / std::max(1, count - 1);
    uint32_t w = static_cast<uint32_t>(std::sqrt(megapixels * 1e6 * 4 / 3)), h = w * 3 / 4;
    if (i % 4 == 3) std::swap(w, h);
    const double phase = i * 0.37;
    char name[32];
    const bool png = i % 3 == 2;
    std::snprintf(name, sizeof name, "/photo-%03d.%s", i, png ? "png" : "jpg");
    const bool ok = png ? writePng(dir + name, w, h, phase) : writeJpeg(dir + name, w, h, phase);
    if (!ok) {
      std::fprintf(stderr, "make_batch_images: writing %s failed\n", name);
      return 1;
    }
  }
  return 0;
}
