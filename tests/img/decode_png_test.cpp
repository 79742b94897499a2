#include "img/decode_png.h"

#include <gtest/gtest.h>
#include <png.h>
#include <zlib.h>

#include <cstdio>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

namespace img {
namespace {

struct FileCloser {
  void operator()(FILE* f) const { std::fclose(f); }
};

// The thumbnail of PNG bytes, read the way MakeThumbnail reads a file.
util::Result<Image> thumbnailOf(const std::string& bytes) {
  std::unique_ptr<FILE, FileCloser> f(std::tmpfile());
  if (!f || std::fwrite(bytes.data(), 1, bytes.size(), f.get()) != bytes.size()) throw std::runtime_error("tmpfile");
  std::rewind(f.get());
  return PngThumbnail(f.get());
}

// Flat patches, gradients and noise, so that every filter type leaves work to
// undo and the Paeth predictor meets its ties.
uint8_t sample(uint32_t x, uint32_t y, int c) {
  switch ((x / 16 + y / 16) % 3) {
    case 0: return uint8_t(40 * c);
    case 1: return uint8_t(x * 3 + y * 5 + uint32_t(c) * 77);
    default: return uint8_t(((x * 2654435761u) ^ (y * 40503u)) % 251 + uint32_t(c));
  }
}

void appendBytes(png_structp png, png_bytep data, size_t n) {
  static_cast<std::string*>(png_get_io_ptr(png))->append(reinterpret_cast<char*>(data), n);
}
void noFlush(png_structp) {}
[[noreturn]] void pngThrow(png_structp, png_const_charp msg) { throw std::runtime_error(msg); }

// An 8-bit RGB or RGBA PNG written by libpng with the given row filters, in
// small IDAT chunks so that rows and the compressed stream cross chunk ends.
std::string encode(uint32_t w, uint32_t h, bool alpha, int filters, bool interlace) {
  std::string out;
  png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, pngThrow, nullptr);
  png_infop info = png_create_info_struct(png);
  png_set_write_fn(png, &out, appendBytes, noFlush);
  png_set_compression_level(png, 1);
  png_set_compression_buffer_size(png, 1000);
  png_set_filter(png, 0, filters);
  png_set_IHDR(png, info, w, h, 8, alpha ? PNG_COLOR_TYPE_RGBA : PNG_COLOR_TYPE_RGB,
               interlace ? PNG_INTERLACE_ADAM7 : PNG_INTERLACE_NONE, PNG_COMPRESSION_TYPE_DEFAULT,
               PNG_FILTER_TYPE_DEFAULT);
  png_write_info(png, info);
  const int channels = alpha ? 4 : 3;
  std::vector<std::vector<uint8_t>> rows(h, std::vector<uint8_t>(size_t{w} * channels));
  for (uint32_t y = 0; y < h; ++y) {
    for (uint32_t x = 0; x < w; ++x) {
      for (int c = 0; c < channels; ++c) rows[y][x * channels + c] = sample(x, y, c);
    }
  }
  std::vector<png_bytep> pointers;
  for (auto& r : rows) pointers.push_back(r.data());
  png_write_image(png, pointers.data());
  png_write_end(png, info);
  png_destroy_write_struct(&png, &info);
  return out;
}

void put32(std::string& s, uint32_t v) {
  for (int shift = 24; shift >= 0; shift -= 8) s.push_back(char(v >> shift));
}

std::string chunk(const std::string& type, const std::string& data) {
  std::string c;
  put32(c, uint32_t(data.size()));
  c += type + data;
  uLong crc = crc32(0, reinterpret_cast<const Bytef*>(c.data() + 4), uInt(c.size() - 4));
  put32(c, uint32_t(crc));
  return c;
}

// A w × h 8-bit RGB PNG made by hand from the raw scanlines (filter byte and
// samples each): the zlib stream of `raw`, edited by `damage`, split into
// IDAT chunks of `piece` bytes.
std::string handMade(uint32_t w, uint32_t h, const std::string& raw, size_t piece,
                     void (*damage)(std::string&) = nullptr) {
  std::string z(compressBound(uLong(raw.size())), '\0');
  uLongf n = uLongf(z.size());
  if (compress(reinterpret_cast<Bytef*>(z.data()), &n, reinterpret_cast<const Bytef*>(raw.data()), uLong(raw.size())) !=
      Z_OK) {
    throw std::runtime_error("compress");
  }
  z.resize(n);
  if (damage) damage(z);
  std::string ihdr;
  put32(ihdr, w);
  put32(ihdr, h);
  ihdr += std::string("\x08\x02\x00\x00\x00", 5);
  std::string png = "\x89PNG\r\n\x1a\n" + chunk("IHDR", ihdr);
  for (size_t at = 0; at < z.size(); at += piece) png += chunk("IDAT", z.substr(at, piece));
  return png + chunk("IEND", "");
}

std::string rawRows(uint32_t w, uint32_t h, uint8_t filter) {
  std::string raw;
  for (uint32_t y = 0; y < h; ++y) {
    raw.push_back(char(filter));
    for (uint32_t x = 0; x < w * 3; ++x) raw.push_back(char(sample(x, y, 0)));
  }
  return raw;
}

TEST(PngThumbnailTest, EveryRowFilterGivesWhatLibpngDecodes) {
  // The interlaced copy is decoded by libpng alone; both go through the same
  // reduction, so the thumbnails must be equal byte for byte.
  struct Case {
    const char* name;
    int filters;
  } cases[] = {{"none", PNG_FILTER_NONE}, {"sub", PNG_FILTER_SUB},     {"up", PNG_FILTER_UP},
               {"average", PNG_FILTER_AVG}, {"paeth", PNG_FILTER_PAETH}, {"all", PNG_ALL_FILTERS}};
  // 260 × 260 is reduced as little as the two-thread path allows, so that
  // wrong bytes show; a single row wider than the window it is read through
  // has no row above it.
  struct Size {
    uint32_t w, h;
  } sizes[] = {{260, 260}, {70000, 1}};
  for (const Case& c : cases) {
    for (Size size : sizes) {
      for (bool alpha : {false, true}) {
        std::string name = std::string(c.name) + (alpha ? " rgba " : " rgb ") + std::to_string(size.w);
        auto [got, err] = thumbnailOf(encode(size.w, size.h, alpha, c.filters, false));
        ASSERT_TRUE(err.Ok()) << name << ": " << err.Message();
        auto [want, wantErr] = thumbnailOf(encode(size.w, size.h, alpha, c.filters, true));
        ASSERT_TRUE(wantErr.Ok()) << name << ": " << wantErr.Message();
        ThumbnailDims t = ThumbnailSize(size.w, size.h);
        EXPECT_EQ(got.width, t.width) << name;
        EXPECT_EQ(got.height, t.height) << name;
        EXPECT_TRUE(got.pixels == want.pixels) << name;
      }
    }
  }
}

TEST(PngThumbnailTest, IdatChunksOfAnySizeIncludingEmptyOnesAndExtraData) {
  std::string raw = rawRows(300, 300, 0);
  auto [want, wantErr] = thumbnailOf(handMade(300, 300, raw, 1 << 20));
  ASSERT_TRUE(wantErr.Ok()) << wantErr.Message();
  for (size_t piece : {size_t{1}, size_t{7}, size_t{4096}}) {
    auto [got, err] = thumbnailOf(handMade(300, 300, raw, piece));
    ASSERT_TRUE(err.Ok()) << piece << ": " << err.Message();
    EXPECT_TRUE(got.pixels == want.pixels) << piece;
  }
  // An empty IDAT between two halves of the stream.
  std::string png = handMade(300, 300, raw, 1 << 20);
  size_t iend = png.size() - 12;
  std::string idat = png.substr(33, iend - 33);  // the one IDAT chunk
  std::string data = idat.substr(8, idat.size() - 12);
  std::string split = png.substr(0, 33) + chunk("IDAT", data.substr(0, 1000)) + chunk("IDAT", "") +
                      chunk("IDAT", data.substr(1000)) + png.substr(iend);
  auto [got, err] = thumbnailOf(split);
  ASSERT_TRUE(err.Ok()) << err.Message();
  EXPECT_TRUE(got.pixels == want.pixels);
  // Compressed data past the last row is let through, as libpng does.
  auto [extra, extraErr] = thumbnailOf(handMade(300, 300, raw + rawRows(300, 2, 0), 4096));
  ASSERT_TRUE(extraErr.Ok()) << extraErr.Message();
  EXPECT_TRUE(extra.pixels == want.pixels);
}

TEST(PngThumbnailTest, DamagedImageDataIsAnError) {
  const uint32_t w = 300, h = 300;
  std::string good = rawRows(w, h, 0);
  std::string badFilter = good;
  badFilter[size_t{w * 3 + 1} * 150] = 5;
  std::string png = handMade(w, h, good, 5000);
  std::string lastCrcFlipped = png;
  lastCrcFlipped[png.size() - 13] ^= 1;  // the last IDAT's CRC, just before IEND
  struct Case {
    const char* name;
    std::string bytes;
    std::string want;
  } cases[] = {
      {"unknown filter type", handMade(w, h, badFilter, 5000), "png: bad adaptive filter value"},
      {"too few rows", handMade(w, h, good.substr(0, good.size() / 2), 5000), "png: Not enough image data"},
      {"stream checksum damaged", handMade(w, h, good, 5000, [](std::string& z) { z[z.size() - 1] ^= 1; }),
       "png: incorrect data check"},
      {"stream checksum split over chunks and damaged",
       handMade(w, h, good, 1, [](std::string& z) { z[z.size() - 3] ^= 1; }), "png: incorrect data check"},
      {"stream header damaged", handMade(w, h, good, 5000, [](std::string& z) { z[1] ^= 1; }),
       "png: incorrect header check"},
      {"stream without its checksum", handMade(w, h, good, 5000, [](std::string& z) { z.resize(z.size() - 4); }), ""},
      {"stream cut", handMade(w, h, good, 5000, [](std::string& z) { z.resize(z.size() / 2); }),
       "png: Not enough image data"},
      {"last chunk's CRC damaged", lastCrcFlipped, "png: IDAT: CRC error"},
      {"file ends in the data", png.substr(0, png.size() / 2), "png: Read Error"},
  };
  for (const Case& c : cases) {
    auto [image, err] = thumbnailOf(c.bytes);
    EXPECT_FALSE(err.Ok()) << c.name;
    if (c.want.empty()) {
      EXPECT_EQ(err.Message().rfind("png: ", 0), 0u) << c.name << ": " << err.Message();
    } else {
      EXPECT_EQ(err.Message(), c.want) << c.name;
    }
    EXPECT_TRUE(image.pixels.empty()) << c.name;
  }
}

}  // namespace
}  // namespace img
