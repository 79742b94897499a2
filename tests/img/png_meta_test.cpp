/*
 * Pins down how PNG chunks are scanned for a colour profile, parsed and edited, with chunk streams
 * put together in memory. The profile cases run the same bytes through the in-memory scan and the
 * file scan and expect equal answers. The other tests parse a chunk, change it through SetData or
 * SetType, and follow the stored CRC and the dirty flag, which can move separately. Parsed data
 * points into the input, so the buffers are named locals that outlive the chunks.
 */
#include "img/png_meta.h"

#include <gtest/gtest.h>
#include <zlib.h>

#include <string>

#include "img/test_images.h"
#include "support/temp_dir.h"

namespace img {
namespace {

using testimg::BE32;
using testimg::Chunk;
using testimg::kPngSignature;
using testing_support::TempDir;

struct ProfileCase {
  const char* label;
  std::string bytes;
  bool want;
};

TEST(PNGExistColorProfile, Cases) {
  const std::string ihdr = testimg::PngHeaderChunk(4, 3);
  const std::string idat = testimg::PngDataChunk(4, 3);
  const std::string iend = Chunk("IEND", "");
  const std::string gama = Chunk("gAMA", BE32(45455));
  const std::string srgb = Chunk("sRGB", std::string(1, '\0'));
  // The explicit length keeps the NULs. The single x is no deflated profile, yet the case expects
  // true, so the chunk's presence is enough.
  const std::string iccp = Chunk("iCCP", std::string("name\0\0x", 7));
  const std::string chrm = Chunk("cHRM", std::string(32, '\1'));
  std::string badCrc = srgb;
  badCrc.back() ^= 0x55;
  // In the case of two stray bytes then sRGB, the next length is read as x, y, 0, 0, or
  // 0x78790000, far past the end, so the scan stops before it can meet sRGB.
  const ProfileCase cases[] = {
      {"empty", "", false},
      {"signature alone", kPngSignature, false},
      {"plain image", kPngSignature + ihdr + idat + iend, false},
      {"sRGB", kPngSignature + ihdr + srgb + idat + iend, true},
      {"iCCP", kPngSignature + ihdr + iccp + idat + iend, true},
      {"gAMA before data", kPngSignature + ihdr + gama + idat + iend, true},
      {"gAMA after data", kPngSignature + ihdr + idat + gama + iend, true},
      {"gAMA after IEND", kPngSignature + ihdr + idat + iend + gama, true},
      {"cHRM only", kPngSignature + ihdr + chrm + idat + iend, false},
      {"srgb in lower case", kPngSignature + ihdr + Chunk("srgb", "\x01") + idat + iend, false},
      {"GAMA in upper case", kPngSignature + ihdr + Chunk("GAMA", BE32(1)) + idat + iend, false},
      {"CRC is not checked", kPngSignature + ihdr + badCrc + idat + iend, true},
      {"signature is not checked", std::string(8, 'x') + gama, true},
      {"truncated chunk ends the scan", kPngSignature + ihdr + idat.substr(0, idat.size() - 5) + gama, false},
      {"truncated after a qualifying chunk", kPngSignature + ihdr + gama + idat.substr(0, idat.size() - 5), true},
      {"declared length past the end", kPngSignature + BE32(0xFFFFFFFF) + "sRGB" + std::string(8, '\0'), false},
      {"one stray byte after IEND", kPngSignature + ihdr + idat + iend + "x", false},
      {"two stray bytes then sRGB", kPngSignature + ihdr + idat + iend + "xy" + srgb, false},
      {"eleven stray bytes", kPngSignature + ihdr + idat + iend + std::string(11, 'z'), false},
      {"stray bytes after a qualifying chunk", kPngSignature + ihdr + gama + idat + iend + "xyz", true},
      {"chunk shorter than twelve bytes", kPngSignature + std::string("\0\0\0\0sRGB", 8), false},
  };
  // The file form walks the same chunks without reading their data.
  TempDir dir;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    EXPECT_EQ(PNGExistColorProfile(c.bytes), c.want);
    auto fromFile = PNGFileExistColorProfile(dir.Write("p.png", c.bytes));
    // Damaged or empty content still gets an answer, not an error; a file that does not exist is
    // an error, as the check after the loop shows.
    EXPECT_TRUE(fromFile.err.Ok()) << fromFile.err.Message();
    EXPECT_EQ(fromFile.value, c.want);
  }
  EXPECT_FALSE(PNGFileExistColorProfile(dir / "missing.png").err.Ok());
}

// A chunk takes at least 12 bytes, so 11 is one short. In 32 bits, 0xFFFFFFF4 + 12 wraps to 0 and
// 0xFFFFFFFF + 12 to 11, which would pass for a fit in these 12-byte inputs.
TEST(ParsePNGChunk, LengthErrors) {
  const std::string cases[] = {
      "",
      std::string(11, '\0'),
      BE32(1) + "IEND" + BE32(0),             // one data byte missing
      BE32(0xFFFFFFFF) + "IDAT" + BE32(0),    // no overflow on a huge length
      BE32(0xFFFFFFF4) + "IDAT" + BE32(0),
  };
  for (const auto& bytes : cases) {
    SCOPED_TRACE(bytes.size());
    auto r = ParsePNGChunk(bytes);
    EXPECT_EQ(r.err.Message(), "LEN ERROR");
    // A failed parse still yields a chunk whose methods can be called, empty like a default one.
    EXPECT_EQ(r.value.TypeName(), "");
    EXPECT_TRUE(r.value.Data().empty());
    EXPECT_FALSE(r.value.IsValid());
    EXPECT_EQ(r.value.Bytes(), "");
  }
}

TEST(ParsePNGChunk, ViewsIntoTheBuffer) {
  const std::string gama = Chunk("gAMA", std::string("\x00\x00\xB1\x8F", 4));
  const std::string buffer = gama + "trailing bytes are ignored";
  auto r = ParsePNGChunk(buffer);
  ASSERT_TRUE(r.err.Ok());
  const PNGChunk& c = r.value;
  EXPECT_EQ(c.TypeName(), "gAMA");
  EXPECT_EQ(c.Data().data(), buffer.data() + 8);  // not a copy
  EXPECT_EQ(c.Data().size(), 4u);
  EXPECT_FALSE(c.IsDirty());
  EXPECT_TRUE(c.IsValid());
  EXPECT_EQ(c.Length(), 16u);
  EXPECT_EQ(c.Bytes(), gama);
  // The data prints as decimal bytes: 0xB1 is 177 and 0x8F is 143.
  EXPECT_EQ(c.String(), "<gAMA {4} [0 0 177 143]>");
}

TEST(ParsePNGChunk, EmptyDataChunk) {
  const std::string iend = Chunk("IEND", "");
  ASSERT_EQ(iend.size(), 12u);
  auto r = ParsePNGChunk(iend);
  ASSERT_TRUE(r.err.Ok());
  EXPECT_TRUE(r.value.Data().empty());
  EXPECT_TRUE(r.value.IsValid());
  EXPECT_EQ(r.value.String(), "<IEND {0} []>");
  EXPECT_EQ(r.value.Length(), 12u);
  EXPECT_EQ(r.value.Bytes(), iend);
}

TEST(ParsePNGChunk, DamagedCrcIsKeptButInvalid) {
  std::string bytes = Chunk("tEXt", "key\0value");
  // Flips a bit of the stored CRC; the parse still succeeds, and it is IsValid that reports the
  // mismatch.
  bytes[bytes.size() - 1] ^= 1;
  auto r = ParsePNGChunk(bytes);
  ASSERT_TRUE(r.err.Ok());
  EXPECT_FALSE(r.value.IsValid());
  EXPECT_EQ(r.value.Bytes(), bytes);  // unchanged chunks reproduce the stored CRC
}

TEST(PNGChunk, EveryChunkOfAWholePngIsValid) {
  const std::string png = testimg::Png(5, 4, Chunk("gAMA", BE32(45455)), Chunk("tEXt", std::string("a\0b", 3)));
  size_t pos = 8;
  std::string rebuilt = png.substr(0, 8);
  while (pos < png.size()) {
    auto r = ParsePNGChunk(std::string_view(png).substr(pos));
    ASSERT_TRUE(r.err.Ok()) << pos;
    EXPECT_TRUE(r.value.IsValid()) << r.value.TypeName();
    rebuilt += r.value.Bytes();
    // Length covers the 12 bytes of framing too, so pos lands on the next chunk's length field.
    pos += r.value.Length();
  }
  EXPECT_EQ(rebuilt, png);
}

TEST(PNGChunk, SetDataMakesItDirtyUntilCRC) {
  const std::string buffer = Chunk("tEXt", "old");
  auto r = ParsePNGChunk(buffer);
  ASSERT_TRUE(r.err.Ok());
  PNGChunk c = r.value;
  const std::string data = "thirteen byte";
  c.SetData(data);
  EXPECT_TRUE(c.IsDirty());
  EXPECT_FALSE(c.IsValid());
  // 13 data bytes plus 12 of framing.
  EXPECT_EQ(c.Length(), 25u);
  EXPECT_EQ(c.Data(), data);

  // Bytes shows the fresh CRC but leaves the chunk as it was.
  EXPECT_EQ(c.Bytes(), Chunk("tEXt", data));
  EXPECT_TRUE(c.IsDirty());
  EXPECT_FALSE(c.IsValid());

  // Unlike Bytes, CRC stores the new value and clears the dirty flag.
  std::string crc = c.CRC();
  EXPECT_FALSE(c.IsDirty());
  EXPECT_TRUE(c.IsValid());
  EXPECT_EQ(crc, Chunk("tEXt", data).substr(8 + data.size()));
  EXPECT_EQ(c.Bytes(), Chunk("tEXt", data));
}

TEST(PNGChunk, RefreshCRCLeavesDirtyFlag) {
  const std::string buffer = Chunk("tEXt", "old");
  PNGChunk c = ParsePNGChunk(buffer).value;
  c.SetData("new");
  // RefreshCRC stores a matching CRC but does not clear the flag as CRC does, so a valid chunk can
  // still be dirty.
  c.RefreshCRC();
  EXPECT_TRUE(c.IsValid());
  EXPECT_TRUE(c.IsDirty());
}

TEST(PNGChunk, SetType) {
  const std::string buffer = Chunk("tEXt", "abc");
  struct Case {
    std::string typ;
    const char* wantErr;
  };
  const Case cases[] = {{"zTXtx", "type too long"}, {"zTX", "type too short"}, {"", "type too short"}};
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.typ);
    PNGChunk c = ParsePNGChunk(buffer).value;
    EXPECT_EQ(c.SetType(tc.typ).Message(), tc.wantErr);
    // A refused type leaves the chunk as parsed, its flag and CRC included.
    EXPECT_EQ(c.TypeName(), "tEXt");
    EXPECT_FALSE(c.IsDirty());
    EXPECT_TRUE(c.IsValid());
  }
  PNGChunk c = ParsePNGChunk(buffer).value;
  const std::string typ = "zTXt";
  EXPECT_TRUE(c.SetType(typ).Ok());
  EXPECT_EQ(c.TypeName(), "zTXt");
  EXPECT_TRUE(c.IsDirty());
  // The CRC covers the type as well as the data, so a new type alone makes the stored one stale.
  EXPECT_FALSE(c.IsValid());
  (void)c.CRC();
  EXPECT_EQ(c.Bytes(), Chunk("zTXt", "abc"));
}

TEST(PNGChunk, EmptyChunk) {
  PNGChunk c;
  EXPECT_FALSE(c.IsValid());
  // Length counts the 12 bytes of framing even though a default chunk has no type and no CRC.
  EXPECT_EQ(c.Length(), 12u);
  EXPECT_EQ(c.CRC(), "");
  EXPECT_EQ(c.String(), "< {0} []>");
}

}  // namespace
}  // namespace img
