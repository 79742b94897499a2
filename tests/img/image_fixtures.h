// Test-only encoders that make small PNG, JPEG and GIF files in memory, and
// a full-picture decoder for JPEG, so that thumbnail tests build their own inputs.
#pragma once

// clang-format off
#include <cstdio>
#include <jpeglib.h>
// clang-format on
#include <gif_lib.h>
#include <png.h>

#include <cstdint>
#include <cstring>
#include <functional>
#include <stdexcept>
#include <string>
#include <vector>

namespace fixtures {

// ---- PNG ----------------------------------------------------------------

struct PngSpec {
  uint32_t width = 0, height = 0;
  int colorType = PNG_COLOR_TYPE_RGB;
  int depth = 8;
  bool interlace = false;
  // Samples of pixel (x, y), each in 0 .. 2^depth − 1, channels per the colour type.
  std::function<std::vector<uint32_t>(uint32_t x, uint32_t y)> sample;
  // For PNG_COLOR_TYPE_PALETTE, sample returns an index into this list; an empty list writes no
  // PLTE chunk.
  std::vector<png_color> palette;
  std::vector<uint8_t> paletteAlpha;   // tRNS for a palette
  std::vector<uint16_t> trnsColor;     // tRNS for grey (1 value) or RGB (3 values)
};

// A palette pixel counts as one channel because its sample is an index. EncodePng sizes rows by
// this number, so sample must return just as many values per pixel.
inline int PngChannels(int colorType) {
  switch (colorType) {
    case PNG_COLOR_TYPE_GRAY: case PNG_COLOR_TYPE_PALETTE: return 1;
    case PNG_COLOR_TYPE_GRAY_ALPHA: return 2;
    case PNG_COLOR_TYPE_RGB: return 3;
    default: return 4;
  }
}

// libpng hands over the pointer given to png_set_write_fn, here the address of EncodePng's out, so
// that string has to stay in place until png_write_end is done.
inline void appendBytes(png_structp png, png_bytep data, size_t n) {
  static_cast<std::string*>(png_get_io_ptr(png))->append(reinterpret_cast<char*>(data), n);
}
// A string needs no flushing, but passing null instead would make libpng install its own flush,
// which treats the pointer as a FILE.
inline void noFlush(png_structp) {}
[[noreturn]] inline void pngThrow(png_structp, png_const_charp msg) { throw std::runtime_error(msg); }

inline std::string EncodePng(const PngSpec& s) {
  std::string out;
  png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, pngThrow, nullptr);
  png_infop info = png_create_info_struct(png);
  png_set_write_fn(png, &out, appendBytes, noFlush);
  png_set_compression_level(png, 1);
  // The header goes first because png_set_PLTE checks the palette against the colour type and
  // depth held in info.
  png_set_IHDR(png, info, s.width, s.height, s.depth, s.colorType,
               s.interlace ? PNG_INTERLACE_ADAM7 : PNG_INTERLACE_NONE, PNG_COMPRESSION_TYPE_DEFAULT,
               PNG_FILTER_TYPE_DEFAULT);
  if (!s.palette.empty()) png_set_PLTE(png, info, s.palette.data(), static_cast<int>(s.palette.size()));
  if (!s.paletteAlpha.empty()) {
    png_set_tRNS(png, info, s.paletteAlpha.data(), static_cast<int>(s.paletteAlpha.size()), nullptr);
  } else if (!s.trnsColor.empty()) {
    png_color_16 c{};
    // One value means grey; otherwise three are read, so the vector must hold exactly 1 or 3.
    if (s.trnsColor.size() == 1) c.gray = s.trnsColor[0];
    else c.red = s.trnsColor[0], c.green = s.trnsColor[1], c.blue = s.trnsColor[2];
    png_set_tRNS(png, info, nullptr, 0, &c);
  }
  png_write_info(png, info);
  const int channels = PngChannels(s.colorType);
  // Rounds up to whole bytes: 3 pixels of one 4-bit channel are 12 bits, and (12 + 7) / 8 gives 2.
  // Widening to size_t first keeps the product from wrapping at 32 bits.
  const size_t rowBytes = (size_t{s.width} * channels * s.depth + 7) / 8;
  // The rows must start at zero because short samples are ORed in. The whole picture is held since
  // Adam7 goes over it in several passes.
  std::vector<std::vector<uint8_t>> rows(s.height, std::vector<uint8_t>(rowBytes));
  for (uint32_t y = 0; y < s.height; ++y) {
    size_t bit = 0;
    for (uint32_t x = 0; x < s.width; ++x) {
      for (uint32_t v : s.sample(x, y)) {
        if (s.depth == 16) {
          rows[y][bit / 8] = static_cast<uint8_t>(v >> 8);
          rows[y][bit / 8 + 1] = static_cast<uint8_t>(v);
        } else {
          // Packs from the high end of the byte: at depth 4 the first sample shifts by 8 − 4 − 0 =
          // 4 and the second by 8 − 4 − 4 = 0. Below depth 8, a value over the range could spill
          // into its neighbour's bits.
          rows[y][bit / 8] |= static_cast<uint8_t>(v << (8 - s.depth - bit % 8));
        }
        bit += s.depth;
      }
    }
  }
  std::vector<png_bytep> pointers;
  for (auto& r : rows) pointers.push_back(r.data());
  png_write_image(png, pointers.data());
  png_write_end(png, info);
  png_destroy_write_struct(&png, &info);
  return out;
}

