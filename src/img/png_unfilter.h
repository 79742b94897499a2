// The PNG rows' layout and the unfilter: the stage that turns the inflated
// image data (a filter byte, then a filtered row, for each row) back into rows.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace img {

// Receives bytes in order, in pieces of any size.
class ByteSink {
 public:
  virtual ~ByteSink() = default;
  virtual void Put(const uint8_t* data, size_t length) = 0;
};

// What the image data's rows hold and how they become pixels.
struct PngFormat {
  int colorType = 0, depth = 8;
  uint32_t width = 0, height = 0;
  unsigned bitsPerPixel = 0;
  size_t stride = 0;  // bytes of a row after its filter byte
  size_t bpp = 1;     // how far back a filter looks: bytes a pixel, at least 1
  bool rgb = false;   // every pixel opaque: handed on as RGB
  bool hasKey = false;
  uint16_t key[3] = {};  // tRNS: the transparent grey or RGB sample values
  uint8_t palette[256][4] = {};  // RGBA; entries past PLTE opaque black, as libpng has them
};

// Unfilters the image data as it arrives and passes on each row's bytes as
// soon as they form whole pixels (a whole byte below 8 bits a pixel); the
// rows' filter bytes are not passed on, nor anything after the last row.
// Holds one raw row: it is the previous row for the filters while the current
// one replaces it in place. A picture of a single row (the widest there can be)
// has no previous row, so it holds only a small window of it. Also keeps the
// zlib checksum of the data. Undoes Average and Paeth on 3 and 4 bytes a pixel
// a pixel at a time (Paeth in SSE2 where the build has it).
class PngUnfilter final : public ByteSink {
 public:
  // `format` and `out` must outlive the unfilter.
  PngUnfilter(const PngFormat& format, ByteSink* out);

  void Put(const uint8_t* data, size_t length) override;
  // A filter byte over 4 was met; nothing after it was unfiltered.
  bool Bad() const { return bad_; }
  // The Adler-32 of every byte given to Put.
  uint32_t Adler() const { return adler_; }

 private:
  static constexpr size_t kAtFilterByte = ~size_t{0};
  static constexpr size_t kWindow = 64 << 10;

  void unfilter(const uint8_t* in, size_t from, size_t to);
  void unfilterAlone(const uint8_t* in, size_t from, size_t to);
  void paethByte(uint8_t x, size_t i);

  const PngFormat& f_;
  ByteSink* out_;
  size_t unit_;  // bytes that hold whole pixels: a pixel's, or one byte below 8 bits a pixel
  bool alone_;   // a single row
  std::vector<uint8_t> row_;
  std::vector<uint8_t> window_;  // alone_: the part of the row still needed
  size_t base_ = 0, used_ = 0;
  uint8_t upLeft_[8] = {};
  uint8_t filter_ = 0;
  size_t at_ = kAtFilterByte;  // bytes of the current row unfiltered, or kAtFilterByte
  size_t sent_ = 0;            // bytes of the current row passed on
  uint32_t y_ = 0;
  bool bad_ = false;
  uint32_t adler_ = 1;
};

}  // namespace img
