/*
 * Compares EighthDecode with libjpeg's own decoding at scale 1/8, byte for byte. A JpegSpec filled
 * with noisyPhoto texture is encoded, and decodeBoth runs the bytes through both decoders, each
 * collecting RGBA rows in a Rows sink. Intact images must match exactly, or be declared not
 * decodable where the layout is one the fast path does not take. Damaged images must be refused or
 * still match, and JpegThumbnail must then agree with JpegThumbnailByLibjpeg in both message and
 * pixels.
 */
#include "img/decode_jpeg_eighth.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <jpeglib.h>

#include <cstdint>
#include <functional>
#include <stdexcept>
#include <string>
#include <vector>

#include "img/decode_jpeg.h"
#include "img/image_fixtures.h"
#include "img/resize.h"
#include "support/temp_dir.h"

namespace img {
namespace {

using testing_support::TempDir;

// Copies each row as it arrives, since the caller may reuse its line buffer, as the libjpeg loop
// in decodeBoth does. Every row must hold width * 4 bytes.
struct Rows final : RowSink {
  explicit Rows(uint32_t w) : width(w) {}
  void PutRow(const uint8_t* rgba) override { pixels.insert(pixels.end(), rgba, rgba + size_t{width} * 4); }
  uint32_t width;
  std::vector<uint8_t> pixels;
};

// Texture that changes from block to block, so that every block has AC
// coefficients and the entropy-coded data is large.
std::function<void(uint32_t, uint32_t, uint8_t*)> noisyPhoto(bool grey) {
  return [grey](uint32_t x, uint32_t y, uint8_t* out) {
    uint32_t n = (x * 2654435761u) ^ (y * 2246822519u);
    n ^= n >> 13;
    const int texture = static_cast<int>(n % 48);
    // The ramp wraps past 255: x = 900 with texture 47 gives 302, stored as 46. This puts sharp
    // edges into the picture.
    out[0] = static_cast<uint8_t>((x * 255 / 900 + texture) % 256);
    // A grey sample is a single byte, so out[1] and out[2] must not be written.
    if (grey) return;
    out[1] = static_cast<uint8_t>((y * 255 / 700 + texture / 2) % 256);
    out[2] = static_cast<uint8_t>(((x / 37 + y / 29) % 2 ? 200 : 40) + texture / 3);
  };
}

struct Decoded {
  bool decodable = false, decoded = false;
  uint32_t width = 0, height = 0;
  std::vector<uint8_t> fast, reference;  // EighthDecode's rows, libjpeg's rows
};

// Holds a decompressor that has read the header and stopped before the first scan's data. It must
// stay where it was built, because cinfo points at the err member, and bytes must outlive it,
// because jpeg_mem_src keeps a pointer and makes no copy.
struct JpegDecoder {
  jpeg_decompress_struct cinfo{};
  jpeg_error_mgr err{};
  JpegDecoder(const std::string& bytes) {
    cinfo.err = jpeg_std_error(&err);
    err.error_exit = fixtures::jpegThrow;
    err.emit_message = [](j_common_ptr, int) {};  // damaged cases warn by design
    jpeg_create_decompress(&cinfo);
    jpeg_mem_src(&cinfo, reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size());
    jpeg_read_header(&cinfo, TRUE);
    // Gives four bytes per pixel, the row layout that Rows copies.
    cinfo.out_color_space = JCS_EXT_RGBA;
    cinfo.scale_num = 1;
    cinfo.scale_denom = 8;
    jpeg_calc_output_dimensions(&cinfo);
  }
  ~JpegDecoder() { jpeg_destroy_decompress(&cinfo); }
};

// The faster decoder's rows, with everything but the first scan header's
// data held in `rest` (a file), against libjpeg's own rows at scale 1/8.
Decoded decodeBoth(const std::string& bytes, bool twoThreads, size_t inBuffer = SIZE_MAX) {
  Decoded out;
  {
    JpegDecoder d(bytes);
    out.decodable = EighthDecodable(&d.cinfo);
    out.width = d.cinfo.output_width;
    out.height = d.cinfo.output_height;
    if (out.decodable) {
      // The source holds all data after the header. With inBuffer 4096 the first 4096 bytes are
      // passed from memory and the remainder from the file; with the default SIZE_MAX the file is
      // empty.
      const size_t buffered = std::min(inBuffer, d.cinfo.src->bytes_in_buffer);
      TempDir dir;
      const std::string path =
          dir.Write("rest", std::string(reinterpret_cast<const char*>(d.cinfo.src->next_input_byte) + buffered,
                                        d.cinfo.src->bytes_in_buffer - buffered));
      FILE* rest = std::fopen(path.c_str(), "rb");
      if (rest == nullptr) throw std::runtime_error("cannot open " + path);
      Rows rows(out.width);
      out.decoded = EighthDecode(&d.cinfo, d.cinfo.src->next_input_byte, buffered, rest, rows, twoThreads);
      std::fclose(rest);
      out.fast = std::move(rows.pixels);
    }
  }
  // The reference starts from a fresh decoder, whatever EighthDecode did to the state of the first
  // one.
  JpegDecoder d(bytes);
  jpeg_start_decompress(&d.cinfo);
  Rows rows(d.cinfo.output_width);
  std::vector<uint8_t> line(size_t{d.cinfo.output_width} * 4);
  // Cut data also ends this loop: libjpeg's memory source supplies an end marker and the missing
  // rows are filled in.
  while (d.cinfo.output_scanline < d.cinfo.output_height) {
    JSAMPROW row = line.data();
    jpeg_read_scanlines(&d.cinfo, &row, 1);
    rows.PutRow(line.data());
  }
  out.reference = std::move(rows.pixels);
  return out;
}

fixtures::JpegSpec spec(uint32_t w, uint32_t h, int quality = 90) {
  fixtures::JpegSpec s;
  s.width = w;
  s.height = h;
  s.quality = quality;
  s.sample = noisyPhoto(false);
  return s;
}

TEST(EighthDecodeTest, RowsAreLibjpegsToTheBit) {
  struct Case {
    std::string name;
    fixtures::JpegSpec spec;
    bool decodable;
  };
  std::vector<Case> cases;
  cases.push_back({"4:2:0", spec(1920, 1440), true});
  // With 16 × 16 MCUs, 1001 = 62 * 16 + 9 and 757 = 47 * 16 + 5, so the last column and the last
  // row of MCUs are only partly covered. The output is rounded up to 126 × 95.
  cases.push_back({"4:2:0, partial MCUs at both edges", spec(1001, 757), true});
  cases.push_back({"4:2:0, large enough for two threads", spec(3000, 2000, 97), true});
  auto s = spec(1200, 904);
  s.lumaH = s.lumaV = 1;
  cases.push_back({"4:4:4", s, true});
  s = spec(3000, 2000, 97);
  s.restartInterval = 7;
  cases.push_back({"restart markers every 7 MCUs, two threads", s, true});
  s = spec(1000, 600);
  s.restartInterval = 1;
  cases.push_back({"a restart marker after every MCU", s, true});
  s = spec(1003, 611);
  s.input = JCS_GRAYSCALE;
  s.sample = noisyPhoto(true);
  cases.push_back({"grey", s, true});
  s = spec(1000, 600, 100);
  cases.push_back({"quality 100 (long codes, large values)", s, true});
  s = spec(1000, 600);
  s.lumaV = 1;
  cases.push_back({"4:2:2 needs upsampling: libjpeg's", s, false});
  s = spec(1000, 600);
  s.progressive = true;
  cases.push_back({"progressive: libjpeg's", s, false});
  for (const Case& c : cases) {
    const std::string bytes = fixtures::EncodeJpeg(c.spec);
    for (bool twoThreads : {false, true}) {
      Decoded d = decodeBoth(bytes, twoThreads);
      EXPECT_EQ(d.decodable, c.decodable) << c.name;
      // Only the verdict counts here: fast is empty when the image is not decodable.
      if (!c.decodable) continue;
      EXPECT_TRUE(d.decoded) << c.name;
      EXPECT_EQ(d.fast.size(), size_t{d.width} * d.height * 4) << c.name;
      EXPECT_TRUE(d.fast == d.reference) << c.name << (twoThreads ? ", two threads" : "");
    }
  }
  // libjpeg may hold any part of the data in its buffer, none or all of it.
  const std::string bytes = fixtures::EncodeJpeg(spec(1001, 757));
  // 0 puts all of the data in the file, and 1 splits it after the first byte.
  for (size_t inBuffer : {size_t{0}, size_t{1}, size_t{4096}}) {
    Decoded d = decodeBoth(bytes, false, inBuffer);
    EXPECT_TRUE(d.decoded && d.fast == d.reference) << inBuffer;
  }
}

// Damage is libjpeg's to handle: the faster decoder refuses it, and the
// preview (error or picture) is the one libjpeg alone makes.
TEST(EighthDecodeTest, DamagedDataIsLeftToLibjpeg) {
  auto s = spec(3000, 2000, 97);
  const std::string plain = fixtures::EncodeJpeg(s);
  s.restartInterval = 5;
  const std::string restarts = fixtures::EncodeJpeg(s);
  const size_t sos = plain.find("\xff\xda");
  ASSERT_NE(sos, std::string::npos);
  auto withByte = [](std::string b, size_t at, char value) {
    b[at] = value;
    return b;
  };
  // Removes restart marker number n, counted from 0, searching from the scan header on. The
  // markers cycle through D0 to D7, so n = 40 removes a D0 and the decoder meets D1 in its place.
  auto withoutRestart = [](std::string b, int n) {
    size_t at = b.find("\xff\xda");
    for (int i = 0; i <= n; ++i) at = b.find(std::string("\xff") + char(0xd0 + i % 8), at + 2);
    return b.erase(at, 2);
  };
  struct Case {
    std::string name, bytes;
    // True demands a refusal. False leaves the choice to the decoder, but rows it does deliver
    // must equal libjpeg's.
    bool refused;
  } cases[] = {
      {"cut in the data", plain.substr(0, plain.size() / 2), true},
      {"cut just before the end marker", plain.substr(0, plain.size() - 2), false},
      {"a marker in the middle of the data", withByte(withByte(plain, plain.size() / 2, '\xff'), plain.size() / 2 + 1, '\xc4'), true},
      {"a restart marker missing", withoutRestart(restarts, 40), true},
      {"bytes of all ones", withByte(withByte(plain, sos + 5000, '\xfe'), sos + 5001, '\xfe'), false},
  };
  TempDir dir;
  for (const Case& c : cases) {
    Decoded d = decodeBoth(c.bytes, true);
    if (c.refused) {
      EXPECT_FALSE(d.decoded) << c.name;
    } else if (d.decoded) {
      EXPECT_TRUE(d.fast == d.reference) << c.name;
    }
    const std::string path = dir.Write("damaged.jpg", c.bytes);
    FILE* f = std::fopen(path.c_str(), "rb");
    ASSERT_NE(f, nullptr);
    auto fast = JpegThumbnail(f);
    // The first call has moved the file position, and both decoders must read from the start.
    std::rewind(f);
    auto reference = JpegThumbnailByLibjpeg(f);
    std::fclose(f);
    EXPECT_EQ(fast.err.Message(), reference.err.Message()) << c.name;
    EXPECT_TRUE(fast.value.pixels == reference.value.pixels) << c.name;
  }
}

}  // namespace
}  // namespace img
