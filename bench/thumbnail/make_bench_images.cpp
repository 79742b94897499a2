// Writes the benchmark's inputs: a photo-like 6000 × 4000 picture as a baseline
// JPEG, a progressive JPEG (quality 90, 4:2:0) and an RGB PNG, and a 4000 × 3000
// 256-colour GIF. Deterministic: the same bytes on every run.
//   make_bench_images OUTDIR
// clang-format off
#include <cstdio>
#include <jpeglib.h>
// clang-format on
#include <gif_lib.h>
#include <png.h>

#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

namespace {

constexpr uint32_t kW = 6000, kH = 4000;

struct Rng {
  uint64_t s = 0x9e3779b97f4a7c15ull;
  uint32_t next() {
    s ^= s << 13, s ^= s >> 7, s ^= s << 17;
    return static_cast<uint32_t>(s);
  }
};

// Soft gradients, a few large shapes with hard edges, fine texture and sensor-like noise.
void photoRow(uint32_t y, uint32_t w, uint32_t h, Rng& rng, uint8_t* rgb) {
  for (uint32_t x = 0; x < w; ++x) {
    double fx = double(x) / w, fy = double(y) / h;
    double r = 120 + 90 * std::sin(fx * 3.1 + fy * 1.7);
    double g = 110 + 80 * std::cos(fx * 2.3 - fy * 2.9);
    double b = 100 + 70 * std::sin(fx * 5.0 + 1) * std::cos(fy * 4.0);
    double cx = fx - 0.6, cy = fy - 0.45;
    if (cx * cx + cy * cy < 0.04) r = 230, g = 200, b = 60;           // a sun
    if (fy > 0.7 + 0.1 * std::sin(fx * 20)) r *= 0.5, g *= 0.8, b *= 0.4;  // a hill
    double texture = 12 * std::sin(x * 0.35) * std::sin(y * 0.29);
    double v[3] = {r + texture, g + texture, b + texture};
    for (int c = 0; c < 3; ++c) {
      int n = int(rng.next() % 17) - 8;
      rgb[x * 3 + c] = static_cast<uint8_t>(std::min(255.0, std::max(0.0, v[c] + n)));
    }
  }
}

bool writeJpeg(const std::string& path, bool progressive) {
  FILE* f = std::fopen(path.c_str(), "wb");
  if (!f) return false;
  jpeg_compress_struct c{};
  jpeg_error_mgr e{};
  c.err = jpeg_std_error(&e);
  jpeg_create_compress(&c);
  jpeg_stdio_dest(&c, f);
  c.image_width = kW;
  c.image_height = kH;
  c.input_components = 3;
  c.in_color_space = JCS_RGB;
  jpeg_set_defaults(&c);
  jpeg_set_quality(&c, 90, TRUE);
  if (progressive) jpeg_simple_progression(&c);
  jpeg_start_compress(&c, TRUE);
  Rng rng;
  std::vector<uint8_t> row(kW * 3);
  for (uint32_t y = 0; y < kH; ++y) {
    photoRow(y, kW, kH, rng, row.data());
    JSAMPROW p = row.data();
    jpeg_write_scanlines(&c, &p, 1);
  }
  jpeg_finish_compress(&c);
  jpeg_destroy_compress(&c);
  return std::fclose(f) == 0;
}

bool writePng(const std::string& path) {
  FILE* f = std::fopen(path.c_str(), "wb");
  if (!f) return false;
  png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
  png_infop info = png_create_info_struct(png);
  if (setjmp(png_jmpbuf(png))) return false;
  png_init_io(png, f);
  png_set_IHDR(png, info, kW, kH, 8, PNG_COLOR_TYPE_RGB, PNG_INTERLACE_NONE, PNG_COMPRESSION_TYPE_DEFAULT,
               PNG_FILTER_TYPE_DEFAULT);
  png_write_info(png, info);
  Rng rng;
  std::vector<uint8_t> row(kW * 3);
  for (uint32_t y = 0; y < kH; ++y) {
    photoRow(y, kW, kH, rng, row.data());
    png_write_row(png, row.data());
  }
  png_write_end(png, info);
  png_destroy_write_struct(&png, &info);
  return std::fclose(f) == 0;
}

int appendToFile(GifFileType* gif, const GifByteType* data, int n) {
  return static_cast<int>(std::fwrite(data, 1, static_cast<size_t>(n), static_cast<FILE*>(gif->UserData)));
}

bool writeGif(const std::string& path) {
  constexpr uint32_t w = 4000, h = 3000;
  FILE* f = std::fopen(path.c_str(), "wb");
  if (!f) return false;
  int err = 0;
  GifFileType* gif = EGifOpen(f, appendToFile, &err);
  if (!gif) return false;
  // A 6 × 7 × 6 colour cube; pixels are picked from it with ordered dithering.
  std::vector<GifColorType> colors(256);
  for (int i = 0; i < 252; ++i) {
    colors[i] = {GifByteType(i / 42 * 51), GifByteType(i / 6 % 7 * 42), GifByteType(i % 6 * 51)};
  }
  ColorMapObject* map = GifMakeMapObject(256, colors.data());
  EGifSetGifVersion(gif, true);
  EGifPutScreenDesc(gif, w, h, 8, 0, map);
  EGifPutImageDesc(gif, 0, 0, w, h, false, nullptr);
  Rng rng;
  std::vector<uint8_t> rgb(w * 3);
  std::vector<GifPixelType> line(w);
  static constexpr int kBayer[4][4] = {{0, 8, 2, 10}, {12, 4, 14, 6}, {3, 11, 1, 9}, {15, 7, 13, 5}};
  for (uint32_t y = 0; y < h; ++y) {
    photoRow(y, w, h, rng, rgb.data());
    for (uint32_t x = 0; x < w; ++x) {
      double d = (kBayer[y % 4][x % 4] + 0.5) / 16;
      int r = std::min(5, int(rgb[x * 3] / 51.0 + d - 0.5 + 0.5));
      int g = std::min(6, int(rgb[x * 3 + 1] / 42.5 + d - 0.5 + 0.5));
      int b = std::min(5, int(rgb[x * 3 + 2] / 51.0 + d - 0.5 + 0.5));
      line[x] = static_cast<GifPixelType>(r * 42 + g * 6 + b);
    }
    if (EGifPutLine(gif, line.data(), w) == GIF_ERROR) return false;
  }
  GifFreeMapObject(map);
  EGifCloseFile(gif, &err);
  return std::fclose(f) == 0;  // the write callback used the FILE; closing it is ours
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: make_bench_images OUTDIR\n");
    return 2;
  }
  std::string dir = argv[1];
  bool ok = writeJpeg(dir + "/photo-baseline.jpg", false) && writeJpeg(dir + "/photo-progressive.jpg", true) &&
            writePng(dir + "/photo.png") && writeGif(dir + "/photo.gif");
  if (!ok) std::fprintf(stderr, "make_bench_images: writing failed\n");
  return ok ? 0 : 1;
}
