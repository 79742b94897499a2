// Fuzzes the thumbnail decoders (PNG with its own image-data path, JPEG, GIF)
// and the PNG encoder through the public entry points, which read files.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "img/thumbnail.h"
#include "input_file.h"

namespace {

// Decoding is what is fuzzed, not the pixel limit: a 30-byte header may declare
// 5000 × 5000 and every such input would cost a second of reduction. Bigger
// declared sizes are still parsed (readDecodeConfig) but not decoded.
constexpr uint64_t kFuzzPixelLimit = 4'000'000;

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const fuzzing::InputFile file("kerno-thumbnail-fuzz");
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
