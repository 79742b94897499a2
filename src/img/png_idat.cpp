// The image data's checksums and raw deflate decoder: ISA-L's where the build
// has it, zlib's otherwise. Both checksums are the same functions either way.
#include "img/png_idat.h"

#include <zlib.h>
#if defined(KERNO_HAVE_ISAL)
#include <isa-l/crc.h>
#include <isa-l/igzip_lib.h>
#endif

namespace img {

#if defined(KERNO_HAVE_ISAL)
uint32_t PngChunkCrc(uint32_t crc, const uint8_t* data, size_t length) { return crc32_gzip_refl(crc, data, length); }
uint32_t PngStreamAdler(uint32_t adler, const uint8_t* data, size_t length) { return isal_adler32(adler, data, length); }

struct PngInflater::State {
  inflate_state st;
  uint8_t readAhead[8] = {};
  size_t readAheadLength = 0;
};

PngInflater::PngInflater() : state_(std::make_unique<State>()) {
  isal_inflate_init(&state_->st);
  state_->st.crc_flag = ISAL_DEFLATE;
}

PngInflater::~PngInflater() = default;

const char* PngInflater::Run(const uint8_t* in, size_t inLength, uint8_t* out, size_t outLength, size_t* consumed,
                             size_t* produced, bool* end) {
  inflate_state& st = state_->st;
  st.next_in = const_cast<uint8_t*>(in);
  st.avail_in = static_cast<uint32_t>(inLength);
  st.next_out = out;
  st.avail_out = static_cast<uint32_t>(outLength);
  int r = isal_inflate(&st);
  // After an error ISA-L's counts need not describe what it did (an
  // invalid look-back has left avail_in wrapped below zero): nothing of
  // them is taken then, nor ever more than was given.
  *consumed = *produced = 0;
  *end = false;
  if (r < 0 || r > ISAL_OUT_OVERFLOW || st.avail_in > inLength || st.avail_out > outLength) {
    return r == ISAL_INVALID_BLOCK      ? "invalid block type"
           : r == ISAL_INVALID_SYMBOL   ? "invalid code"
           : r == ISAL_INVALID_LOOKBACK ? "invalid distance too far back"
                                        : "inflate error";
  }
  *consumed = inLength - st.avail_in;
  *produced = outLength - st.avail_out;
  *end = st.block_state == ISAL_BLOCK_FINISH;
  if (*end && st.read_in_length > 0) {
    // ISA-L reads ahead up to 8 bytes into its bit buffer: past the last
    // block's padding bits they are the bytes after the stream.
    uint64_t bits = st.read_in >> (st.read_in_length % 8);
    for (int k = 0; k < st.read_in_length / 8 && state_->readAheadLength < sizeof state_->readAhead;
         ++k, bits >>= 8) {
      state_->readAhead[state_->readAheadLength++] = uint8_t(bits);
    }
    st.read_in_length = 0;
  }
  return "";
}

const uint8_t* PngInflater::ReadAhead(size_t* length) const {
  *length = state_->readAheadLength;
  return state_->readAhead;
}
#else
uint32_t PngChunkCrc(uint32_t crc, const uint8_t* data, size_t length) {
  return static_cast<uint32_t>(crc32_z(crc, data, length));
}
uint32_t PngStreamAdler(uint32_t adler, const uint8_t* data, size_t length) {
  return static_cast<uint32_t>(adler32_z(adler, data, length));
}

struct PngInflater::State {
  z_stream z{};
  bool open = false;
};

PngInflater::PngInflater() : state_(std::make_unique<State>()) {
  state_->open = inflateInit2(&state_->z, -15) == Z_OK;
}

PngInflater::~PngInflater() {
  if (state_->open) inflateEnd(&state_->z);
}

const char* PngInflater::Run(const uint8_t* in, size_t inLength, uint8_t* out, size_t outLength, size_t* consumed,
                             size_t* produced, bool* end) {
  if (!state_->open) return "zlib: out of memory";
  z_stream& z = state_->z;
  z.next_in = const_cast<Bytef*>(in);
  z.avail_in = static_cast<uInt>(inLength);
  z.next_out = out;
  z.avail_out = static_cast<uInt>(outLength);
  int r = inflate(&z, Z_NO_FLUSH);
  *consumed = *produced = 0;
  *end = false;
  // Z_BUF_ERROR: no progress was possible, which is no error here.
  if (r != Z_OK && r != Z_STREAM_END && r != Z_BUF_ERROR) return z.msg ? z.msg : "inflate error";
  if (z.avail_in > inLength || z.avail_out > outLength) return "inflate error";
  *consumed = inLength - z.avail_in;
  *produced = outLength - z.avail_out;
  *end = r == Z_STREAM_END;
  return "";
}

const uint8_t* PngInflater::ReadAhead(size_t* length) const {
  *length = 0;
  return nullptr;
}
#endif

}  // namespace img
