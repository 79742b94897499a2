// PNG chunk reading and writing.
#include "img/png_meta.h"

#include <zlib.h>

#include <cerrno>
#include <cstdio>
#include <memory>

#include <vector>

#include "platform/fs.h"
#include "util/strings.h"

namespace img {
namespace {

// Needs at least four bytes in b; callers check this first. The uint8_t casts stop a negative char
// from spreading its sign bits over the higher bytes. Bytes 00 00 01 02 give 258.
uint32_t readBE32(std::string_view b) {
  return (uint32_t{static_cast<uint8_t>(b[0])} << 24) | (uint32_t{static_cast<uint8_t>(b[1])} << 16) |
         (uint32_t{static_cast<uint8_t>(b[2])} << 8) | uint32_t{static_cast<uint8_t>(b[3])};
}

// zlib takes its length as uInt; feed large views in slices.
uLong crcUpdate(uLong crc, std::string_view b) {
  constexpr size_t kSlice = 1u << 30;
  // An empty view leaves crc as it was. Passing its possibly null pointer on would not: zlib
  // answers a null buffer with the start value, which would lose the type's CRC for a chunk
  // without data.
  while (!b.empty()) {
    size_t n = b.size() < kSlice ? b.size() : kSlice;
    crc = ::crc32(crc, reinterpret_cast<const Bytef*>(b.data()), static_cast<uInt>(n));
    b.remove_prefix(n);
  }
  return crc;
}

}  // namespace

PNGChunk::Quad PNGChunk::quadOf(uint32_t v) {
  Quad q;
  // The inverse of readBE32: 258 becomes 00 00 01 02.
  q.b = {static_cast<char>(v >> 24), static_cast<char>(v >> 16), static_cast<char>(v >> 8), static_cast<char>(v)};
  q.n = 4;
  return q;
}

uint32_t PNGChunk::computeCRC() const {
  uLong crc = ::crc32(0L, Z_NULL, 0);
  crc = crcUpdate(crc, typ_);
  crc = crcUpdate(crc, data_);
  return static_cast<uint32_t>(crc);
}

bool PNGChunk::IsValid() const {
  // The empty chunk's CRC field has length 0, and readBE32 would index past the end of its view.
  if (crc_.n < 4) return false;
  return computeCRC() == readBE32(crc_.view());
}

uint32_t PNGChunk::Length() const { return static_cast<uint32_t>(data_.size()) + 12u; }

std::string PNGChunk::Bytes() const {
  std::string out;
  out.reserve(12 + data_.size());
  out += dataLength_.view();
  out += typ_;
  out += data_;
  // A clean chunk keeps its stored CRC even if that is wrong, so a parsed chunk is written back
  // byte for byte.
  if (dirty_) {
    out += quadOf(computeCRC()).view();
  } else {
    out += crc_.view();
  }
  return out;
}

std::string PNGChunk::String() const {
  // Appended piece by piece: GCC 12 at -O3 takes `"<" + string` for an
  // overlapping copy and fails a -Werror build (-Wrestrict).
  std::string s = "<";
  s += TypeName();
  s += " {";
  s += std::to_string(data_.size());
  s += "} [";
  for (size_t i = 0; i < data_.size(); ++i) {
    // Through uint8_t a byte FF prints as 255, not -1.
    if (i > 0) s += ' ';
    s += std::to_string(static_cast<uint8_t>(data_[i]));
  }
  s += "]>";
  return s;
}

util::Error PNGChunk::SetType(std::string_view typ) {
  if (typ.size() > 4) return util::Error::New("type too long");
  if (typ.size() < 4) return util::Error::New("type too short");
  typ_ = typ;
  dirty_ = true;
  return {};
}

void PNGChunk::SetData(std::string_view data) {
  data_ = data;
  dataLength_ = quadOf(static_cast<uint32_t>(data.size()));
  dirty_ = true;
}

void PNGChunk::RefreshCRC() { crc_ = quadOf(computeCRC()); }

std::string PNGChunk::CRC() {
  if (dirty_) {
    RefreshCRC();
    dirty_ = false;
  }
  return std::string(crc_.view());
}

util::Result<PNGChunk> ParsePNGChunk(std::string_view bytes) {
  // The size test must come first: it gives readBE32 its four bytes and keeps size - 12 from
  // wrapping. With 20 bytes given, a declared length of 8 passes and 9 fails.
  if (bytes.size() < 12 || readBE32(bytes) > bytes.size() - 12) {
    return {PNGChunk(), util::Error::New("LEN ERROR")};
  }
  const size_t len = readBE32(bytes);
  PNGChunk c;
  c.dataLength_.b = {bytes[0], bytes[1], bytes[2], bytes[3]};
  c.dataLength_.n = 4;
  c.typ_ = bytes.substr(4, 4);
  c.data_ = bytes.substr(8, len);
  std::string_view crc = bytes.substr(8 + len, 4);
  c.crc_.b = {crc[0], crc[1], crc[2], crc[3]};
  c.crc_.n = 4;
  return {c, {}};
}

bool PNGExistColorProfile(std::string_view png) {
  static const std::vector<std::string> kColorChunks = {"sRGB", "gAMA", "iCCP"};
  size_t pos = 8;
  // Input shorter than the 8 skipped bytes never enters the loop, so substr is not called with a
  // position past the end.
  while (pos + 1 < png.size()) {
    auto parsed = ParsePNGChunk(png.substr(pos));
    if (!parsed.err.Ok()) return false;
    // Only the 4-byte type becomes text; the data stays a view.
    if (util::StringInSlice(parsed.value.TypeName(), kColorChunks)) return true;
    // A chunk with 13 data bytes at 8 puts the next one at 33. The step is at least 12, so the
    // walk ends even on empty chunks.
    pos += parsed.value.Data().size() + 12;
  }
  return false;
}

util::Result<bool> PNGFileExistColorProfile(const std::string& path) {
  std::unique_ptr<FILE, int (*)(FILE*)> f(util::OpenStream(path), &std::fclose);
  if (!f) return {false, util::Error::Errno("open", path, errno)};
  // A short read at end of file may leave errno at 0, so EIO stands in to keep the result an
  // error.
  auto readError = [&] { return util::Result<bool>{false, util::Error::Errno("read", path, errno ? errno : EIO)}; };
  if (std::fseek(f.get(), 0, SEEK_END) != 0) return readError();
  const long end = std::ftell(f.get());
  if (end < 0) return readError();
  const uint64_t size = static_cast<uint64_t>(end);
  uint64_t pos = 8;
  while (pos + 1 < size) {
    unsigned char head[8];
    // Keeps the subtraction of 12 below from wrapping. A cut-off chunk is answered with false and
    // no error, as in the in-memory walk.
    if (size - pos < 12) return {false, {}};
    if (std::fseek(f.get(), static_cast<long>(pos), SEEK_SET) != 0 || std::fread(head, 1, 8, f.get()) != 8) {
      return readError();
    }
    const uint64_t len = uint64_t{head[0]} << 24 | uint64_t{head[1]} << 16 | uint64_t{head[2]} << 8 | head[3];
    // The chunk fits in the file, so pos never passes size and size - pos cannot wrap on the next
    // round.
    if (len > size - pos - 12) return {false, {}};
    const std::string_view type(reinterpret_cast<const char*>(head + 4), 4);
    if (type == "sRGB" || type == "gAMA" || type == "iCCP") return {true, {}};
    pos += len + 12;
  }
  return {false, {}};
}

}  // namespace img
