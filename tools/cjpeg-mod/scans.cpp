// Scan sizes estimated by running the progressive coder's symbol logic without
// writing bits, and the choice of the smallest script.
#include "scans.h"

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <limits>

namespace cjpeg {
namespace {

// libjpeg ends an end-of-band run early once this many correction bits wait behind it.
constexpr int kMaxCorrectionBits = 1000 - 64 + 1;
constexpr int kMaxEobRun = 0x7FFF;

struct Histogram {
  uint32_t freq[256] = {};
  double extraBits = 0;  // value, run-length and correction bits beside the Huffman symbols

  void Eob(int* run, int* pendingCorrections = nullptr) {
    if (*run == 0) return;
    int n = BitLength(*run) - 1;
    ++freq[n << 4];
    extraBits += n;
    *run = 0;
    if (pendingCorrections) extraBits += *pendingCorrections, *pendingCorrections = 0;
  }
};

// Bytes of a DHT segment for the histogram's code and the bits of its symbols.
double codedBytes(const Histogram& h, double* tableBytes) {
  uint8_t len[256];
  HuffmanLengths(h.freq, len);
  double bits = h.extraBits;
  int symbols = 0;
  for (int s = 0; s < 256; ++s) {
    bits += double(h.freq[s]) * len[s];
    symbols += h.freq[s] != 0;
  }
  *tableBytes += 2 + 2 + 1 + 16 + symbols;
  return bits / 8;
}

double scanHeaderBytes(int comps) { return 2 + 2 + 1 + 2 * comps + 3; }

// A component's non-zero AC coefficients, block by block in zigzag order:
// most are zero, so the scans are priced from this list far faster.
struct Sparse {
  std::vector<uint32_t> start;  // per block, then one past the end
  std::vector<uint8_t> pos;     // zigzag position 1..63
  std::vector<uint16_t> mag;    // absolute value
  size_t Blocks() const { return start.size() - 1; }
};

Sparse sparseAc(const Blocks& b) {
  Sparse sp;
  sp.start.reserve(b.Count() + 1);
  for (size_t i = 0; i < b.Count(); ++i) {
    sp.start.push_back(static_cast<uint32_t>(sp.pos.size()));
    const int16_t* v = b.Block(i);
    for (int k = 1; k < 64; ++k) {
      if (v[kZigzag[k]] != 0) {
        sp.pos.push_back(static_cast<uint8_t>(k));
        sp.mag.push_back(static_cast<uint16_t>(std::abs(v[kZigzag[k]])));
      }
    }
  }
  sp.start.push_back(static_cast<uint32_t>(sp.pos.size()));
  return sp;
}

// The first scan of the band ss..se at precision al.
double acFirstBytes(const Sparse& sp, int ss, int se, int al) {
  Histogram h;
  int eobRun = 0;
  for (size_t i = 0; i < sp.Blocks(); ++i) {
    int prev = ss - 1;  // the last position coded in this block
    for (uint32_t e = sp.start[i]; e < sp.start[i + 1]; ++e) {
      int k = sp.pos[e];
      if (k < ss) continue;
      if (k > se) break;
      int t = sp.mag[e] >> al;
      if (t == 0) continue;
      int r = k - prev - 1;
      prev = k;
      h.Eob(&eobRun);
      for (; r > 15; r -= 16) ++h.freq[0xF0];
      int n = BitLength(t);
      ++h.freq[(r << 4) | n];
      h.extraBits += n;
    }
    if (prev < se && ++eobRun == kMaxEobRun) h.Eob(&eobRun);
  }
  h.Eob(&eobRun);
  double tables = 0;
  double data = codedBytes(h, &tables);
  return scanHeaderBytes(1) + tables + data;
}

// The refinement scan of the band ss..se that sends bit al (Ah = al + 1).
double acRefineBytes(const Sparse& sp, int ss, int se, int al) {
  Histogram h;
  int eobRun = 0, pending = 0;
  for (size_t i = 0; i < sp.Blocks(); ++i) {
    int eob = 0;  // the last position that becomes non-zero in this scan
    for (uint32_t e = sp.start[i]; e < sp.start[i + 1]; ++e) {
      if (sp.pos[e] >= ss && sp.pos[e] <= se && (sp.mag[e] >> al) == 1) eob = sp.pos[e];
    }
    // r counts the zeros since the last newly non-zero coefficient; those
    // that were non-zero before only add a correction bit.
    int r = 0, corrections = 0, prev = ss - 1;
    for (uint32_t e = sp.start[i]; e < sp.start[i + 1]; ++e) {
      int k = sp.pos[e];
      if (k < ss) continue;
      if (k > se) break;
      int t = sp.mag[e] >> al;
      if (t == 0) continue;
      r += k - prev - 1;
      prev = k;
      while (r > 15 && k <= eob) {
        h.Eob(&eobRun, &pending);
        ++h.freq[0xF0];
        r -= 16;
        h.extraBits += corrections;
        corrections = 0;
      }
      if (t > 1) {
        ++corrections;
        continue;
      }
      h.Eob(&eobRun, &pending);
      ++h.freq[(r << 4) | 1];
      h.extraBits += 1 + corrections;
      corrections = 0;
      r = 0;
    }
    r += se - prev;
    if (r > 0 || corrections > 0) {
      ++eobRun;
      pending += corrections;
      if (eobRun == kMaxEobRun || pending > kMaxCorrectionBits) h.Eob(&eobRun, &pending);
    }
  }
  h.Eob(&eobRun, &pending);
  double tables = 0;
  double data = codedBytes(h, &tables);
  return scanHeaderBytes(1) + tables + data;
}

double dcFirstBytes(const std::vector<ScanComponent>& comps, const Scan& scan) {
  Histogram h[4];
  for (int j = 0; j < scan.compsInScan; ++j) {
    const ScanComponent& c = comps[scan.comp[j]];
    Histogram& hist = h[c.dcTable & 3];
    int pred = 0;
    for (size_t i = 0; i < c.coefficients->Count(); ++i) {
      int v = c.coefficients->Block(i)[0] >> scan.al;  // arithmetic shift, as the coder does
      int n = BitLength(v - pred);
      ++hist.freq[n];
      hist.extraBits += n;
      pred = v;
    }
  }
  double tables = 0, data = 0;
  for (const auto& hist : h) {
    bool used = false;
    for (uint32_t f : hist.freq) used |= f != 0;
    if (used) data += codedBytes(hist, &tables);
  }
  return scanHeaderBytes(scan.compsInScan) + tables + data;
}

double dcRefineBytes(const std::vector<ScanComponent>& comps, const Scan& scan) {
  double bits = 0;
  for (int j = 0; j < scan.compsInScan; ++j) bits += double(comps[scan.comp[j]].coefficients->Count());
  return scanHeaderBytes(scan.compsInScan) + bits / 8;
}

Scan dcScan(const std::vector<int>& which, int ah, int al) {
  Scan s;
  s.compsInScan = static_cast<int>(which.size());
  for (size_t j = 0; j < which.size(); ++j) s.comp[j] = which[j];
  s.ss = s.se = 0, s.ah = ah, s.al = al;
  return s;
}

Scan acScan(int comp, int ss, int se, int ah, int al) {
  Scan s;
  s.comp[0] = comp;
  s.ss = ss, s.se = se, s.ah = ah, s.al = al;
  return s;
}

}  // namespace

double ScanBytes(const std::vector<ScanComponent>& comps, const Scan& scan) {
  if (scan.ss == 0) return scan.ah == 0 ? dcFirstBytes(comps, scan) : dcRefineBytes(comps, scan);
  Sparse sp = sparseAc(*comps[scan.comp[0]].coefficients);
  return scan.ah == 0 ? acFirstBytes(sp, scan.ss, scan.se, scan.al) : acRefineBytes(sp, scan.ss, scan.se, scan.al);
}

std::vector<Scan> ChooseScans(const std::vector<ScanComponent>& comps) {
  const int n = static_cast<int>(comps.size());
  std::vector<int> all(n);
  int blocksInMcu = 0;
  for (int i = 0; i < n; ++i) all[i] = i, blocksInMcu += comps[i].hSamp * comps[i].vSamp;
  const bool canInterleave = n <= 4 && blocksInMcu <= 10;

  // The DC coefficients: the cheapest of the layouts.
  std::vector<std::vector<Scan>> dcLayouts;
  if (canInterleave) {
    dcLayouts.push_back({dcScan(all, 0, 0)});
    dcLayouts.push_back({dcScan(all, 0, 1), dcScan(all, 1, 0)});
  }
  if (n > 1 || !canInterleave) {
    std::vector<Scan> separate;
    for (int i = 0; i < n; ++i) separate.push_back(dcScan({i}, 0, 0));
    dcLayouts.push_back(separate);
  }
  std::vector<Scan> dcFirst, dcRefine;
  double bestDc = std::numeric_limits<double>::max();
  for (const auto& layout : dcLayouts) {
    double bytes = 0;
    for (const auto& s : layout) bytes += ScanBytes(comps, s);
    if (bytes < bestDc) {
      bestDc = bytes;
      dcFirst.clear(), dcRefine.clear();
      for (const auto& s : layout) (s.ah == 0 ? dcFirst : dcRefine).push_back(s);
    }
  }

  // Each component's AC coefficients, independently of the others.
  constexpr int kMaxAl = 1;
  const int kSplits[] = {0, 2, 5, 9};  // 0: one band 1..63
  std::vector<std::vector<Scan>> firstScans(n);
  std::vector<int> bestAl(n, 0);
  for (int ci = 0; ci < n; ++ci) {
    Sparse sp = sparseAc(*comps[ci].coefficients);
    double refine[kMaxAl + 1] = {};  // bytes of the refinement scans down from this level
    for (int al = 1; al <= kMaxAl; ++al) refine[al] = refine[al - 1] + acRefineBytes(sp, 1, 63, al - 1);
    double best = std::numeric_limits<double>::max();
    for (int al = 0; al <= kMaxAl; ++al) {
      for (int split : kSplits) {
        double bytes = split == 0 ? acFirstBytes(sp, 1, 63, al)
                                  : acFirstBytes(sp, 1, split, al) + acFirstBytes(sp, split + 1, 63, al);
        bytes += refine[al];
        if (bytes < best) {
          best = bytes;
          bestAl[ci] = al;
          firstScans[ci].clear();
          if (split == 0) {
            firstScans[ci].push_back(acScan(ci, 1, 63, 0, al));
          } else {
            firstScans[ci].push_back(acScan(ci, 1, split, 0, al));
            firstScans[ci].push_back(acScan(ci, split + 1, 63, 0, al));
          }
        }
      }
    }
  }

  // DC first, then each component's first AC scans, then the refinements from
  // the coarsest level down, so that a viewer sees the whole picture early.
  std::vector<Scan> script = dcFirst;
  for (int ci = 0; ci < n; ++ci) script.insert(script.end(), firstScans[ci].begin(), firstScans[ci].end());
  for (int level = kMaxAl; level >= 1; --level) {
    for (int ci = 0; ci < n; ++ci) {
      if (bestAl[ci] >= level) script.push_back(acScan(ci, 1, 63, level, level - 1));
    }
  }
  script.insert(script.end(), dcRefine.begin(), dcRefine.end());
  return script;
}

}  // namespace cjpeg
