#include "img/png_unfilter.h"

#include <gtest/gtest.h>
#include <zlib.h>

#include <cstdlib>
#include <string>
#include <vector>

namespace img {
namespace {

struct Collect final : ByteSink {
  void Put(const uint8_t* data, size_t length) override { bytes.insert(bytes.end(), data, data + length); }
  std::vector<uint8_t> bytes;
};

// The PNG filters as an encoder applies them, byte by byte: what the unfilter
// must undo, whichever of its paths (scalar, a pixel at a time, SSE2) it takes.
uint8_t predictor(uint8_t filter, int a, int b, int c) {
  switch (filter) {
    case 1: return uint8_t(a);
    case 2: return uint8_t(b);
    case 3: return uint8_t((a + b) / 2);
    case 4: {
      const int pa = std::abs(b - c), pb = std::abs(a - c), pc = std::abs(a + b - 2 * c);
      return uint8_t(pa <= pb && pa <= pc ? a : pb <= pc ? b : c);
    }
    default: return 0;
  }
}

// Rows of noise and of few levels (so that Paeth meets its ties), each row
// filtered with the next filter type in turn from `first`; `raw` gets the
// unfiltered rows.
std::vector<uint8_t> filtered(const PngFormat& f, uint8_t first, std::vector<uint8_t>* raw) {
  std::vector<uint8_t> out, above(f.stride, 0), row(f.stride);
  uint32_t seed = f.width * 7919u + f.height;
  for (uint32_t y = 0; y < f.height; ++y) {
    for (size_t i = 0; i < f.stride; ++i) {
      seed = seed * 1103515245u + 12345u;
      row[i] = (seed >> 20) % 3 == 0 ? uint8_t(seed >> 24) : uint8_t((seed >> 24) % 4 * 85);
    }
    const uint8_t filter = uint8_t((first + y) % 5);
    out.push_back(filter);
    for (size_t i = 0; i < f.stride; ++i) {
      const int a = i >= f.bpp ? row[i - f.bpp] : 0, c = i >= f.bpp ? above[i - f.bpp] : 0;
      out.push_back(uint8_t(row[i] - predictor(filter, a, above[i], c)));
    }
    raw->insert(raw->end(), row.begin(), row.end());
    above = row;
  }
  return out;
}

TEST(PngUnfilterTest, UndoesEveryFilterWhateverTheWidthAndPieces) {
  // Odd widths leave pixels after the last whole SSE2 step; pieces that end
  // inside a pixel make each path stop and take up again mid-row; a single
  // row is read through a window of its own.
  struct Case {
    int depth, channels;
    uint32_t width, height;
    uint8_t firstFilter;
  } cases[] = {
      {8, 3, 1, 5, 0},   {8, 3, 17, 5, 0}, {8, 4, 1, 5, 0},      {8, 4, 33, 5, 0},     {8, 1, 13, 5, 0},
      {8, 2, 9, 5, 0},   {16, 3, 7, 5, 0}, {16, 4, 5, 5, 0},     {1, 1, 13, 5, 0},     {4, 1, 3, 5, 0},
      {8, 3, 31, 1, 1},  {8, 3, 31, 1, 3}, {8, 4, 70001, 1, 3},  {8, 4, 70001, 1, 4},
  };
  for (const Case& c : cases) {
    PngFormat f;
    f.depth = c.depth;
    f.width = c.width;
    f.height = c.height;
    f.bitsPerPixel = unsigned(c.depth * c.channels);
    f.stride = (size_t{c.width} * f.bitsPerPixel + 7) / 8;
    f.bpp = std::max(1u, f.bitsPerPixel / 8);
    std::vector<uint8_t> raw;
    const std::vector<uint8_t> data = filtered(f, c.firstFilter, &raw);
    for (size_t piece : {size_t{1}, size_t{5}, size_t{4096}}) {
      const std::string name = std::to_string(c.depth) + "-bit x" + std::to_string(c.channels) + " " +
                               std::to_string(c.width) + "x" + std::to_string(c.height) + " filters from " +
                               std::to_string(c.firstFilter) + " in pieces of " +
                               std::to_string(piece);
      Collect rows;
      PngUnfilter unfilter(f, &rows);
      for (size_t at = 0; at < data.size(); at += piece) unfilter.Put(data.data() + at, std::min(piece, data.size() - at));
      EXPECT_FALSE(unfilter.Bad()) << name;
      EXPECT_TRUE(rows.bytes == raw) << name;
      EXPECT_EQ(unfilter.Adler(), adler32(1, data.data(), uInt(data.size()))) << name;
    }
  }
}

}  // namespace
}  // namespace img
