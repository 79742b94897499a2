// Fuzzes cjpeg-mod's DCT, trellis quantisation and scan search over random
// pixel blocks: every level lies between zero and the rounded value with its
// sign, inside what an 8-bit JPEG can code, and the chosen script is valid.
//
// Input: byte 0 picks the quantiser step (and its low bits the brightness
// masking), byte 1 lambda and the contrast masking (either sign), the rest are
// the samples of a plane of 16 × N pixels, whose own masking field is used.
#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "quantise.h"
#include "scans.h"

namespace {

void check(bool ok) {
  if (!ok) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 2 + 16) return 0;
  const int step = 1 + data[0];
  cjpeg::TrellisOptions options;
  options.lambda = (data[1] & 15) * 0.02;
  options.masking = ((data[1] >> 4) - 8) * 0.1;
  options.brightnessMasking = (data[0] & 3) * 0.7;

  cjpeg::Plane plane;
  plane.width = 16;
  plane.height = static_cast<int>(std::min<size_t>((size - 2) / 16, 64));
  plane.samples.assign(data + 2, data + 2 + size_t(plane.width) * plane.height);
  const int hBlocks = (plane.height + 7) / 8;
  cjpeg::Blocks dct = cjpeg::ForwardDct(plane, 2, hBlocks);
  cjpeg::MaskingField masking;
  masking.Allocate(2, hBlocks);
  cjpeg::MaskingStrip(plane.samples.data(), plane.width, plane.height, 0, &masking);
  cjpeg::SpreadContrast(&masking);
  for (size_t i = 0; i < masking.contrast.size(); ++i) {
    check(masking.contrast[i] >= 0 && masking.contrast[i] <= 255);
    check(masking.brightness[i] >= 0 && masking.brightness[i] <= 255);
  }

  cjpeg::Blocks plain = dct, trellis = dct;
  cjpeg::QuantInput in;
  for (int k = 0; k < 64; ++k) in.quant[k] = static_cast<uint16_t>(k == 0 ? (step + 1) / 2 : step + k % 7);
  in.dct = &plain;
  cjpeg::QuantisePlain({in});
  in.dct = &trellis;
  in.masking = &masking;
  cjpeg::QuantiseTrellis({in}, options);
  for (size_t i = 0; i < dct.Count() * 64; ++i) {
    const int k = static_cast<int>(i % 64);
    const int p = plain.Block(i / 64)[i % 64], t = trellis.Block(i / 64)[i % 64];
    if (k == 0) {
      check(std::fabs(t - double(dct.Block(i / 64)[i % 64]) / (in.quant[0] * cjpeg::kDctScale)) <= 1.0);
      check(std::abs(t) <= cjpeg::kMaxDc);
    } else {
      check(std::abs(t) <= std::abs(p) && std::abs(p) <= cjpeg::kMaxAc);
      check(t == 0 || (t > 0) == (p > 0));
    }
  }

  // Every coefficient bit is sent exactly once, and in order.
  std::vector<cjpeg::ScanComponent> comps = {{&trellis, 0, 1, 1}};
  int sent[64];
  for (int& s : sent) s = -1;  // lowest bit sent so far; -1 none
  for (const auto& s : cjpeg::ChooseScans(comps)) {
    check(s.compsInScan == 1 && s.comp[0] == 0 && s.ss <= s.se && s.se <= 63 && (s.ss == 0) == (s.se == 0));
    for (int k = s.ss; k <= s.se; ++k) {
      check(s.ah == 0 ? sent[k] == -1 : sent[k] == s.ah && s.al == s.ah - 1);
      sent[k] = s.al;
    }
    check(cjpeg::ScanBytes(comps, s) > 0);
  }
  for (int s : sent) check(s == 0);
  return 0;
}
