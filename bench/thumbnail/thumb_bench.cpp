// Times MakeThumbnail and PNGImageToBytes on each file given, in this process,
// and reports the peak memory the work added. One line per file:
//   FILE make_ms=… encode_ms=… total_ms=… size=WxH png_bytes=… peak_added_kb=…
// With --repeat N each file is done N times and every run is printed. With
// --libjpeg a JPEG is decoded by libjpeg alone (the preview as it was made
// before the faster 1/8-scale decoder), for comparison.
#include <sys/resource.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "img/decode_jpeg.h"
#include "img/thumbnail.h"

namespace {

long maxRssKb() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  return u.ru_maxrss;
}

double msSince(std::chrono::steady_clock::time_point t) {
  return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t).count();
}

util::Result<img::Image> libjpegThumbnail(const char* path) {
  FILE* f = std::fopen(path, "rb");
  if (f == nullptr) return {{}, util::Error::New(std::string("cannot open ") + path)};
  auto made = img::JpegThumbnailByLibjpeg(f);
  std::fclose(f);
  return made;
}

}  // namespace

int main(int argc, char** argv) {
  int repeat = 1;
  int first = 1;
  bool libjpeg = false;
  for (;;) {
    if (argc > first + 1 && std::strcmp(argv[first], "--repeat") == 0) {
      repeat = std::atoi(argv[first + 1]);
      first += 2;
    } else if (argc > first && std::strcmp(argv[first], "--libjpeg") == 0) {
      libjpeg = true;
      ++first;
    } else {
      break;
    }
  }
  if (first >= argc) {
    std::fprintf(stderr, "usage: thumb_bench [--repeat N] [--libjpeg] FILE...\n");
    return 2;
  }
  const long baseKb = maxRssKb();
  int status = 0;
  for (int i = first; i < argc; ++i) {
    for (int r = 0; r < repeat; ++r) {
      auto t0 = std::chrono::steady_clock::now();
      auto [image, err] = libjpeg ? libjpegThumbnail(argv[i]) : img::MakeThumbnail(argv[i]);
      double makeMs = msSince(t0);
      if (err) {
        std::printf("%s error=%s\n", argv[i], err.Message().c_str());
        status = 1;
        break;
      }
      auto t1 = std::chrono::steady_clock::now();
      auto [bytes, encErr] = img::PNGImageToBytes(image);
      double encodeMs = msSince(t1);
      if (encErr) {
        std::printf("%s error=%s\n", argv[i], encErr.Message().c_str());
        status = 1;
        break;
      }
      std::printf("%s make_ms=%.2f encode_ms=%.2f total_ms=%.2f size=%ux%u png_bytes=%zu peak_added_kb=%ld\n", argv[i],
                  makeMs, encodeMs, makeMs + encodeMs, image.width, image.height, bytes.size(), maxRssKb() - baseKb);
    }
  }
  return status;
}
