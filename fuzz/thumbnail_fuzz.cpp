// Fuzzes the thumbnail decoders (PNG with its own image-data path, JPEG, GIF)
// and the PNG encoder through the public entry points, which read files.
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "img/thumbnail.h"

namespace {

// Decoding is what is fuzzed, not the pixel limit: a 30-byte header may declare
// 5000 × 5000 and every such input would cost a second of reduction. Bigger
// declared sizes are still parsed (readDecodeConfig) but not decoded.
constexpr uint64_t kFuzzPixelLimit = 4'000'000;

// One file per process (libFuzzer's -jobs/-fork run several), removed at exit.
class InputFile {
 public:
  InputFile() {
    const char* dir = std::getenv("TMPDIR");
    path_ = std::string(dir && *dir ? dir : "/tmp") + "/kerno-thumbnail-fuzz-" + std::to_string(getpid());
  }
  ~InputFile() { std::remove(path_.c_str()); }
  InputFile(const InputFile&) = delete;
  InputFile& operator=(const InputFile&) = delete;

  bool Write(const uint8_t* data, size_t size) const {
    FILE* f = std::fopen(path_.c_str(), "wb");
    if (!f) return false;
    bool ok = size == 0 || std::fwrite(data, 1, size, f) == size;
    return std::fclose(f) == 0 && ok;
  }
  const std::string& Path() const { return path_; }

 private:
  std::string path_;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const InputFile file;
  if (!file.Write(data, size)) std::abort();

  img::DecodeConfigResult header = img::readDecodeConfig(file.Path());
  if (header.err) return 0;
  if (header.config.width * header.config.height > kFuzzPixelLimit) return 0;

  auto [thumb, err] = img::MakeThumbnail(file.Path());
  if (err) return 0;
  // A thumbnail has the box size of the header's picture (turned, for a JPEG
  // whose EXIF orientation swaps the sides) and a full pixel buffer.
  const auto w = static_cast<uint32_t>(header.config.width), h = static_cast<uint32_t>(header.config.height);
  const img::ThumbnailDims got{thumb.width, thumb.height};
  if ((got != img::ThumbnailSize(w, h) && got != img::ThumbnailSize(h, w)) ||
      thumb.pixels.size() != size_t{thumb.width} * thumb.height * 4) {
    std::abort();
  }
  auto [png, pngErr] = img::PNGImageToBytes(thumb);
  if (pngErr || png.empty()) std::abort();
  return 0;
}
