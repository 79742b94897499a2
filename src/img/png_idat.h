// The checksums and the raw deflate decoder of a PNG's image data (the IDAT
// stream), behind one interface whichever library does the work.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>

namespace img {

// The CRC-32 of a chunk's type and data, continued from `crc` (0 to start).
uint32_t PngChunkCrc(uint32_t crc, const uint8_t* data, size_t length);
// The Adler-32 of inflated bytes, continued from `adler` (1 to start): the
// zlib stream's own checksum.
uint32_t PngStreamAdler(uint32_t adler, const uint8_t* data, size_t length);

// A raw deflate stream (its zlib header and checksum are the caller's), one
// step at a time: ISA-L's decoder where the build has it (about three times
// zlib's inflate speed on photo PNGs), zlib's otherwise.
class PngInflater {
 public:
  PngInflater();
  ~PngInflater();
  PngInflater(const PngInflater&) = delete;
  PngInflater& operator=(const PngInflater&) = delete;

  // One step: inflates from `in` into `out`; *consumed and *produced say how
  // much of each. *end once the stream's last block is out. "" or the
  // decoder's error ("invalid code", "zlib: out of memory", …); after one,
  // nothing is taken as consumed or produced.
  const char* Run(const uint8_t* in, size_t inLength, uint8_t* out, size_t outLength, size_t* consumed,
                  size_t* produced, bool* end);
  // The bytes after the stream that Run took as consumed, once *end is set:
  // a decoder may read a few bytes past the last block (zlib never does).
  const uint8_t* ReadAhead(size_t* length) const;

 private:
  struct State;
  std::unique_ptr<State> state_;
};

}  // namespace img
