// Writes the batch benchmark's inputs: COUNT photo-like pictures of 8 to 16
// megapixels (4:3, landscape and portrait), two thirds baseline JPEGs (quality
// 90, 4:2:0) and one third RGB PNGs (libpng's default settings). Deterministic.
//   make_batch_images OUTDIR [COUNT]
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "common/images.h"

namespace {

// Picture `phase`: its gradients and its sun shifted, its own noise.
bench::RowSource photoRows(uint32_t w, uint32_t h, double phase) {
  return [=, rng = bench::Rng{0x9e3779b97f4a7c15ull ^ uint64_t(phase * 1000)},
          row = std::vector<uint8_t>(size_t{w} * 3)](uint32_t y) mutable {
    bench::PhotoRow(y, w, h, phase, 0.3 + 0.05 * phase, rng, row.data());
    return static_cast<const uint8_t*>(row.data());
  };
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
    const bool ok = png ? bench::WritePng(dir + name, w, h, photoRows(w, h, phase))
                        : bench::WriteJpeg(dir + name, w, h, 90, false, photoRows(w, h, phase));
    if (!ok) {
      std::fprintf(stderr, "make_batch_images: writing %s failed\n", name);
      return 1;
    }
  }
  return 0;
}
