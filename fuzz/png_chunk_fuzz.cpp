// Fuzzes the PNG chunk reader, the chunk's file form and CRC, and the colour
// profile scan over whole files.
#include <zlib.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "img/png_meta.h"

namespace {

uint32_t crcOf(std::string_view typ, std::string_view data) {
  uLong c = crc32(0, nullptr, 0);
  c = crc32(c, reinterpret_cast<const Bytef*>(typ.data()), static_cast<uInt>(typ.size()));
  c = crc32(c, reinterpret_cast<const Bytef*>(data.data()), static_cast<uInt>(data.size()));
  return static_cast<uint32_t>(c);
}

uint32_t be32(std::string_view s) {
  auto b = [&](size_t i) { return uint32_t{static_cast<unsigned char>(s[i])}; };
  return b(0) << 24 | b(1) << 16 | b(2) << 8 | b(3);
}

void check(bool ok) {
  if (!ok) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  (void)img::PNGExistColorProfile(bytes);

  auto [chunk, err] = img::ParsePNGChunk(bytes);
  if (err) {
    check(chunk.Bytes().empty() && chunk.CRC().empty());
    return 0;
  }
  const uint32_t length = be32(bytes);
  check(chunk.Length() == length + 12 && chunk.Data().size() == length);
  check(chunk.TypeName() == bytes.substr(4, 4));
  // A parsed chunk is not dirty, so its file form is the bytes it came from.
  check(!chunk.IsDirty());
  check(chunk.Bytes() == bytes.substr(0, size_t{length} + 12));
  check(chunk.IsValid() == (be32(bytes.substr(8 + length, 4)) == crcOf(bytes.substr(4, 4), chunk.Data())));
  (void)chunk.String();

  // Edited: a new type (the first four bytes) and the data minus its first
  // byte; after CRC() the chunk is valid and clean again.
  img::PNGChunk edited = chunk;
  check(edited.SetType(bytes.substr(0, 4)).Ok());
  check(!edited.SetType(bytes.substr(0, 3)).Ok() && !edited.SetType(bytes.substr(0, 5)).Ok());
  edited.SetData(chunk.Data().substr(chunk.Data().empty() ? 0 : 1));
  check(edited.IsDirty());
  const std::string edBytes = edited.Bytes();
  const std::string crc = edited.CRC();
  check(!edited.IsDirty() && edited.IsValid() && crc.size() == 4 && edBytes.size() == edited.Length());
  check(edBytes == edited.Bytes() && edBytes.substr(edBytes.size() - 4) == crc);
  (void)edited.String();

  // The file form parses back to the same chunk.
  auto [again, againErr] = img::ParsePNGChunk(edBytes);
  check(againErr.Ok() && again.Bytes() == edBytes && again.IsValid());
  return 0;
}
