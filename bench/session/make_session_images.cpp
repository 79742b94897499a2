// Writes the session benchmark's inputs: COUNT photo-like pictures of
// WIDTH x HEIGHT, each with its own content, named img-NNNNN.png / .jpg: PNG and
// JPEG (quality 90) in turn (KIND mixed, the default) or only one KIND (png, jpg); with PER_FOLDER above
// 0, that many to a subfolder dNNN, as a photo library keeps them. Deterministic.
//   make_session_images OUTDIR COUNT WIDTH HEIGHT [PER_FOLDER [KIND]]
#include <sys/stat.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "common/images.h"

int main(int argc, char** argv) {
  if (argc < 5 || argc > 7) {
    std::fprintf(stderr, "usage: make_session_images OUTDIR COUNT WIDTH HEIGHT [PER_FOLDER [mixed|png|jpg]]\n");
    return 2;
  }
  const std::string dir = argv[1];
  const int count = std::atoi(argv[2]);
  const auto w = static_cast<uint32_t>(std::atoi(argv[3])), h = static_cast<uint32_t>(std::atoi(argv[4]));
  const int perFolder = argc >= 6 ? std::atoi(argv[5]) : 0;
  const std::string kind = argc == 7 ? argv[6] : "mixed";
  if (count < 0 || w == 0 || h == 0 || perFolder < 0 || !(kind == "mixed" || kind == "png" || kind == "jpg")) {
    std::fprintf(stderr, "make_session_images: bad arguments\n");
    return 2;
  }
  mkdir(dir.c_str(), 0755);
  std::vector<uint8_t> row(size_t{w} * 3);
  for (int i = 0; i < count; ++i) {
    std::string folder = dir;
    if (perFolder > 0) {
      char sub[24];
      std::snprintf(sub, sizeof sub, "/d%03d", i / perFolder);
      folder += sub;
      if (i % perFolder == 0) mkdir(folder.c_str(), 0755);
    }
    const bool png = kind == "mixed" ? i % 2 == 0 : kind == "png";
    char name[32];
    std::snprintf(name, sizeof name, "/img-%05d.%s", i, png ? "png" : "jpg");
    // Each picture its own phase and noise, so that no two share their bytes.
    const double phase = i * 0.37;
    bench::Rng rng{0x9e3779b97f4a7c15ull ^ (uint64_t(i) * 0x2545f4914f6cdd1dull + 1)};
    bench::RowSource rows = [&](uint32_t y) {
      bench::PhotoRow(y, w, h, phase, 0.3 + 0.05 * (i % 8), rng, row.data());
      return static_cast<const uint8_t*>(row.data());
    };
    const std::string path = folder + name;
    if (!(png ? bench::WritePng(path, w, h, rows) : bench::WriteJpeg(path, w, h, 90, false, rows))) {
      std::fprintf(stderr, "make_session_images: writing %s failed\n", path.c_str());
      return 1;
    }
  }
  return 0;
}
