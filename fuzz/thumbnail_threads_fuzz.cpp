// Fuzzes the preview decoders' two-thread paths: the 1/8 JPEG decoder's split
// (at a restart boundary, or at a guessed MCU that the first thread must meet)
// and the PNG pipeline's ring between the inflating and the unfiltering
// thread. The thresholds are lowered so that inputs of a few hundred bytes
// take those paths; each preview is then made again on one thread and must be
// the same to the byte.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "img/decode_threads.h"
#include "img/thumbnail.h"
#include "input_file.h"

namespace {

constexpr uint64_t kFuzzPixelLimit = 4'000'000;

img::ThreadThresholds lowered() {
  img::ThreadThresholds t;
  t.jpegSplitPixels = 1;
  t.jpegSplitBytes = 16;
  t.pngPipelinePixels = 1;
  t.pngBlockBytes = 64;  // many blocks, so the ring fills and wraps
  return t;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const fuzzing::InputFile file("kerno-thumbnail-threads-fuzz");
  static const img::ThreadThresholds usual;
  if (!file.Write(data, size)) std::abort();

  img::DecodeConfigResult header = img::readDecodeConfig(file.Path());
  if (header.err) return 0;
  if (header.config.width * header.config.height > kFuzzPixelLimit) return 0;

  img::SetDecodeThreadThresholdsForTesting(lowered());
  auto [split, splitErr] = img::MakeThumbnail(file.Path());
  img::SetDecodeThreadThresholdsForTesting(usual);
  auto [whole, wholeErr] = img::MakeThumbnail(file.Path());
  // The second thread changes when the work is done, never its result.
  if (static_cast<bool>(splitErr) != static_cast<bool>(wholeErr)) {
    std::fprintf(stderr, "two threads: \"%s\"; one thread: \"%s\"\n", splitErr.Message().c_str(),
                 wholeErr.Message().c_str());
    std::abort();
  }
  if (!splitErr && (split.width != whole.width || split.height != whole.height || split.pixels != whole.pixels)) {
    size_t at = 0;
    while (at < split.pixels.size() && at < whole.pixels.size() && split.pixels[at] == whole.pixels[at]) ++at;
    std::fprintf(stderr, "previews differ: %ux%u and %ux%u, first at byte %zu\n", split.width, split.height,
                 whole.width, whole.height, at);
    std::abort();
  }
  return 0;
}