// An 8-bit RGBA picture from a colour function.
struct Rgba {
  uint8_t r, g, b, a;
};
using ColorFn = std::function<Rgba(uint32_t x, uint32_t y)>;

inline std::string EncodePngRgba(uint32_t w, uint32_t h, const ColorFn& color, bool alpha = true) {
  PngSpec s;
  s.width = w;
  s.height = h;
  s.colorType = alpha ? PNG_COLOR_TYPE_RGBA : PNG_COLOR_TYPE_RGB;
  s.sample = [&](uint32_t x, uint32_t y) {
    Rgba c = color(x, y);
    if (alpha) return std::vector<uint32_t>{c.r, c.g, c.b, c.a};
    return std::vector<uint32_t>{c.r, c.g, c.b};
  };
  return EncodePng(s);
}

// Decodes an 8-bit PNG to RGBA with libpng's simplified API.
inline std::vector<uint8_t> DecodePngRgba(const std::string& bytes, uint32_t* w, uint32_t* h, int* colorType) {
  png_image image{};
  image.version = PNG_IMAGE_VERSION;
  if (!png_image_begin_read_from_memory(&image, bytes.data(), bytes.size())) throw std::runtime_error(image.message);
  *w = image.width;
  *h = image.height;
  *colorType = (image.format & PNG_FORMAT_FLAG_ALPHA) ? PNG_COLOR_TYPE_RGBA : PNG_COLOR_TYPE_RGB;
  // Set after the file's own format has been read above, since this overwrites it, and before
  // PNG_IMAGE_SIZE, which depends on it. Pixels without alpha come out opaque.
  image.format = PNG_FORMAT_RGBA;
  std::vector<uint8_t> pixels(PNG_IMAGE_SIZE(image));
  if (!png_image_finish_read(&image, nullptr, pixels.data(), 0, nullptr)) throw std::runtime_error(image.message);
  return pixels;
}

// ---- JPEG ---------------------------------------------------------------

struct JpegSpec {
  uint32_t width = 0, height = 0;
  int quality = 90;
  bool progressive = false;
  J_COLOR_SPACE input = JCS_RGB;      // JCS_RGB, JCS_GRAYSCALE or JCS_CMYK
  J_COLOR_SPACE stored = JCS_UNKNOWN; // e.g. JCS_YCCK; default: libjpeg's choice
  int orientation = 0;                // EXIF orientation to write; 0 writes none
  std::vector<jpeg_scan_info> scans;  // a progressive scan script; empty: libjpeg's own
  int restartInterval = 0;            // MCUs between restart markers; 0 writes none
  int lumaH = 0, lumaV = 0;           // the first component's sampling; 0 keeps libjpeg's 2 × 2
  // Writes the samples of pixel (x, y): 3, 1 or 4 values per the input colour space.
  std::function<void(uint32_t x, uint32_t y, uint8_t* out)> sample;
};

// libjpeg's standard error_exit ends the process; this one turns the failure into an exception
// with the formatted message. Such a handler must not return to libjpeg.
[[noreturn]] inline void jpegThrow(j_common_ptr cinfo) {
  char msg[JMSG_LENGTH_MAX];
  (*cinfo->err->format_message)(cinfo, msg);
  throw std::runtime_error(msg);
}

