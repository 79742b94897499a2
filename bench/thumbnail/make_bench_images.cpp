// Writes the benchmark's inputs: a photo-like 6000 × 4000 picture as a baseline
// JPEG, a progressive JPEG (quality 90, 4:2:0) and an RGB PNG, and a 4000 × 3000
// 256-colour GIF. Deterministic: the same bytes on every run.
//   make_bench_images OUTDIR
#include <gif_lib.h>

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "common/images.h"

namespace {

constexpr uint32_t kW = 6000, kH = 4000;

// The photo as the JPEG and PNG inputs have it.
bench::RowSource photoRows() {
  return [rng = bench::Rng{}, row = std::vector<uint8_t>(kW * 3)](uint32_t y) mutable {
    bench::PhotoRow(y, kW, kH, 0, 0.6, rng, row.data());
    return static_cast<const uint8_t*>(row.data());
  };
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
  bench::Rng rng;
  std::vector<uint8_t> rgb(w * 3);
  std::vector<GifPixelType> line(w);
  static constexpr int kBayer[4][4] = {{0, 8, 2, 10}, {12, 4, 14, 6}, {3, 11, 1, 9}, {15, 7, 13, 5}};
  for (uint32_t y = 0; y < h; ++y) {
    bench::PhotoRow(y, w, h, 0, 0.6, rng, rgb.data());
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
  bool ok = bench::WriteJpeg(dir + "/photo-baseline.jpg", kW, kH, 90, false, photoRows()) &&
            bench::WriteJpeg(dir + "/photo-progressive.jpg", kW, kH, 90, true, photoRows()) &&
            bench::WritePng(dir + "/photo.png", kW, kH, photoRows()) && writeGif(dir + "/photo.gif");
  if (!ok) std::fprintf(stderr, "make_bench_images: writing failed\n");
  return ok ? 0 : 1;
}
