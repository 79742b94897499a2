// PNG chunks as views into a file's bytes, and the test of whether a PNG
// carries colour information (sRGB, gAMA or iCCP).
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

#include "util/error.h"

namespace img {

// One PNG chunk: 4-byte big-endian data length, 4-byte type, data, 4-byte
// big-endian CRC-32 of type and data.
//
// Lifetime: the type and the data are views. A chunk made by ParsePNGChunk
// points into the parsed buffer, and SetType/SetData keep the bytes they are
// given without copying them; the caller keeps those buffers alive (and
// unchanged) for as long as the chunk is used. The length and CRC fields are
// 4-byte values held by the chunk itself, so chunks may be copied freely.
class PNGChunk {
 public:
  PNGChunk() = default;  // the empty chunk: no bytes at all in any field

  // The type as text, e.g. "IHDR".
  std::string TypeName() const { return std::string(typ_); }
  std::string_view Data() const { return data_; }
  // True when the type or data changed since the CRC was last brought up to date.
  bool IsDirty() const { return dirty_; }
  // True when the stored CRC equals the CRC-32 of type followed by data; a
  // chunk without a full 4-byte CRC is not valid.
  bool IsValid() const;
  // The chunk's whole size in a file: data length + 12 (modulo 2^32).
  uint32_t Length() const;
  // The file form: length, type, data, and the CRC as CRC() would give it
  // (freshly computed when dirty). Leaves the chunk unchanged.
  std::string Bytes() const;
  // "<TYPE {N} [b0 b1 ...]>" with N the number of data bytes and the data bytes in decimal.
  std::string String() const;

  // Exactly 4 bytes become the type and set the dirty flag. More gives the
  // error "type too long", fewer "type too short"; then nothing changes.
  util::Error SetType(std::string_view typ);
  // The bytes become the data; the length field follows; sets the dirty flag.
  void SetData(std::string_view data);
  // Stores the CRC-32 of type and data; the dirty flag is left as it is.
  void RefreshCRC();
  // When dirty, refreshes the CRC and clears the flag. Returns the stored CRC
  // bytes (empty for the empty chunk).
  std::string CRC();

 private:
  friend util::Result<PNGChunk> ParsePNGChunk(std::string_view bytes);

  // A field of at most four bytes held by value.
  struct Quad {
    std::array<char, 4> b{};
    uint8_t n = 0;
    std::string_view view() const { return std::string_view(b.data(), n); }
  };
  static Quad quadOf(uint32_t v);
  uint32_t computeCRC() const;

  Quad dataLength_;
  std::string_view typ_;
  std::string_view data_;
  Quad crc_;
  bool dirty_ = false;
};

// Reads the chunk that begins at bytes[0]. Fails with "LEN ERROR" (and the
// empty chunk) when fewer than 12 bytes are given or the declared data length
// exceeds the bytes given minus 12. The CRC is not checked, the type not
// tested; bytes after the chunk are ignored. Never reads outside `bytes`.
util::Result<PNGChunk> ParsePNGChunk(std::string_view bytes);

// True when the PNG file `png` holds an "sRGB", "gAMA" or "iCCP" chunk
// anywhere (case-sensitive). The first 8 bytes are skipped unchecked; chunks
// are walked in file order until one qualifies, fewer than two bytes remain,
// or a chunk does not fit (false). Copies no chunk data.
bool PNGExistColorProfile(std::string_view png);

// The same answer for the file at `path`, read chunk header by chunk header
// (the image data is skipped, not read). Errors: the file's open or read error.
util::Result<bool> PNGFileExistColorProfile(const std::string& path);

}  // namespace img