// An APP1 payload holding a TIFF structure with one orientation entry.
inline std::string ExifApp1(int orientation, bool bigEndian = true) {
  // The explicit length keeps the two NULs. TIFF offsets count from the byte after these six.
  std::string e("Exif\0\0", 6);
  auto put16 = [&](uint16_t v) {
    if (bigEndian) e += char(v >> 8), e += char(v & 0xff);
    else e += char(v & 0xff), e += char(v >> 8);
  };
  auto put32 = [&](uint32_t v) {
    if (bigEndian) put16(uint16_t(v >> 16)), put16(uint16_t(v));
    else put16(uint16_t(v)), put16(uint16_t(v >> 16));
  };
  e += bigEndian ? "MM" : "II";
  put16(42);
  // The directory starts 8 bytes in, straight after the byte-order mark (2), the 42 (2) and this
  // offset (4).
  put32(8);
  put16(2);                                        // two entries
  put16(0x010F), put16(2), put32(1), put32(0);     // Make (ASCII), ignored
  // A SHORT sits in the first two bytes of the four-byte value field in either byte order, so the
  // zero padding comes after it.
  put16(0x0112), put16(3), put32(1), put16(uint16_t(orientation)), put16(0);
  put32(0);
  return e;
}

inline std::string EncodeJpeg(const JpegSpec& s) {
  jpeg_compress_struct cinfo{};
  jpeg_error_mgr err{};
  cinfo.err = jpeg_std_error(&err);
  err.error_exit = jpegThrow;
  jpeg_create_compress(&cinfo);
  // A null buffer and zero size make jpeg_mem_dest allocate with malloc, which is why this
  // function frees the result itself.
  unsigned char* buffer = nullptr;
  unsigned long size = 0;
  jpeg_mem_dest(&cinfo, &buffer, &size);
  cinfo.image_width = s.width;
  cinfo.image_height = s.height;
  cinfo.in_color_space = s.input;
  cinfo.input_components = s.input == JCS_GRAYSCALE ? 1 : s.input == JCS_CMYK ? 4 : 3;
  // Reads in_color_space, so that must be set already, and resets the other parameters, so the
  // overrides have to follow.
  jpeg_set_defaults(&cinfo);
  // Also resets the sampling factors, so it must come before lumaH and lumaV are applied.
  if (s.stored != JCS_UNKNOWN) jpeg_set_colorspace(&cinfo, s.stored);
  jpeg_set_quality(&cinfo, s.quality, TRUE);
  if (s.progressive) jpeg_simple_progression(&cinfo);
  cinfo.restart_interval = static_cast<unsigned>(s.restartInterval);
  if (s.lumaH) cinfo.comp_info[0].h_samp_factor = s.lumaH;
  if (s.lumaV) cinfo.comp_info[0].v_samp_factor = s.lumaV;
  // Replaces the script of jpeg_simple_progression. libjpeg keeps the pointer, which holds because
  // s lives through this call.
  if (!s.scans.empty()) {
    cinfo.scan_info = s.scans.data();
    cinfo.num_scans = static_cast<int>(s.scans.size());
  }
  jpeg_start_compress(&cinfo, TRUE);
  // Extra markers have to go between jpeg_start_compress and the first scanline.
  if (s.orientation) {
    std::string app1 = ExifApp1(s.orientation);
    jpeg_write_marker(&cinfo, JPEG_APP0 + 1, reinterpret_cast<const JOCTET*>(app1.data()),
                      static_cast<unsigned>(app1.size()));
  }
  std::vector<uint8_t> row(size_t{s.width} * cinfo.input_components);
  for (uint32_t y = 0; y < s.height; ++y) {
    for (uint32_t x = 0; x < s.width; ++x) s.sample(x, y, &row[size_t{x} * cinfo.input_components]);
    JSAMPROW p = row.data();
    jpeg_write_scanlines(&cinfo, &p, 1);
  }
  // Flushes the remaining data and stores the final address and size, so buffer and size are read
  // after this; destroying cinfo does not free the buffer.
  jpeg_finish_compress(&cinfo);
  jpeg_destroy_compress(&cinfo);
  std::string out(reinterpret_cast<char*>(buffer), size);
  std::free(buffer);
  return out;
}

inline std::string EncodeJpegRgb(uint32_t w, uint32_t h, const ColorFn& color, bool progressive = false,
                                 int quality = 90) {
  JpegSpec s;
  s.width = w;
  s.height = h;
  s.progressive = progressive;
  s.quality = quality;
  s.sample = [&](uint32_t x, uint32_t y, uint8_t* out) {
    Rgba c = color(x, y);
    out[0] = c.r, out[1] = c.g, out[2] = c.b;
  };
  return EncodeJpeg(s);
}

