// Small images made in memory for the img tests, and checks that decode them
// fully (libpng, libjpeg, giflib) or read a WebP header.
#pragma once

#include <gif_lib.h>
#include <png.h>
#include <zlib.h>

#include <csetjmp>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include <jpeglib.h>

namespace img::testimg {

// The default value, 0 by 0 with ok false, is what the readers below return for input they reject.
// Equality includes ok, so a failed read never compares equal to a successful one.
struct Size {
  int width = 0;
  int height = 0;
  bool ok = false;
  bool operator==(const Size& o) const { return width == o.width && height == o.height && ok == o.ok; }
};

inline std::string BE32(uint32_t v) {
  // Each narrowing cast keeps the low eight bits of the shifted value, so the bytes come out most
  // significant first: 258 gives 00 00 01 02.
  return {static_cast<char>(v >> 24), static_cast<char>(v >> 16), static_cast<char>(v >> 8), static_cast<char>(v)};
}

// One PNG chunk in file form with a correct CRC.
inline std::string Chunk(const std::string& type, const std::string& data) {
  // A null buffer makes crc32 return its starting value. The checksum then covers the type and the
  // data but not the length field, as PNG requires.
  uLong crc = crc32(0L, Z_NULL, 0);
  crc = crc32(crc, reinterpret_cast<const Bytef*>(type.data()), static_cast<uInt>(type.size()));
  crc = crc32(crc, reinterpret_cast<const Bytef*>(data.data()), static_cast<uInt>(data.size()));
  return BE32(static_cast<uint32_t>(data.size())) + type + data + BE32(static_cast<uint32_t>(crc));
}

inline const std::string kPngSignature("\x89PNG\r\n\x1a\n", 8);

// A photo-like RGB test pattern: smooth gradients with some texture.
inline std::vector<uint8_t> Pattern(int w, int h, int comps = 3) {
  // Rows are packed without padding, comps bytes to a pixel. The noise starts from the same seed
  // on each call, so equal arguments give identical samples.
  std::vector<uint8_t> px(static_cast<size_t>(w) * h * comps);
  uint32_t noise = 12345;
  for (int y = 0; y < h; ++y) {
    for (int x = 0; x < w; ++x) {
      noise = noise * 1103515245u + 12345u;
      // The remainder is 0 to 8, so n lies between -4 and 4. One n is shared by all samples of a
      // pixel, which makes the noise change brightness more than hue.
      int n = static_cast<int>((noise >> 16) % 9) - 4;
      // The first two ramps run from 0 to 255 across the picture; with w = 5, x = 2 gives 510 / 4
      // = 127. A side of one pixel divides by 1 instead of 0. The third value steps between 68,
      // 128 and 188.
      int v[3] = {(x * 255) / (w > 1 ? w - 1 : 1), (y * 255) / (h > 1 ? h - 1 : 1),
                  128 + static_cast<int>(60 * ((x / 7 + y / 5) % 3 - 1))};
      for (int c = 0; c < comps; ++c) {
        int val = v[c % 3] + n;
        // Noise can push a ramp's end out of range, and a bare cast would wrap -3 to 253, so the
        // value is clamped first.
        px[(static_cast<size_t>(y) * w + x) * comps + c] = static_cast<uint8_t>(val < 0 ? 0 : val > 255 ? 255 : val);
      }
    }
  }
  return px;
}

// The IHDR and IDAT chunks of an 8-bit RGB PNG of the pattern.
inline std::string PngHeaderChunk(int w, int h) {
  // The explicit length keeps the trailing zero bytes, the first of which would otherwise end the
  // string.
  return Chunk("IHDR", BE32(w) + BE32(h) + std::string("\x08\x02\x00\x00\x00", 5));
}
inline std::string PngDataChunk(int w, int h) {
  auto px = Pattern(w, h);
  std::string raw;
  for (int y = 0; y < h; ++y) {
    // PNG puts a filter type byte before each row, and 0 means unfiltered. A 2 by 2 picture
    // therefore has 2 * (1 + 6) = 14 raw bytes.
    raw += '\0';
    raw.append(reinterpret_cast<const char*>(px.data()) + static_cast<size_t>(y) * w * 3, static_cast<size_t>(w) * 3);
  }
  // n goes in as the room available and comes back as the bytes written. compressBound gives the
  // worst case, so the string is cut to the true length afterwards.
  uLongf n = compressBound(static_cast<uLong>(raw.size()));
  std::string z(n, '\0');
  compress2(reinterpret_cast<Bytef*>(z.data()), &n, reinterpret_cast<const Bytef*>(raw.data()),
            static_cast<uLong>(raw.size()), 1);
  z.resize(n);
  return Chunk("IDAT", z);
}
// A whole PNG; `beforeData` and `afterData` are extra chunks placed around IDAT.
inline std::string Png(int w, int h, const std::string& beforeData = "", const std::string& afterData = "") {
  // IHDR has to come first and IEND last. The extra strings are inserted as they are, so they must
  // already be whole chunks such as Chunk returns.
  return kPngSignature + PngHeaderChunk(w, h) + beforeData + PngDataChunk(w, h) + afterData + Chunk("IEND", "");
}

// Decodes a whole PNG; ok only when every pixel decodes.
inline Size PngSize(const std::string& bytes) {
  png_image image;
  // libpng's simplified API expects a zeroed structure with its version set before the first call.
  std::memset(&image, 0, sizeof image);
  image.version = PNG_IMAGE_VERSION;
  if (!png_image_begin_read_from_memory(&image, bytes.data(), bytes.size())) return {};
  // The format must be chosen before PNG_IMAGE_SIZE, which computes the buffer size from it: four
  // bytes a pixel here.
  image.format = PNG_FORMAT_RGBA;
  std::vector<uint8_t> buf(PNG_IMAGE_SIZE(image));
  // The begin call read just the header, so damaged pixel data shows up here. A row stride of 0
  // selects tightly packed rows, which matches the buffer.
  if (!png_image_finish_read(&image, nullptr, buf.data(), 0, nullptr)) {
    png_image_free(&image);
    return {};
  }
  return {static_cast<int>(image.width), static_cast<int>(image.height), true};
}

struct JpegMarker {
  int code;  // JPEG_APP0 + n or JPEG_COM
  std::string data;
};

// Encodes the given samples (1 or 3 components) as a baseline JPEG with the given markers.
inline std::string JpegOf(const std::vector<uint8_t>& px, int w, int h, int comps, int quality,
                          const std::vector<JpegMarker>& markers = {}, bool jfif = true) {
  jpeg_compress_struct c;
  jpeg_error_mgr jerr;
  // The error manager has to be in place before the compressor is created, because creation can
  // already report errors. The standard one ends the process on a fatal error.
  c.err = jpeg_std_error(&jerr);
  jpeg_create_compress(&c);
  unsigned char* out = nullptr;
  unsigned long outSize = 0;
  // With a null pointer and size 0 the library allocates the output itself with malloc. The
  // pointer and size are final after jpeg_finish_compress, and this function must free the buffer.
  jpeg_mem_dest(&c, &out, &outSize);
  c.image_width = static_cast<JDIMENSION>(w);
  c.image_height = static_cast<JDIMENSION>(h);
  c.input_components = comps;
  c.in_color_space = comps == 1 ? JCS_GRAYSCALE : JCS_RGB;
  // The defaults depend on in_color_space and overwrite other settings, so the input description
  // comes before this call and the quality and JFIF choices after it.
  jpeg_set_defaults(&c);
  jpeg_set_quality(&c, quality, TRUE);
  c.write_JFIF_header = jfif ? TRUE : FALSE;
  jpeg_start_compress(&c, TRUE);
  // libjpeg accepts extra markers only between the start of compression and the first scanline.
  for (const auto& m : markers) {
    jpeg_write_marker(&c, m.code, reinterpret_cast<const JOCTET*>(m.data.data()),
                      static_cast<unsigned>(m.data.size()));
  }
  while (c.next_scanline < c.image_height) {
    JSAMPROW row = const_cast<uint8_t*>(px.data()) + static_cast<size_t>(c.next_scanline) * w * comps;
    jpeg_write_scanlines(&c, &row, 1);
  }
  jpeg_finish_compress(&c);
  jpeg_destroy_compress(&c);
  std::string s(reinterpret_cast<char*>(out), outSize);
  std::free(out);
  return s;
}

// The test pattern as a baseline JPEG.
inline std::string Jpeg(int w, int h, int comps, int quality, const std::vector<JpegMarker>& markers = {},
                        bool jfif = true) {
  return JpegOf(Pattern(w, h, comps), w, h, comps, quality, markers, jfif);
}

// After a failed decode size.ok is false, but the other fields may still hold what was read before
// the error.
struct DecodedJpeg {
  Size size;
  int components = 0;
  bool progressive = false;
  int warnings = 0;
  std::vector<JpegMarker> markers;  // every APPn and COM, in file order
  std::vector<uint8_t> pixels;      // decoded samples
  std::vector<int> quant0;          // quantisation table 0, natural order
  int hSamp = 0;                    // sampling factors of the first component
  int vSamp = 0;
  bool jfif = false;
  bool adobe = false;
};

namespace detail {
struct JpegErr {
  // This must stay the first member: libjpeg hands back a pointer to it, and jpegErrorExit casts
  // that pointer to JpegErr to reach jump.
  jpeg_error_mgr pub;
  jmp_buf jump;
};
// libjpeg requires that error_exit does not return, so control jumps back to the setjmp in
// decodeJpegInto.
inline void jpegErrorExit(j_common_ptr c) { std::longjmp(reinterpret_cast<JpegErr*>(c->err)->jump, 1); }
inline void jpegQuiet(j_common_ptr, int) {}
// No destructible locals live across the setjmp.
inline bool decodeJpegInto(const std::string& bytes, jpeg_decompress_struct* d, JpegErr* err, DecodedJpeg* out) {
  // A library error during the calls below lands here a second time and becomes false. The caller
  // owns the decompressor and destroys it on either result.
  if (setjmp(err->jump)) return false;
  jpeg_mem_src(d, reinterpret_cast<const unsigned char*>(bytes.data()), static_cast<unsigned long>(bytes.size()));
  // Markers are discarded unless saving is requested before the header is read. The limit 0xFFFF
  // exceeds the longest possible segment, so none is cut short.
  for (int m = 0; m < 16; ++m) jpeg_save_markers(d, JPEG_APP0 + m, 0xFFFF);
  jpeg_save_markers(d, JPEG_COM, 0xFFFF);
  if (jpeg_read_header(d, TRUE) != JPEG_HEADER_OK) return false;
  for (jpeg_saved_marker_ptr m = d->marker_list; m != nullptr; m = m->next) {
    out->markers.push_back({m->marker, std::string(reinterpret_cast<char*>(m->data), m->data_length)});
  }
  out->progressive = d->progressive_mode != 0;
  out->jfif = d->saw_JFIF_marker != 0;
  out->adobe = d->saw_Adobe_marker != 0;
  out->hSamp = d->comp_info[0].h_samp_factor;
  out->vSamp = d->comp_info[0].v_samp_factor;
  if (d->quant_tbl_ptrs[0] != nullptr) {
    for (int i = 0; i < DCTSIZE2; ++i) out->quant0.push_back(d->quant_tbl_ptrs[0]->quantval[i]);
  }
  // The output width and component count are settled by this call, so the stride can be computed
  // only after it.
  jpeg_start_decompress(d);
  out->components = d->output_components;
  size_t stride = static_cast<size_t>(d->output_width) * d->output_components;
  out->pixels.resize(stride * d->output_height);
  while (d->output_scanline < d->output_height) {
    JSAMPROW row = out->pixels.data() + stride * d->output_scanline;
    jpeg_read_scanlines(d, &row, 1);
  }
  jpeg_finish_decompress(d);
  // Set last, so ok means that each row was read and the decoder finished.
  out->size = {static_cast<int>(d->image_width), static_cast<int>(d->image_height), true};
  out->warnings = static_cast<int>(d->err->num_warnings);
  return true;
}
}  // namespace detail

inline DecodedJpeg DecodeJpeg(const std::string& bytes) {
  DecodedJpeg out;
  jpeg_decompress_struct d;
  detail::JpegErr err;
  d.err = jpeg_std_error(&err.pub);
  err.pub.error_exit = detail::jpegErrorExit;
  err.pub.emit_message = detail::jpegQuiet;
  jpeg_create_decompress(&d);
  if (!detail::decodeJpegInto(bytes, &d, &err, &out)) out.size = {};
  jpeg_destroy_decompress(&d);
  return out;
}

namespace detail {
// The writer uses out and the reader uses in and pos; the unused pointer is null. Both strings are
// borrowed and must outlive the giflib handle.
struct GifBuffer {
  std::string* out;
  const std::string* in;
  size_t pos;
};
inline int gifWrite(GifFileType* g, const GifByteType* b, int n) {
  static_cast<GifBuffer*>(g->UserData)->out->append(reinterpret_cast<const char*>(b), static_cast<size_t>(n));
  return n;
}
inline int gifRead(GifFileType* g, GifByteType* b, int n) {
  auto* buf = static_cast<GifBuffer*>(g->UserData);
  // pos never passes the end, so this cannot underflow. With 3 bytes left a request for 10 copies
  // and reports 3, which giflib sees as a short read.
  size_t left = buf->in->size() - buf->pos;
  size_t k = static_cast<size_t>(n) < left ? static_cast<size_t>(n) : left;
  std::memcpy(b, buf->in->data() + buf->pos, k);
  buf->pos += k;
  return static_cast<int>(k);
}
}  // namespace detail

// A 256-colour GIF of the pattern (`frames` frames).
inline std::string Gif(int w, int h, int frames = 1) {
  std::string out;
  detail::GifBuffer buf{&out, nullptr, 0};
  int err = 0;
  GifFileType* g = EGifOpen(&buf, detail::gifWrite, &err);
  if (g == nullptr) return "";
  GifColorType colours[256];
  for (int i = 0; i < 256; ++i) {
    colours[i] = {static_cast<GifByteType>(i), static_cast<GifByteType>((i * 7) & 255),
                  static_cast<GifByteType>(255 - i)};
  }
  ColorMapObject* map = GifMakeMapObject(256, colours);
  EGifPutScreenDesc(g, w, h, 8, 0, map);
  auto px = Pattern(w, h, 1);
  for (int f = 0; f < frames; ++f) {
    // The null colour map makes the frame use the global one.
    EGifPutImageDesc(g, 0, 0, w, h, false, nullptr);
    for (int y = 0; y < h; ++y) {
      std::vector<GifPixelType> row(px.begin() + static_cast<long>(y) * w, px.begin() + static_cast<long>(y + 1) * w);
      // Each frame shifts the indices by 16 so that neighbouring frames differ; in frame 1, index
      // 250 wraps to 10.
      for (auto& p : row) p = static_cast<GifPixelType>((p + f * 16) & 255);
      EGifPutLine(g, row.data(), w);
    }
  }
  GifFreeMapObject(map);
  // Closing writes the trailer, so out is complete only after this call.
  EGifCloseFile(g, &err);
  return out;
}

// Decodes every frame of a GIF.
inline Size GifSize(const std::string& bytes) {
  detail::GifBuffer buf{nullptr, &bytes, 0};
  int err = 0;
  GifFileType* g = DGifOpen(&buf, detail::gifRead, &err);
  if (g == nullptr) return {};
  Size s;
  // The size is that of the logical screen, not of a frame. A file without frames is rejected even
  // when it parses.
  if (DGifSlurp(g) == GIF_OK && g->ImageCount > 0) s = {g->SWidth, g->SHeight, true};
  DGifCloseFile(g, &err);
  return s;
}

// Reads the canvas size from a WebP file's RIFF header (VP8, VP8L or VP8X).
inline Size WebpSize(const std::string& b) {
  // Going through uint8_t stops sign extension: byte 0xff must become 255, not 4294967295.
  auto u8 = [&](size_t i) { return static_cast<uint32_t>(static_cast<uint8_t>(b[i])); };
  // The length test comes first because u8 does not check its index, and 29 is the highest one
  // used below.
  if (b.size() < 30 || b.compare(0, 4, "RIFF") != 0 || b.compare(8, 4, "WEBP") != 0) return {};
  uint32_t riffSize = u8(4) | u8(5) << 8 | u8(6) << 16 | u8(7) << 24;
  // The RIFF size leaves out its own 8-byte header, so a 30-byte file stores 22. Cut or padded
  // files fail here.
  if (riffSize + 8 != b.size()) return {};
  std::string kind = b.substr(12, 4);
  if (kind == "VP8X") {
    // VP8X stores each side less one in 24 little-endian bits, so 639 means 640.
    return {static_cast<int>((u8(24) | u8(25) << 8 | u8(26) << 16) + 1),
            static_cast<int>((u8(27) | u8(28) << 8 | u8(29) << 16) + 1), true};
  }
  if (kind == "VP8L" && u8(20) == 0x2f) {
    uint32_t bits = u8(21) | u8(22) << 8 | u8(23) << 16 | u8(24) << 24;
    // Both sides are packed less one in 14 bits each: 99 in the low bits and 49 above them mean
    // 100 by 50.
    return {static_cast<int>((bits & 0x3fff) + 1), static_cast<int>(((bits >> 14) & 0x3fff) + 1), true};
  }
  if (kind == "VP8 " && u8(23) == 0x9d && u8(24) == 0x01 && u8(25) == 0x2a) {
    // Lossy frames store the side itself in 14 bits; the two bits above it are a scaling hint and
    // are masked off.
    return {static_cast<int>((u8(26) | u8(27) << 8) & 0x3fff), static_cast<int>((u8(28) | u8(29) << 8) & 0x3fff),
            true};
  }
  return {};
}

}  // namespace img::testimg
