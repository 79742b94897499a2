// The progressive scan search of cjpeg-mod: estimates the coded size of every
// candidate scan from the quantised coefficients and keeps the combination of
// spectral bands and successive-approximation levels that codes smallest.
#pragma once

#include <vector>

#include "quantise.h"

namespace cjpeg {

// One scan of a progressive script (the fields of libjpeg's jpeg_scan_info).
struct Scan {
  int compsInScan = 1;
  int comp[4] = {0, 0, 0, 0};
  int ss = 0, se = 0, ah = 0, al = 0;
};

struct ScanComponent {
  const Blocks* coefficients = nullptr;  // quantised
  int dcTable = 0;                       // components with the same table share one DC code in an interleaved scan
  int hSamp = 1, vSamp = 1;
};

// A valid progressive script for the components, the smallest of those tried:
// the DC coefficients in one interleaved scan, in one scan per component, or
// at half precision plus a refinement scan; for each component's AC
// coefficients, one band or two (split after 2, 5 or 9 zigzag positions),
// at full precision or with the last bit sent in a refinement scan.
// Each scan carries its own optimised Huffman tables, so scans are priced
// independently: their symbols coded with the code built for them, their
// tables and headers.
std::vector<Scan> ChooseScans(const std::vector<ScanComponent>& comps);

// The estimated bytes of one scan (header, Huffman tables and coded data).
double ScanBytes(const std::vector<ScanComponent>& comps, const Scan& scan);

}  // namespace cjpeg