// Decodes a whole JPEG at full size to RGBA (no orientation applied).
inline std::vector<uint8_t> DecodeJpegRgba(const std::string& bytes, uint32_t* w, uint32_t* h) {
  jpeg_decompress_struct cinfo{};
  jpeg_error_mgr err{};
  cinfo.err = jpeg_std_error(&err);
  err.error_exit = jpegThrow;
  jpeg_create_decompress(&cinfo);
  jpeg_mem_src(&cinfo, reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size());
  jpeg_read_header(&cinfo, TRUE);
  // jpeg_read_header sets a default output space and jpeg_start_decompress acts on it, so the
  // override belongs between them. This libjpeg-turbo extension fills alpha with 255.
  cinfo.out_color_space = JCS_EXT_RGBA;
  jpeg_start_decompress(&cinfo);
  *w = cinfo.output_width;
  *h = cinfo.output_height;
  std::vector<uint8_t> pixels(size_t{*w} * *h * 4);
  while (cinfo.output_scanline < cinfo.output_height) {
    JSAMPROW p = pixels.data() + size_t{cinfo.output_scanline} * *w * 4;
    jpeg_read_scanlines(&cinfo, &p, 1);
  }
  jpeg_finish_decompress(&cinfo);
  jpeg_destroy_decompress(&cinfo);
  return pixels;
}

// ---- GIF ----------------------------------------------------------------

struct GifFrame {
  uint32_t left = 0, top = 0, width = 0, height = 0;
  bool interlace = false;
  int transparent = -1;
  std::function<uint8_t(uint32_t x, uint32_t y)> index;  // frame coordinates
};

// giflib takes a return value other than n as a failed write.
inline int appendGif(GifFileType* gif, const GifByteType* data, int n) {
  static_cast<std::string*>(gif->UserData)->append(reinterpret_cast<const char*>(data), static_cast<size_t>(n));
  return n;
}

// A GIF89a with a global palette of the given colours (padded to 256).
inline std::string EncodeGif(uint32_t screenW, uint32_t screenH, const std::vector<GifColorType>& colors,
                             const std::vector<GifFrame>& frames) {
  std::string out;
  int error = 0;
  GifFileType* gif = EGifOpen(&out, appendGif, &error);
  if (!gif) throw std::runtime_error("EGifOpen");
  // Colour tables have power-of-two sizes, and 256 entries make every uint8_t index valid. colors
  // may hold at most 256, as the copy does not check.
  std::vector<GifColorType> palette(256);
  std::copy(colors.begin(), colors.end(), palette.begin());
  ColorMapObject* map = GifMakeMapObject(256, palette.data());
  EGifSetGifVersion(gif, true);
  if (EGifPutScreenDesc(gif, static_cast<int>(screenW), static_cast<int>(screenH), 8, 0, map) == GIF_ERROR) {
    throw std::runtime_error("EGifPutScreenDesc");
  }
  for (const GifFrame& f : frames) {
    GraphicsControlBlock gcb{};
    gcb.DisposalMode = DISPOSAL_UNSPECIFIED;
    gcb.DelayTime = 10;
    gcb.TransparentColor = f.transparent >= 0 ? f.transparent : NO_TRANSPARENT_COLOR;
    GifByteType ext[4];
    size_t len = EGifGCBToExtension(&gcb, ext);
    // A graphics control block applies to the image that follows, so it is written before the
    // descriptor.
    EGifPutExtension(gif, GRAPHICS_EXT_FUNC_CODE, static_cast<int>(len), ext);
    EGifPutImageDesc(gif, static_cast<int>(f.left), static_cast<int>(f.top), static_cast<int>(f.width),
                     static_cast<int>(f.height), f.interlace, nullptr);
    std::vector<uint32_t> order;
    if (f.interlace) {
      // giflib sets the interlace flag but leaves the row order to the caller. With height 10 the
      // passes give 0, 8; then 4; then 2, 6; then 1, 3, 5, 7, 9.
      const uint32_t start[] = {0, 4, 2, 1}, step[] = {8, 8, 4, 2};
      for (int p = 0; p < 4; ++p) {
        for (uint32_t y = start[p]; y < f.height; y += step[p]) order.push_back(y);
      }
    } else {
      for (uint32_t y = 0; y < f.height; ++y) order.push_back(y);
    }
    std::vector<GifPixelType> line(f.width);
    for (uint32_t y : order) {
      for (uint32_t x = 0; x < f.width; ++x) line[x] = f.index(x, y);
      if (EGifPutLine(gif, line.data(), static_cast<int>(f.width)) == GIF_ERROR) {
        throw std::runtime_error("EGifPutLine");
      }
    }
  }
  // giflib made its own copy of the map for the screen descriptor, so this one is freed
  // separately.
  GifFreeMapObject(map);
  EGifCloseFile(gif, &error);
  return out;
}

}  // namespace fixtures
