/*
 * Drives thumbnail making from the outside: image bytes are built in memory, written to a
 * temporary directory and passed to MakeThumbnail by path, and the returned pixels and error are
 * then examined. Valid pictures come from the fixture encoders, extreme sizes from hand-made
 * headers, and damaged input from cutting, flipping or repeating parts of valid files. Resized
 * pictures are compared with a plain double-precision Mitchell reduction, computed here from a
 * full decode, along rows and then down columns. Other tests call the size, JPEG scale, EXIF,
 * header and PNG output functions directly.
 */
#include "img/thumbnail.h"

#include <gtest/gtest.h>
#if defined(__linux__)
#include <sys/resource.h>
#endif

#include <zlib.h>

#include <cinttypes>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <stdexcept>
#include <string>
#include <vector>

#include "img/decode_jpeg.h"
#include "img/image_fixtures.h"
#include "img/resize.h"
#include "support/temp_dir.h"

namespace img {
namespace {

using fixtures::Rgba;
using testing_support::TempDir;

// ---- a straightforward reference: the whole picture, rows then columns ----

std::vector<std::pair<int64_t, double>> referenceTaps(uint32_t i, uint32_t src, uint32_t dst) {
  // Output pixel i is centred at (i + 0.5) * scale in source coordinates. When shrinking, the
  // kernel is stretched by the scale so that it covers all the source pixels it replaces; when
  // enlarging, it keeps its own width. With src 240, dst 120 and i 0 the scale is 2, the centre is
  // 1, and source pixels 0 to 4 contribute.
  double scale = double(src) / dst, fs = std::max(1.0, scale), center = (i + 0.5) * scale;
  std::vector<std::pair<int64_t, double>> taps;
  double sum = 0;
  for (int64_t j = 0; j < int64_t{src}; ++j) {
    double d = (j + 0.5 - center) / fs;
    // The Mitchell kernel is zero from a distance of 2 onward, so these pixels would add nothing.
    if (std::fabs(d) >= 2) continue;
    double wgt = MitchellKernel(d);
    taps.emplace_back(j, wgt);
    sum += wgt;
  }
  // Dividing by the sum makes the weights add up to 1. Near an edge part of the kernel falls
  // outside the picture, and without this step flat areas would change brightness there.
  for (auto& t : taps) t.second /= sum;
  return taps;
}

Image referenceMitchell(const std::vector<uint8_t>& rgba, uint32_t w, uint32_t h, uint32_t tw, uint32_t th) {
  std::vector<double> pre(size_t{w} * h * 4);
  for (size_t p = 0; p < size_t{w} * h; ++p) {
    double a = rgba[p * 4 + 3];
    // Colours are weighted by their alpha before filtering, so an invisible pixel adds no colour
    // to its neighbours. A sample of 200 at alpha 51 becomes 40.
    for (int c = 0; c < 3; ++c) pre[p * 4 + c] = rgba[p * 4 + c] * a / 255;
    pre[p * 4 + 3] = a;
  }
  // The first pass narrows the width and keeps the full height. Its results stay unrounded
  // doubles, so rounding happens once, at the very end.
  std::vector<double> rows(size_t{tw} * h * 4, 0);
  for (uint32_t x = 0; x < tw; ++x) {
    auto taps = referenceTaps(x, w, tw);
    for (uint32_t y = 0; y < h; ++y) {
      for (auto [j, wgt] : taps) {
        for (int c = 0; c < 4; ++c) rows[(size_t{y} * tw + x) * 4 + c] += wgt * pre[(size_t{y} * w + j) * 4 + c];
      }
    }
  }
  Image out;
  out.width = tw;
  out.height = th;
  out.pixels.resize(size_t{tw} * th * 4);
  for (uint32_t y = 0; y < th; ++y) {
    auto taps = referenceTaps(y, h, th);
    for (uint32_t x = 0; x < tw; ++x) {
      double acc[4] = {0, 0, 0, 0};
      for (auto [j, wgt] : taps) {
        for (int c = 0; c < 4; ++c) acc[c] += wgt * rows[(size_t(j) * tw + x) * 4 + c];
      }
      // The kernel has negative lobes, so sums can fall below 0 or rise above 255 beside a hard
      // edge. They are clamped before the cast, which would otherwise wrap.
      auto clamp = [](double v) { return static_cast<uint8_t>(std::lround(std::min(255.0, std::max(0.0, v)))); };
      uint8_t* o = &out.pixels[(size_t{y} * tw + x) * 4];
      o[3] = clamp(acc[3]);
      // Undoes the alpha weighting with the unrounded alpha: 40 at alpha 51 gives 200 again. Where
      // the rounded alpha is 0 the colour is set to 0, which also avoids dividing by zero or by a
      // tiny sum.
      for (int c = 0; c < 3; ++c) o[c] = o[3] ? clamp(acc[c] * 255 / acc[3]) : 0;
    }
  }
  return out;
}

struct Difference {
  // Averaged over channel bytes, not over pixels, so alpha counts as much as each colour.
  double mean = 0;
  int max = 0;
};

Difference compare(const Image& a, const Image& b) {
  Difference d;
  EXPECT_EQ(a.width, b.width);
  EXPECT_EQ(a.height, b.height);
  // The size expectations above do not stop the function, so this return keeps the loop inside
  // both buffers. It reports the largest possible difference, which also fails the caller's bound.
  if (a.pixels.size() != b.pixels.size()) return {255, 255};
  for (size_t i = 0; i < a.pixels.size(); ++i) {
    int diff = std::abs(int(a.pixels[i]) - int(b.pixels[i]));
    d.mean += diff;
    d.max = std::max(d.max, diff);
  }
  d.mean /= double(a.pixels.size());
  return d;
}

Rgba pixelAt(const Image& im, uint32_t x, uint32_t y) {
  // The coordinates are not checked, so callers confirm the picture's size before they ask for a
  // pixel.
  const uint8_t* p = &im.pixels[(size_t{y} * im.width + x) * 4];
  return {p[0], p[1], p[2], p[3]};
}

void expectNear(Rgba got, Rgba want, int tolerance, const std::string& where) {
  // Each channel is checked by itself, so a failure names the channel that is off as well as the
  // place.
  EXPECT_NEAR(got.r, want.r, tolerance) << where;
  EXPECT_NEAR(got.g, want.g, tolerance) << where;
  EXPECT_NEAR(got.b, want.b, tolerance) << where;
  EXPECT_NEAR(got.a, want.a, tolerance) << where;
}

// A photo-like test picture: gradients, a few edges and some texture.
Rgba photo(uint32_t x, uint32_t y) {
  // Red climbs by 255 over 700 columns and is raised by 40 in every second band of 40 rows: x =
  // 350, y = 40 gives 127 + 40 = 167. The remainder wraps large sums, which adds hard edges in
  // wide pictures.
  uint32_t r = (x * 255 / 700 + (y / 40 % 2) * 40) % 256;
  uint32_t g = (y * 255 / 500 + ((x * 7 + y * 13) % 17) * 3) % 256;
  // Squares of 50 pixels alternate between 220 and 30, giving sharp edges in both directions.
  uint32_t b = ((x / 50 + y / 50) % 2) ? 220 : 30;
  return {uint8_t(r), uint8_t(g), uint8_t(b), 255};
}

// ---- sizes ----

TEST(ThumbnailSizeTest, FitsTheBoxWithTruncatingArithmetic) {
  struct Case {
    uint32_t w, h;
    // A picture that fits in 120 by 120 keeps its size. Otherwise the longer side becomes 120 and
    // the other is scaled with truncation: 121 by 60 gives 60 * 120 / 121 = 59. A side that would
    // truncate to 0, as for 1000 by 1, becomes 1.
    ThumbnailDims want;
  } cases[] = {
      {120, 120, {120, 120}}, {16, 16, {16, 16}},     {121, 60, {120, 59}},  {60, 121, {59, 120}},
      {400, 300, {120, 90}},  {300, 400, {90, 120}},  {121, 121, {120, 120}}, {1000, 1, {120, 1}},
      {1, 1000, {1, 120}},    {120, 121, {119, 120}}, {6000, 4000, {120, 80}}, {5120, 5120, {120, 120}},
      {1, 1, {1, 1}},         {4294967295u, 1, {120, 1}}, {240, 4294967295u, {1, 120}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(ThumbnailSize(c.w, c.h), c.want) << c.w << "x" << c.h;
  }
}

TEST(ThumbnailTest, ErrNoThumbnailHasItsText) {
  EXPECT_EQ(ErrNoThumbnail.Message(), "image should not produce thumbnail");
}

// ---- headers, signatures, the pixel limit ----

std::string pngHeader(uint32_t w, uint32_t h) {
  // The length argument is needed because the string holds zero bytes. The 16 bytes are the
  // signature, the IHDR length of 13 and the chunk type.
  std::string s("\x89PNG\r\n\x1a\n\0\0\0\x0dIHDR", 16);
  for (uint32_t v : {w, h}) {
    // PNG stores the sides with the most significant byte first.
    for (int shift = 24; shift >= 0; shift -= 8) s += char((v >> shift) & 0xff);
  }
  s += std::string("\x08\x02\0\0\0", 5);
  s += std::string("\0\0\0\0", 4);  // CRC left wrong: the limit must answer before it is looked at
  // Filler, so that the file does not end right behind its header.
  s += std::string(64, '\0');
  return s;
}

std::string gifHeader(uint32_t w, uint32_t h) {
  std::string s = "GIF89a";
  // GIF stores each side in two bytes, low byte first: 640 becomes 80 02. Sides above 65535 do not
  // fit and would lose their upper bits.
  s += char(w & 0xff), s += char(w >> 8), s += char(h & 0xff), s += char(h >> 8);
  // With these three bytes the header is 13 bytes long and announces no global colour table. The
  // test for a GIF without frames relies on that length.
  s += std::string("\0\0\0", 3);
  s += std::string(64, '\0');
  return s;
}

std::string jpegHeader(uint32_t w, uint32_t h) {
  std::string s("\xff\xd8\xff\xe0\0\x10JFIF\0\x01\x01\0\0\x01\0\x01\0\0", 20);
  s += std::string("\xff\xc0\0\x11\x08", 5);
  // A JPEG frame header gives the height before the width, both with the high byte first.
  s += char(h >> 8), s += char(h & 0xff), s += char(w >> 8), s += char(w & 0xff);
  s += std::string("\x03\x01\x22\0\x02\x11\x01\x03\x11\x01", 10);
  s += std::string(64, '\0');
  return s;
}

TEST(ThumbnailTest, HeadersOverThePixelLimitAreNeverDecoded) {
  TempDir dir;
  struct Case {
    // The first case exceeds the limit of 5120 * 5120 = 26,214,400 pixels by one column, and
    // 26214401 by 1 exceeds it by a single pixel. The larger sizes catch a product computed in too
    // few bits, which could wrap to a small number and pass.
    std::string name, bytes;
  } cases[] = {
      {"png 5121x5120", pngHeader(5121, 5120)},
      {"png 65536x65536 (wraps to 0 in 32 bits)", pngHeader(65536, 65536)},
      {"png 65537x65536 (wraps to 65536)", pngHeader(65537, 65536)},
      {"png 2^31-1 squared", pngHeader(0x7fffffff, 0x7fffffff)},
      {"png 26214401x1", pngHeader(26214401, 1)},
      {"gif 5121x5120", gifHeader(5121, 5120)},
      {"gif 65535x65535", gifHeader(65535, 65535)},
      {"jpeg 5120x5121", jpegHeader(5120, 5121)},
      {"jpeg 65535x65535", jpegHeader(65535, 65535)},
  };
  for (const Case& c : cases) {
    // The file name has no extension, so the format has to be found from the contents.
    auto [image, err] = MakeThumbnail(dir.Write("big", c.bytes));
    EXPECT_TRUE(err.Is(ErrNoThumbnail)) << c.name << ": " << err.Message();
  }
}

TEST(ThumbnailTest, ExactlyThePixelLimitIsThumbnailed) {
  TempDir dir;
  fixtures::JpegSpec s;
  // 5120 * 5120 is 26,214,400 pixels. Together with the refused 26214401 by 1 case above, this
  // fixes the limit to the exact pixel.
  s.width = s.height = 5120;
  s.input = JCS_GRAYSCALE;
  s.quality = 50;
  // A flat grey has the same value at any scale, so the result can be checked without a reference
  // picture.
  s.sample = [](uint32_t, uint32_t, uint8_t* out) { out[0] = 128; };
  auto [image, err] = MakeThumbnail(dir.Write("limit.jpg", fixtures::EncodeJpeg(s)));
  ASSERT_TRUE(err.Ok()) << err.Message();
  EXPECT_EQ(image.width, 120u);
  EXPECT_EQ(image.height, 120u);
  expectNear(pixelAt(image, 60, 60), {128, 128, 128, 255}, 1, "centre");
}

// ---- bounded work ----

#if defined(__linux__)
void put32(std::string& s, uint32_t v) {
  for (int shift = 24; shift >= 0; shift -= 8) s.push_back(char(v >> shift));
}

std::string pngChunk(const std::string& type, const std::string& data) {
  std::string c;
  put32(c, uint32_t(data.size()));
  c += type + data;
  // The checksum covers the type and data, so it starts 4 bytes in, behind the length field.
  put32(c, uint32_t(crc32(0, reinterpret_cast<const Bytef*>(c.data() + 4), uInt(c.size() - 4))));
  return c;
}

// A width × 1 16-bit RGBA PNG of one repeated pixel, deflated piece by piece so
// that its raw row (8 bytes a pixel) is never held here.
std::string wideRgba16Png(uint32_t width, const uint8_t (&pixel)[8]) {
  z_stream z{};
  if (deflateInit(&z, Z_BEST_COMPRESSION) != Z_OK) throw std::runtime_error("deflateInit");
  std::vector<uint8_t> piece(1 << 20), out(1 << 20);
  // The piece size is a multiple of 8, so each piece ends on a pixel boundary and the same buffer
  // can be fed again and again without a seam.
  for (size_t i = 0; i < piece.size(); ++i) piece[i] = pixel[i % 8];
  std::string idat;
  uint64_t left = uint64_t{width} * 8;
  // Hands n bytes to deflate and collects the output. A completely filled output buffer may mean
  // that more is waiting, so the loop runs until some room is left over; by then the input is used
  // up and, with Z_FINISH, the stream is complete.
  auto pump = [&](const uint8_t* data, size_t n, int flush) {
    z.next_in = const_cast<Bytef*>(data);
    z.avail_in = uInt(n);
    do {
      z.next_out = out.data();
      z.avail_out = uInt(out.size());
      deflate(&z, flush);
      idat.append(reinterpret_cast<char*>(out.data()), out.size() - z.avail_out);
    } while (z.avail_out == 0);
  };
  // The picture is one row high, so a single filter byte, 0 for unfiltered, precedes all the
  // pixels.
  const uint8_t filter = 0;
  pump(&filter, 1, Z_NO_FLUSH);
  for (; left > 0; left -= std::min<uint64_t>(left, piece.size())) {
    size_t n = size_t(std::min<uint64_t>(left, piece.size()));
    // The last piece carries Z_FINISH, which writes the end of the stream. That piece exists only
    // if width is at least 1.
    pump(piece.data(), n, left == n ? Z_FINISH : Z_NO_FLUSH);
  }
  deflateEnd(&z);
  std::string ihdr;
  put32(ihdr, width);
  put32(ihdr, 1);
  ihdr += std::string("\x10\x06\x00\x00\x00", 5);
  // The signature contains no zero byte, so a plain string literal is enough here, unlike for the
  // IHDR fields above.
  return "\x89PNG\r\n\x1a\n" + pngChunk("IHDR", ihdr) + pngChunk("IDAT", idat) + pngChunk("IEND", "");
}

// This process's address space in bytes.
uint64_t addressSpace() {
  FILE* f = std::fopen("/proc/self/status", "r");
  char line[256];
  // Stays 0 when the file cannot be opened or has no VmSize line. The value is listed in
  // kilobytes, hence the factor of 1024 at the end.
  uint64_t kb = 0;
  while (f && std::fgets(line, sizeof line, f)) {
    if (std::sscanf(line, "VmSize: %" SCNu64, &kb) == 1) break;
  }
  if (f) std::fclose(f);
  return kb * 1024;
}

// Exits with 0 when the thumbnail of `path`, made with the address space
// limited to what it is now plus `headroom`, is 120 × 1 of (128, 64, 32, 255);
// 1 on an error, 2 on another picture.
[[noreturn]] void thumbnailUnderLimit(const std::string& path, uint64_t headroom) {
  rlimit limit{};
  // The current size is measured first because the limit counts the whole address space, including
  // what the test program has already mapped. Lowering the hard limit as well cannot be undone by
  // an ordinary process, so this function belongs in a child that exits.
  limit.rlim_cur = limit.rlim_max = addressSpace() + headroom;
  setrlimit(RLIMIT_AS, &limit);
  auto [image, err] = MakeThumbnail(path);
  if (!err.Ok()) {
    std::fprintf(stderr, "error: %s\n", err.Message().c_str());
    std::exit(1);
  }
  // The size is tested before pixelAt is called, since that function would read outside a smaller
  // picture.
  Rgba p = image.width == 120 && image.height == 1 ? pixelAt(image, 60, 0) : Rgba{};
  std::exit(p.r == 128 && p.g == 64 && p.b == 32 && p.a == 255 ? 0 : 2);
}

TEST(ThumbnailTest, WidePngStaysWithinAMemoryLimit) {
  // 26,214,400 × 1 pixels of 16-bit RGBA: 200 MiB of raw row from a file of
  // about 200 KiB. The decode runs in a child whose address space may grow by
  // 160 MiB (its own threads' stacks and heaps included): less than the row
  // itself, let alone wider forms of it (floats, 8-bit copies, libpng's row pair).
  TempDir dir;
  // Samples are stored high byte first, so 0x8000, 0x4000, 0x2000 and 0xffff should reduce to 128,
  // 64, 32 and 255, the values the child process checks.
  const uint8_t pixel[8] = {0x80, 0x00, 0x40, 0x00, 0x20, 0x00, 0xff, 0xff};
  std::string png = wideRgba16Png(26214400, pixel);
  // Confirms that the repeated pixel compressed well. The file itself then takes up hardly any of
  // the headroom, and the limit measures the decoding.
  EXPECT_LT(png.size(), 1u << 20);
  const std::string path = dir.Write("wide.png", png);
  // The statement runs in a child process, so neither the lowered limit nor the exit reaches the
  // other tests.
  EXPECT_EXIT(thumbnailUnderLimit(path, 160ull << 20), testing::ExitedWithCode(0), "");
}
#endif

// The bytes of a JPEG from the end of scan n − 1's data to the end of scan n's
// (the scan's tables, its header and its data); `end` gets where it ends.
std::string scanUnit(const std::string& jpeg, int n, size_t* end) {
  // While walking, at marks the end of the latest scan and from the end of the one before the
  // wanted scan. For n = 1, from stays 0, so the result would include everything from the start of
  // the file.
  size_t from = 0, at = 0;
  for (int i = 1; i <= n; ++i) {
    size_t sos = jpeg.find("\xff\xda", at);
    if (sos == std::string::npos) throw std::runtime_error("no such scan");
    // The two length bytes count themselves but not the marker. A header at offset 600 with length
    // 8 puts the scan data at 602 + 8 = 610.
    size_t data = sos + 2 + (uint8_t(jpeg[sos + 2]) << 8 | uint8_t(jpeg[sos + 3]));
    for (at = data; at + 1 < jpeg.size(); ++at) {
      uint8_t next = uint8_t(jpeg[at + 1]);
      // Inside scan data, 0xff followed by 0 is an escaped data byte, and 0xd0 to 0xd7 are restart
      // markers. Neither ends the scan; another marker code does.
      if (uint8_t(jpeg[at]) == 0xff && next != 0 && !(next >= 0xd0 && next <= 0xd7)) break;
    }
    if (i < n) from = at;
  }
  *end = at;
  return jpeg.substr(from, at - from);
}

TEST(ThumbnailTest, JpegScanFloodsAreRefused) {
  TempDir dir;
  auto scan = [](int ss, int se, int ah, int al) {
    jpeg_scan_info s{};
    s.comps_in_scan = 1;
    // Ss and Se bound the band of coefficients that the scan carries. Ah and Al are the bit
    // positions before and after it, so an Ah of 0 marks the first pass over a band.
    s.Ss = ss, s.Se = se, s.Ah = ah, s.Al = al;
    return s;
  };
  // A 100 × 100 grey picture is decoded at full scale, so every scan up to the
  // last is read. Each case sends one scan (the second) again and again.
  struct Case {
    std::string name;
    std::vector<jpeg_scan_info> scans;
    // Total number of times the second scan appears in the flooded file, counting the one already
    // there. The 300 copies exceed the limit of 256 scans named in the message; in the other case
    // two copies already contradict the order of refinement.
    int copies;
    std::string want;
  } cases[] = {
      {"a full-precision scan 300 times", {scan(0, 0, 0, 0), scan(1, 5, 0, 0), scan(6, 63, 0, 0)}, 300,
       "jpeg: too many scans (more than 256)"},
      {"a first scan twice", {scan(0, 0, 0, 0), scan(1, 5, 0, 1), scan(1, 5, 1, 0), scan(6, 63, 0, 0)}, 2,
       "jpeg: Inconsistent progression sequence for component 0 coefficient 1"},
  };
  for (const Case& c : cases) {
    fixtures::JpegSpec s;
    s.width = s.height = 100;
    s.input = JCS_GRAYSCALE;
    s.scans = c.scans;
    s.sample = [](uint32_t x, uint32_t y, uint8_t* out) { out[0] = uint8_t(x + y); };
    std::string jpeg = fixtures::EncodeJpeg(s);
    // The untouched file has to succeed first. That shows the scan script itself is accepted, so
    // the later error can come only from the repetition.
    auto [image, err] = MakeThumbnail(dir.Write("ok.jpg", jpeg));
    ASSERT_TRUE(err.Ok()) << c.name << ": " << err.Message();
    size_t end = 0;
    std::string unit = scanUnit(jpeg, 2, &end);
    std::string flood = jpeg.substr(0, end);
    // Starts at 1 because the part up to end already holds one copy. The remaining scans follow
    // the flood, so the file is complete apart from the repetition.
    for (int i = 1; i < c.copies; ++i) flood += unit;
    flood += jpeg.substr(end);
    auto [none, floodErr] = MakeThumbnail(dir.Write("flood.jpg", flood));
    EXPECT_EQ(floodErr.Message(), c.want) << c.name;
    // A refused file must not hand back a partly filled picture.
    EXPECT_TRUE(none.pixels.empty()) << c.name;
  }
}

TEST(ThumbnailTest, ReadDecodeConfigReadsOnlyTheHeader) {
  TempDir dir;
  fixtures::PngSpec pal;
  pal.width = 7, pal.height = 3, pal.colorType = PNG_COLOR_TYPE_PALETTE, pal.depth = 4;
  pal.palette = {{1, 2, 3}};
  // The palette has one entry, so index 0 is the only valid sample.
  pal.sample = [](uint32_t, uint32_t) { return std::vector<uint32_t>{0}; };
  fixtures::JpegSpec cmyk;
  cmyk.width = 9, cmyk.height = 5, cmyk.input = JCS_CMYK;
  cmyk.sample = [](uint32_t, uint32_t, uint8_t* out) { std::memset(out, 0, 4); };
  struct Case {
    std::string name, bytes, decoder, model;
    // The case of 2147483647 by 3 is far over the pixel limit and has a wrong header checksum, yet
    // its configuration is expected. The limit applies to making thumbnails, not to reading a
    // header.
    uint64_t w, h;
  } cases[] = {
      {"png", fixtures::EncodePngRgba(30, 20, photo), "png", "rgba", 30, 20},
      {"paletted png", fixtures::EncodePng(pal), "png", "paletted", 7, 3},
      {"huge png header", pngHeader(0x7fffffff, 3), "png", "rgb", 0x7fffffff, 3},
      {"jpeg", fixtures::EncodeJpegRgb(31, 17, photo), "jpeg", "ycbcr", 31, 17},
      {"cmyk jpeg", fixtures::EncodeJpeg(cmyk), "jpeg", "cmyk", 9, 5},
      {"gif", gifHeader(640, 480), "gif", "paletted", 640, 480},
  };
  for (const Case& c : cases) {
    DecodeConfigResult r = readDecodeConfig(dir.Write("f", c.bytes));
    ASSERT_TRUE(r.err.Ok()) << c.name << ": " << r.err.Message();
    EXPECT_EQ(r.decoder, c.decoder) << c.name;
    EXPECT_EQ(r.config.colorModel, c.model) << c.name;
    EXPECT_EQ(r.config.width, c.w) << c.name;
    EXPECT_EQ(r.config.height, c.h) << c.name;
  }
}

TEST(ThumbnailTest, OtherContentIsAnUnknownFormatWhateverItsName) {
  TempDir dir;
  // The explicit length of 30 keeps the embedded zero bytes, which would end an ordinary string
  // early.
  std::string bmp("BM\x36\0\0\0\0\0\0\0\x36\0\0\0\x28\0\0\0\x01\0\0\0\x01\0\0\0\x01\0\x18\0", 30);
  bmp += std::string(28, '\0');
  struct Case {
    // Names and contents disagree on purpose. A familiar extension must not select a decoder, and
    // a signature that is cut short or lacks its version must not count as a match.
    std::string name, bytes;
  } cases[] = {
      {"bmp.png", bmp}, {"text.jpg", "hello, world"}, {"empty.gif", ""},
      {"short-png.png", "\x89PNG"}, {"gif-without-version.gif", "GIF8zzzzzzzz"},
  };
  for (const Case& c : cases) {
    std::string path = dir.Write(c.name, c.bytes);
    // Both entry points have to report the same error, and no decoder name may be filled in when
    // nothing matched.
    DecodeConfigResult r = readDecodeConfig(path);
    EXPECT_EQ(r.err.Message(), "image: unknown format") << c.name;
    EXPECT_EQ(r.decoder, "") << c.name;
    auto [image, err] = MakeThumbnail(path);
    EXPECT_EQ(err.Message(), "image: unknown format") << c.name;
    EXPECT_TRUE(image.pixels.empty()) << c.name;
  }
}

TEST(ThumbnailTest, MissingFileGivesTheOpenError) {
  TempDir dir;
  auto [image, err] = MakeThumbnail(dir / "absent.png");
  // Searching backwards from position 0 tests whether the message starts with this text. The
  // reason behind the colon comes from the system, so it is not compared.
  EXPECT_EQ(err.Message().rfind("open " + (dir / "absent.png") + ": ", 0), 0u) << err.Message();
  EXPECT_EQ(readDecodeConfig(dir / "absent.png").err.Message(), err.Message());
}

// ---- damaged data ----

std::string cutAt(const std::string& s, double fraction) { return s.substr(0, size_t(s.size() * fraction)); }

std::string withByteFlipped(std::string s, size_t at) {
  // XOR with a nonzero value always changes the byte, so the damage is certain whatever was there
  // before. The offset must lie inside the string.
  s[at] = char(s[at] ^ 0x5a);
  return s;
}

TEST(ThumbnailTest, DamagedOrTruncatedFilesAreErrors) {
  TempDir dir;
  std::string png = fixtures::EncodePngRgba(300, 200, photo);
  // Large enough that decoding and reducing run on two threads.
  std::string large = fixtures::EncodePngRgba(500, 400, photo, false);
  // The samples are plain RGB without alpha. A cut here ends the file somewhere within the
  // interlaced passes instead of at a simple row position.
  std::string interlaced = [] {
    fixtures::PngSpec s;
    s.width = 300, s.height = 200, s.interlace = true;
    s.sample = [](uint32_t x, uint32_t y) { Rgba c = photo(x, y); return std::vector<uint32_t>{c.r, c.g, c.b}; };
    return fixtures::EncodePng(s);
  }();
  std::string jpeg = fixtures::EncodeJpegRgb(800, 600, photo);
  std::string progressive = fixtures::EncodeJpegRgb(800, 600, photo, true);
  std::string gif = fixtures::EncodeGif(300, 200, {{0, 0, 0}, {255, 0, 0}},
                                        {{0, 0, 300, 200, false, -1, [](uint32_t x, uint32_t y) {
                                            // Sets about one pixel in five, which gives the
                                            // compressed data enough variety that a cut at half
                                            // its length falls among the pixels.
                                            return uint8_t((x * 7 + y * 3) % 5 == 0);
                                          }}});
  struct Case {
    // Just the start of the message is checked, which names the decoder that failed; the rest may
    // depend on the kind of damage. In the damaged IHDR case, offset 30 lies in the chunk's
    // checksum, which occupies bytes 29 to 32.
    std::string name, bytes, prefix;
  } cases[] = {
      {"png cut in the data", cutAt(png, 0.5), "png: "},
      {"png cut after the header", png.substr(0, 60), "png: "},
      {"png with a damaged IDAT", withByteFlipped(png, png.size() / 2), "png: "},
      {"png with a damaged IHDR", withByteFlipped(png, 30), "png: "},
      {"large png cut in the data", cutAt(large, 0.6), "png: "},
      {"large png with a damaged IDAT", withByteFlipped(large, large.size() / 3), "png: "},
      {"interlaced png cut", cutAt(interlaced, 0.7), "png: "},
      {"jpeg cut in the data", cutAt(jpeg, 0.5), "jpeg: "},
      {"jpeg cut in the header", jpeg.substr(0, 100), "jpeg: "},
      {"jpeg with only its signature", "\xff\xd8\xff", "jpeg: "},
      {"progressive jpeg cut in its first scan", cutAt(progressive, 0.05), "jpeg: "},
      {"gif cut in the data", cutAt(gif, 0.5), "gif: "},
      {"gif cut in the header", gif.substr(0, 8), "gif: "},
      {"gif with no frame", gifHeader(10, 10).substr(0, 13) + ";", "gif: "},
      {"gif with an empty screen", fixtures::EncodeGif(0, 0, {{0, 0, 0}}, {}), "gif: "},
  };
  for (const Case& c : cases) {
    auto [image, err] = MakeThumbnail(dir.Write("bad", c.bytes));
    EXPECT_FALSE(err.Ok()) << c.name;
    EXPECT_EQ(err.Message().rfind(c.prefix, 0), 0u) << c.name << ": " << err.Message();
    // Rows decoded before the damage was met must not come back as a partial picture.
    EXPECT_TRUE(image.pixels.empty()) << c.name;
  }
}

// ---- PNG colour types ----

TEST(ThumbnailTest, EveryPngColourTypeAndDepth) {
  TempDir dir;
  using V = std::vector<uint32_t>;
  struct Case {
    std::string name;
    int colorType, depth;
    V left, right;  // samples of the two halves
    // Expected values after conversion to 8 bits. Low depths are stretched to the full range, so
    // grey 5 of 15 gives 5 * 17 = 85, and 16-bit samples are reduced, so 0x6400 gives 100. Fully
    // transparent pixels are expected with all channels 0, whatever colour was stored.
    Rgba wantLeft, wantRight;
    std::vector<png_color> palette = {};
    std::vector<uint8_t> paletteAlpha = {};
    // The one colour to be treated as transparent. A pixel that matches it becomes 0, 0, 0, 0,
    // while the other half stays opaque.
    std::vector<uint16_t> trns = {};
  } cases[] = {
      {"gray 1", PNG_COLOR_TYPE_GRAY, 1, {0}, {1}, {0, 0, 0, 255}, {255, 255, 255, 255}},
      {"gray 2", PNG_COLOR_TYPE_GRAY, 2, {1}, {3}, {85, 85, 85, 255}, {255, 255, 255, 255}},
      {"gray 4", PNG_COLOR_TYPE_GRAY, 4, {5}, {15}, {85, 85, 85, 255}, {255, 255, 255, 255}},
      {"gray 8", PNG_COLOR_TYPE_GRAY, 8, {10}, {200}, {10, 10, 10, 255}, {200, 200, 200, 255}},
      {"gray 16", PNG_COLOR_TYPE_GRAY, 16, {0x0a00}, {0xffff}, {10, 10, 10, 255}, {255, 255, 255, 255}},
      {"gray 8 with tRNS", PNG_COLOR_TYPE_GRAY, 8, {10}, {200}, {0, 0, 0, 0}, {200, 200, 200, 255}, {}, {}, {10}},
      {"gray+alpha 8", PNG_COLOR_TYPE_GRAY_ALPHA, 8, {50, 255}, {90, 128}, {50, 50, 50, 255}, {90, 90, 90, 128}},
      {"gray+alpha 16", PNG_COLOR_TYPE_GRAY_ALPHA, 16, {0x3200, 0xffff}, {0x5a00, 0}, {50, 50, 50, 255}, {0, 0, 0, 0}},
      {"rgb 8", PNG_COLOR_TYPE_RGB, 8, {255, 0, 0}, {0, 0, 255}, {255, 0, 0, 255}, {0, 0, 255, 255}},
      {"rgb 16", PNG_COLOR_TYPE_RGB, 16, {0xffff, 0x8000, 0}, {0, 0, 0x4000}, {255, 128, 0, 255}, {0, 0, 64, 255}},
      {"rgb 8 with tRNS", PNG_COLOR_TYPE_RGB, 8, {1, 2, 3}, {4, 5, 6}, {1, 2, 3, 255}, {0, 0, 0, 0}, {}, {}, {4, 5, 6}},
      {"rgba 8", PNG_COLOR_TYPE_RGBA, 8, {255, 0, 0, 255}, {0, 255, 0, 100}, {255, 0, 0, 255}, {0, 255, 0, 100}},
      {"rgba 16", PNG_COLOR_TYPE_RGBA, 16, {0xffff, 0, 0, 0xffff}, {0, 0xffff, 0, 0x6400}, {255, 0, 0, 255}, {0, 255, 0, 100}},
      {"palette 1", PNG_COLOR_TYPE_PALETTE, 1, {0}, {1}, {10, 20, 30, 255}, {200, 100, 50, 255}, {{10, 20, 30}, {200, 100, 50}}},
      {"palette 2 with tRNS", PNG_COLOR_TYPE_PALETTE, 2, {0}, {3}, {0, 0, 0, 0}, {7, 8, 9, 255},
       {{10, 20, 30}, {0, 0, 0}, {0, 0, 0}, {7, 8, 9}}, {0}},
      {"palette 4", PNG_COLOR_TYPE_PALETTE, 4, {2}, {1}, {0, 0, 255, 255}, {0, 255, 0, 255}, {{255, 0, 0}, {0, 255, 0}, {0, 0, 255}}},
      {"palette 8 with partial alpha", PNG_COLOR_TYPE_PALETTE, 8, {0}, {1}, {255, 0, 0, 64}, {0, 255, 0, 255},
       {{255, 0, 0}, {0, 255, 0}}, {64, 255}},
  };
  for (const Case& c : cases) {
    // Row order in the file must make no difference, so both forms share the same expectations.
    for (bool interlace : {false, true}) {
      fixtures::PngSpec s;
      s.width = 200, s.height = 100, s.colorType = c.colorType, s.depth = c.depth, s.interlace = interlace;
      s.palette = c.palette, s.paletteAlpha = c.paletteAlpha, s.trnsColor = c.trns;
      s.sample = [&](uint32_t x, uint32_t) { return x < 100 ? c.left : c.right; };
      std::string name = c.name + (interlace ? " interlaced" : "");
      auto [image, err] = MakeThumbnail(dir.Write("c.png", fixtures::EncodePng(s)));
      ASSERT_TRUE(err.Ok()) << name << ": " << err.Message();
      ASSERT_EQ(image.width, 120u) << name;
      ASSERT_EQ(image.height, 60u) << name;
      // The picture shrinks from 200 to 120 columns, which puts the border between the halves at
      // column 60. Columns 20 and 100 are well beyond the filter's reach from it, so each shows
      // one pure colour.
      expectNear(pixelAt(image, 20, 30), c.wantLeft, 1, name + " left");
      expectNear(pixelAt(image, 100, 30), c.wantRight, 1, name + " right");
    }
  }
}

TEST(ThumbnailTest, SmallPicturesComeBackUnchanged) {
  TempDir dir;
  // With coordinates below 120 the doubled values do not wrap, and alpha stays at 136 or more. No
  // pixel is fully transparent, so each one's colour must survive.
  auto color = [](uint32_t x, uint32_t y) { return Rgba{uint8_t(x * 2), uint8_t(y * 2), uint8_t(x ^ y), uint8_t(255 - x)}; };
  struct Case {
    uint32_t w, h;
  } cases[] = {{120, 120}, {16, 16}, {1, 1}, {120, 3}};
  for (const Case& c : cases) {
    auto [image, err] = MakeThumbnail(dir.Write("s.png", fixtures::EncodePngRgba(c.w, c.h, color)));
    ASSERT_TRUE(err.Ok()) << err.Message();
    ASSERT_EQ(image.width, c.w);
    ASSERT_EQ(image.height, c.h);
    for (uint32_t y = 0; y < c.h; ++y) {
      for (uint32_t x = 0; x < c.w; ++x) {
        Rgba want = color(x, y), got = pixelAt(image, x, y);
        // Compared exactly, without a tolerance, because a picture that already fits is not
        // resampled. Even a rounding error from alpha weighting would show.
        ASSERT_TRUE(want.r == got.r && want.g == got.g && want.b == got.b && want.a == got.a) << x << "," << y;
      }
    }
  }
}

TEST(ThumbnailTest, TransparentPixelsLendNoColour) {
  TempDir dir;
  // Invisible red beside opaque blue: no red may show up near the border.
  auto color = [](uint32_t x, uint32_t) { return x < 150 ? Rgba{255, 0, 0, 0} : Rgba{0, 0, 255, 255}; };
  // The result is 120 by 60 with the border at column 60. Filtering unweighted colours would mix
  // red into the columns beside it.
  auto [image, err] = MakeThumbnail(dir.Write("t.png", fixtures::EncodePngRgba(300, 150, color)));
  ASSERT_TRUE(err.Ok()) << err.Message();
  for (uint32_t x = 0; x < image.width; ++x) {
    Rgba p = pixelAt(image, x, 30);
    // A fully transparent pixel shows no colour, so there is nothing to check in it.
    if (p.a == 0) continue;
    EXPECT_LE(p.r, 1) << x;
    EXPECT_GE(p.b, 254) << x;
  }
  // Points far from the border confirm that both halves are present; otherwise the loop could pass
  // on a wholly transparent picture.
  EXPECT_EQ(pixelAt(image, 10, 30).a, 0);
  EXPECT_EQ(pixelAt(image, 110, 30).a, 255);
}

// ---- against the reference ----

TEST(ThumbnailTest, StreamedReductionMatchesTheReference) {
  TempDir dir;
  auto color = [](uint32_t x, uint32_t y) {
    Rgba c = photo(x, y);
    // A third of the tiles are fully transparent, and the rest have alpha from 156 to 255. Colour
    // weighting is thus exercised at many hard alpha edges as well as on gradual ones.
    c.a = uint8_t((x / 30 + y / 20) % 3 == 0 ? 0 : 255 - (x % 100));
    return c;
  };
  // Opaque pictures are reduced from RGB rows, the others from RGBA rows; the
  // larger ones are decoded and reduced on two threads, and a row of 70,000
  // pixels reaches the reducer in several pieces. Each with the processor's
  // wide vectors (where it has them) and without.
  struct Case {
    uint32_t w, h;
    bool alpha = true;
  } cases[] = {{700, 500}, {121, 60}, {60, 121}, {1000, 3}, {333, 777},
               {700, 500, false}, {121, 60, false}, {200, 2000, false}, {3000, 40, false},
               {70000, 2, false}};
  for (const Case& c : cases) {
    std::string bytes = fixtures::EncodePngRgba(c.w, c.h, color, c.alpha);
    uint32_t w, h;
    int ct;
    // The reference starts from the decoded file, not from the colour function, so both reductions
    // see the same samples, including alpha removed by the encoder.
    std::vector<uint8_t> full = fixtures::DecodePngRgba(bytes, &w, &h, &ct);
    ThumbnailDims t = ThumbnailSize(w, h);
    const Image reference = referenceMitchell(full, w, h, t.width, t.height);
    for (bool wide : {true, false}) {
      AllowWideVectors(wide);
      auto [image, err] = MakeThumbnail(dir.Write("r.png", bytes));
      // Restored before the assertion, which returns from the test on failure and would otherwise
      // leave wide vectors switched off for later tests.
      AllowWideVectors(true);
      ASSERT_TRUE(err.Ok()) << err.Message();
      Difference d = compare(image, reference);
      // A difference of 1 leaves room for rounding between the two computations, whereas a wrong
      // weight or a lost row would exceed it.
      EXPECT_LE(d.max, 1) << c.w << "x" << c.h << (c.alpha ? " rgba" : " rgb") << (wide ? " wide" : "");
    }
  }
}

TEST(ThumbnailTest, JpegThumbnailsLookLikeAFullDecodeReduction) {
  TempDir dir;
  struct Case {
    std::string name;
    uint32_t w, h;
    bool progressive;
    // The scaled cases start from fewer samples than the reference: 1000 columns at 2/8 become 250
    // and 1920 at 1/8 become 240, both enough for twice the target of 120. Without scaling the two
    // inputs agree, so the bounds are almost zero.
    double meanBound;
    int maxBound;
  } cases[] = {
      // The picture's hard edges cost a few large differences; the mean is what
      // shows a wrong filter, a shifted grid or lost chroma. The fine texture,
      // kept differently by a DCT-scaled decode, costs a little more at a
      // scale just above twice the target.
      {"baseline, scaled 2/8", 1000, 750, false, 2.5, 48},
      {"baseline, scaled 1/8", 1920, 1440, false, 1.5, 40},
      {"progressive, scaled 1/8", 1920, 1440, true, 1.5, 40},
      {"progressive, scaled 2/8", 1000, 750, true, 2.5, 48},
      {"baseline, no scaling", 200, 150, false, 0.01, 1},
  };
  for (const Case& c : cases) {
    std::string bytes = fixtures::EncodeJpegRgb(c.w, c.h, photo, c.progressive);
    auto [image, err] = MakeThumbnail(dir.Write("p.jpg", bytes));
    ASSERT_TRUE(err.Ok()) << c.name << ": " << err.Message();
    uint32_t w, h;
    // Decoded at full size, so the comparison includes what the scaled decode loses and not just
    // the reduction after it.
    std::vector<uint8_t> full = fixtures::DecodeJpegRgba(bytes, &w, &h);
    ThumbnailDims t = ThumbnailSize(w, h);
    Difference d = compare(image, referenceMitchell(full, w, h, t.width, t.height));
    EXPECT_LE(d.mean, c.meanBound) << c.name;
    EXPECT_LE(d.max, c.maxBound) << c.name;
  }
}

// ---- JPEG specifics ----

TEST(ThumbnailTest, JpegScaleLeavesTwiceTheTarget) {
  struct Case {
    // want is the numerator over 8. For 800 by 600, 2/8 leaves 200 columns, fewer than twice 120,
    // while 3/8 leaves 300, so 3 is expected. At 241 columns nothing below 8/8 reaches 240. In the
    // 1000 by 1 case the width decides, since a height of 1 cannot reach twice the target.
    uint32_t w, h, tw, th, want;
  } cases[] = {
      {6000, 4000, 120, 80, 1}, {1600, 1200, 120, 90, 2}, {800, 600, 120, 90, 3},
      {400, 300, 120, 90, 5},   {241, 100, 120, 49, 8},  {1000, 1, 120, 1, 2}, {1920, 1080, 120, 67, 1},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(JpegScaleNumerator(c.w, c.h, c.tw, c.th), c.want) << c.w << "x" << c.h;
  }
}

// Offset of the n-th start-of-scan marker (n from 1), or npos.
size_t scanStart(const std::string& jpeg, int n) {
  size_t at = 0;
  for (int i = 0; i < n; ++i) {
    // Each later search starts two bytes on, past the marker just found, or it would find the same
    // one again.
    at = jpeg.find("\xff\xda", i ? at + 2 : 0);
    if (at == std::string::npos) return at;
  }
  return at;
}

TEST(ThumbnailTest, ProgressiveJpegIsReadOnlyAsFarAsTheTargetNeeds) {
  TempDir dir;
  // libjpeg's usual script: DC, Y AC 1-5, Cr AC, Cb AC, then six scans a 1/8
  // decode never looks at.
  std::string bytes = fixtures::EncodeJpegRgb(1920, 1440, photo, true);
  size_t fifth = scanStart(bytes, 5);
  ASSERT_NE(fifth, std::string::npos);
  // Makes sure the cut removes more than half of the file, so success on the short file means that
  // much really was not needed.
  ASSERT_LT(fifth, bytes.size() / 2);
  auto [whole, err1] = MakeThumbnail(dir.Write("whole.jpg", bytes));
  ASSERT_TRUE(err1.Ok()) << err1.Message();
  auto [cut, err2] = MakeThumbnail(dir.Write("cut.jpg", bytes.substr(0, fifth)));
  ASSERT_TRUE(err2.Ok()) << err2.Message();
  // The pictures must be identical, not merely close: reading the later scans may not influence a
  // decode at this scale.
  EXPECT_EQ(compare(whole, cut).max, 0);
  // Cut before the chroma scans or inside the first scan, needed data is missing.
  for (size_t end : {scanStart(bytes, 4), scanStart(bytes, 2) / 2}) {
    auto [none, err3] = MakeThumbnail(dir.Write("short.jpg", bytes.substr(0, end)));
    // Missing data that the target does need has to be an error, not a picture with grey or
    // blurred areas.
    EXPECT_EQ(err3.Message(), "jpeg: unexpected EOF") << end;
  }
}

TEST(ThumbnailTest, CmykJpegs) {
  TempDir dir;
  struct Case {
    std::string name;
    J_COLOR_SPACE stored;
  } cases[] = {{"cmyk", JCS_CMYK}, {"ycck", JCS_YCCK}};
  for (const Case& c : cases) {
    fixtures::JpegSpec s;
    s.width = 400, s.height = 200, s.input = JCS_CMYK, s.stored = c.stored, s.quality = 95;
    // Adobe-style inverted samples (255 = no ink): left pure red, right pure blue.
    s.sample = [](uint32_t x, uint32_t, uint8_t* out) {
      // The order is cyan, magenta, yellow, black. Red has full magenta and yellow ink, hence the
      // two zeros; blue has full cyan and magenta. If the inversion were missed, other colours
      // would appear.
      const uint8_t red[4] = {255, 0, 0, 255}, blue[4] = {0, 0, 255, 255};
      std::memcpy(out, x < 200 ? red : blue, 4);
    };
    auto [image, err] = MakeThumbnail(dir.Write("cmyk.jpg", fixtures::EncodeJpeg(s)));
    ASSERT_TRUE(err.Ok()) << c.name << ": " << err.Message();
    ASSERT_EQ(image.width, 120u);
    ASSERT_EQ(image.height, 60u);
    // The tolerance of 4 allows for JPEG loss and colour conversion, and the sampled columns lie
    // well away from the border at column 60.
    expectNear(pixelAt(image, 20, 30), {255, 0, 0, 255}, 4, c.name + " left");
    expectNear(pixelAt(image, 100, 30), {0, 0, 255, 255}, 4, c.name + " right");
  }
}

TEST(ThumbnailTest, GrayJpeg) {
  TempDir dir;
  fixtures::JpegSpec s;
  s.width = 300, s.height = 100, s.input = JCS_GRAYSCALE;
  s.sample = [](uint32_t x, uint32_t, uint8_t* out) { out[0] = x < 150 ? 40 : 220; };
  auto [image, err] = MakeThumbnail(dir.Write("g.jpg", fixtures::EncodeJpeg(s)));
  ASSERT_TRUE(err.Ok()) << err.Message();
  // The 300 by 100 picture becomes 120 by 40 with its border at column 60, so both points lie deep
  // inside a flat half.
  expectNear(pixelAt(image, 10, 20), {40, 40, 40, 255}, 2, "left");
  expectNear(pixelAt(image, 110, 20), {220, 220, 220, 255}, 2, "right");
}

TEST(ThumbnailTest, ExifOrientationTurnsThePicture) {
  TempDir dir;
  // Stored 300 × 200: red top-left quarter, blue elsewhere.
  auto color = [](uint32_t x, uint32_t y) { return x < 150 && y < 100 ? Rgba{255, 0, 0, 255} : Rgba{0, 0, 255, 255}; };
  struct Case {
    int orientation;
    // Orientations 5 to 8 exchange the sides, so 120 by 80 becomes 80 by 120. Size and place of
    // the red quarter together differ for each of the eight values.
    uint32_t w, h;
    bool redLeft, redTop;  // where the red quarter is shown
  } cases[] = {
      {1, 120, 80, true, true},  {2, 120, 80, false, true}, {3, 120, 80, false, false}, {4, 120, 80, true, false},
      {5, 80, 120, true, true},  {6, 80, 120, false, true}, {7, 80, 120, false, false}, {8, 80, 120, true, false},
  };
  for (const Case& c : cases) {
    fixtures::JpegSpec s;
    s.width = 300, s.height = 200, s.orientation = c.orientation, s.quality = 95;
    s.sample = [&](uint32_t x, uint32_t y, uint8_t* out) { Rgba p = color(x, y); out[0] = p.r, out[1] = p.g, out[2] = p.b; };
    auto [image, err] = MakeThumbnail(dir.Write("o.jpg", fixtures::EncodeJpeg(s)));
    ASSERT_TRUE(err.Ok()) << err.Message();
    ASSERT_EQ(image.width, c.w) << c.orientation;
    ASSERT_EQ(image.height, c.h) << c.orientation;
    // Picks the middle of the quarter where red should be. For orientation 3 that is column 90,
    // row 60.
    uint32_t x = c.redLeft ? c.w / 4 : c.w * 3 / 4, y = c.redTop ? c.h / 4 : c.h * 3 / 4;
    EXPECT_GT(pixelAt(image, x, y).r, 200) << "orientation " << c.orientation;
    // The opposite quarter must be blue; for orientation 3 this looks at column 29, row 19.
    // Without it a picture with too much red would pass.
    EXPECT_GT(pixelAt(image, c.w - 1 - x, c.h - 1 - y).b, 200) << "orientation " << c.orientation;
  }
}

TEST(ThumbnailTest, ExifParsingIsSafeOnAnyBytes) {
  EXPECT_EQ(ExifOrientation(fixtures::ExifApp1(6, true)), 6);
  EXPECT_EQ(ExifOrientation(fixtures::ExifApp1(8, false)), 8);
  // Valid orientations are 1 to 8. A value outside that range is treated as 1, which leaves the
  // picture unturned.
  EXPECT_EQ(ExifOrientation(fixtures::ExifApp1(9)), 1);
  std::string e = fixtures::ExifApp1(6);
  // Cut anywhere before the orientation entry is whole, nothing is found.
  const size_t entryEnd = e.size() - 4;
  for (size_t n = 0; n < entryEnd; ++n) EXPECT_EQ(ExifOrientation(e.substr(0, n)), 1) << n;
  // The last four bytes are not needed to find the orientation, so this is the shortest prefix
  // that must succeed, directly after the longest one that must not.
  EXPECT_EQ(ExifOrientation(e.substr(0, entryEnd)), 6);
  EXPECT_EQ(ExifOrientation("Exif"), 1);
}

// ---- GIF ----

TEST(ThumbnailTest, AnimatedGifGivesItsFirstFrame) {
  TempDir dir;
  std::string gif = fixtures::EncodeGif(
      240, 120, {{255, 0, 0}, {0, 0, 255}},
      {{0, 0, 240, 120, false, -1, [](uint32_t, uint32_t) { return uint8_t{0}; }},
       {0, 0, 240, 120, false, -1, [](uint32_t, uint32_t) { return uint8_t{1}; }}});
  // The first frame is wholly red and the second wholly blue, so reading the wrong frame or
  // blending the two would be plain to see.
  auto [image, err] = MakeThumbnail(dir.Write("anim.gif", gif));
  ASSERT_TRUE(err.Ok()) << err.Message();
  ASSERT_EQ(image.width, 120u);
  ASSERT_EQ(image.height, 60u);
  for (uint32_t y = 0; y < 60; y += 7) {
    // No tolerance is given: reducing a flat opaque colour must return exactly that colour. Steps
    // of 7 pixels spread the samples over the picture without testing each one.
    for (uint32_t x = 0; x < 120; x += 7) expectNear(pixelAt(image, x, y), {255, 0, 0, 255}, 0, "frame 1");
  }
}

TEST(ThumbnailTest, GifFrameSitsOnItsLogicalScreen) {
  TempDir dir;
  for (bool interlace : {false, true}) {
    // A 100 × 50 frame at (100, 50) on a 240 × 200 screen; its index 2 is transparent.
    std::string gif = fixtures::EncodeGif(
        240, 200, {{0, 0, 0}, {0, 200, 0}, {255, 255, 255}},
        {{100, 50, 100, 50, interlace, 2, [](uint32_t x, uint32_t) { return uint8_t(x < 50 ? 1 : 2); }}});
    auto [image, err] = MakeThumbnail(dir.Write("screen.gif", gif));
    ASSERT_TRUE(err.Ok()) << err.Message();
    ASSERT_EQ(image.width, 120u);
    ASSERT_EQ(image.height, 100u);
    std::string name = interlace ? "interlaced" : "progressive";
    // The screen is halved, so thumbnail coordinates are about half the screen's. Point (90, 37)
    // lies near (181, 75), in the right half of the frame, and (62, 37) lies near (125, 75), in
    // its green half. Point (62, 80) is near row 161, below the frame's end at row 100.
    EXPECT_EQ(pixelAt(image, 10, 10).a, 0) << name;        // off the frame
    EXPECT_EQ(pixelAt(image, 90, 37).a, 0) << name;        // the frame's transparent half
    expectNear(pixelAt(image, 62, 37), {0, 200, 0, 255}, 1, name);
    EXPECT_EQ(pixelAt(image, 62, 80).a, 0) << name;        // below the frame
  }
}

TEST(ThumbnailTest, GifFrameLargerThanTheScreenIsClipped) {
  TempDir dir;
  std::string gif = fixtures::EncodeGif(
      200, 100, {{0, 0, 0}, {9, 9, 200}},
      {{150, 50, 300, 300, false, -1, [](uint32_t, uint32_t) { return uint8_t{1}; }}});
  // The frame would reach column 450 and row 350, far outside the 200 by 100 screen. The part
  // beyond the screen has to be dropped without enlarging the result.
  auto [image, err] = MakeThumbnail(dir.Write("clip.gif", gif));
  ASSERT_TRUE(err.Ok()) << err.Message();
  ASSERT_EQ(image.width, 120u);
  ASSERT_EQ(image.height, 60u);
  EXPECT_EQ(pixelAt(image, 20, 10).a, 0);
  // This point corresponds to about (184, 84) on the screen, inside the visible part of the frame,
  // while (20, 10) above lies outside it.
  expectNear(pixelAt(image, 110, 50), {9, 9, 200, 255}, 1, "clipped frame");
}

// ---- PNG output ----

TEST(PNGImageToBytesTest, RoundTripsAndChoosesRgbWhenOpaque) {
  struct Case {
    std::string name;
    uint8_t alpha;
    int wantType;
  } cases[] = {{"opaque", 255, PNG_COLOR_TYPE_RGB}, {"translucent", 77, PNG_COLOR_TYPE_RGBA}};
  for (const Case& c : cases) {
    Image in;
    in.width = 5, in.height = 3;
    for (uint32_t i = 0; i < 15; ++i) {
      // Just pixel 7 of the 15 takes the case's alpha. One translucent pixel must therefore be
      // enough to select RGBA, wherever it lies.
      in.pixels.insert(in.pixels.end(), {uint8_t(i * 10), uint8_t(i * 3), uint8_t(255 - i), uint8_t(i == 7 ? c.alpha : 255)});
    }
    auto [bytes, err] = PNGImageToBytes(in);
    ASSERT_TRUE(err.Ok()) << err.Message();
    uint32_t w, h;
    int type;
    std::vector<uint8_t> back = fixtures::DecodePngRgba(bytes, &w, &h, &type);
    EXPECT_EQ(w, 5u) << c.name;
    EXPECT_EQ(h, 3u) << c.name;
    EXPECT_EQ(type, c.wantType) << c.name;
    // Compares each byte, including alpha: the RGB file has to decode to an alpha of 255
    // throughout, and the translucent pixel's colour must not be altered by its alpha.
    EXPECT_EQ(back, in.pixels) << c.name;
  }
}

TEST(PNGImageToBytesTest, RejectsAnInconsistentImage) {
  Image bad;
  bad.width = 4, bad.height = 4;
  // A 4 by 4 picture needs 64 bytes, so with 10 an encoder that trusted the sides would read past
  // the end.
  bad.pixels.resize(10);
  auto [bytes, err] = PNGImageToBytes(bad);
  EXPECT_EQ(err.Message(), "png: invalid image");
  EXPECT_TRUE(bytes.empty());
  // A default-constructed image is refused with the same message instead of producing an empty
  // PNG.
  auto [none, err2] = PNGImageToBytes(Image{});
  EXPECT_EQ(err2.Message(), "png: invalid image");
}

}  // namespace
}  // namespace img
