// The thumbnail maker's entry points: signature sniffing, the pixel limit, the
// box arithmetic, and the PNG encoder.
#include "img/thumbnail.h"

#include <png.h>
#include <zlib.h>

#include <cerrno>
#include <csetjmp>
#include <cstdio>
#include <cstring>
#include <memory>

#include "img/decode_gate.h"
#include "img/decode_gif.h"
#include "img/decode_jpeg.h"
#include "img/decode_png.h"
#include "platform/fs.h"

namespace img {

const util::Error ErrNoThumbnail = util::Error::New("image should not produce thumbnail");

namespace {

struct FileCloser {
  void operator()(FILE* f) const { std::fclose(f); }
};
using FilePtr = std::unique_ptr<FILE, FileCloser>;

util::Result<FilePtr> openFile(const std::string& path) {
  FILE* f = util::OpenStream(path);
  if (!f) return {nullptr, util::Error::Errno("open", path, errno)};
  return {FilePtr(f), {}};
}

enum class Kind { Unknown, Png, Jpeg, Gif };

// Chooses the decoder by the file's first bytes, never by its name.
Kind sniff(FILE* f) {
  unsigned char head[8] = {};
  size_t n = std::fread(head, 1, sizeof head, f);
  std::rewind(f);
  if (n >= 8 && std::memcmp(head, "\x89PNG\r\n\x1a\n", 8) == 0) return Kind::Png;
  if (n >= 2 && head[0] == 0xFF && head[1] == 0xD8) return Kind::Jpeg;
  if (n >= 6 && (std::memcmp(head, "GIF87a", 6) == 0 || std::memcmp(head, "GIF89a", 6) == 0)) return Kind::Gif;
  return Kind::Unknown;
}

const util::Error& unknownFormat() {
  static const util::Error err = util::Error::New("image: unknown format");
  return err;
}

}  // namespace

ThumbnailDims ThumbnailSize(uint32_t w, uint32_t h) {
  if (w <= kThumbnailBox && h <= kThumbnailBox) return {w, h};
  // 64-bit products so that the unsigned arithmetic never wraps.
  uint64_t tw = w, th = h;
  if (tw > kThumbnailBox) {
    th = th * kThumbnailBox / tw;
    if (th == 0) th = 1;
    tw = kThumbnailBox;
  }
  if (th > kThumbnailBox) {
    tw = kThumbnailBox * tw / th;
    if (tw == 0) tw = 1;
    th = kThumbnailBox;
  }
  return {static_cast<uint32_t>(tw), static_cast<uint32_t>(th)};
}

DecodeConfigResult readDecodeConfig(const std::string& path) {
  DecodeConfigResult out;
  auto [file, err] = openFile(path);
  if (err) {
    out.err = err;
    return out;
  }
  switch (sniff(file.get())) {
    case Kind::Png: out.decoder = "png"; out.err = PngConfig(file.get(), &out.config); break;
    case Kind::Jpeg: out.decoder = "jpeg"; out.err = JpegConfig(file.get(), &out.config); break;
    case Kind::Gif: out.decoder = "gif"; out.err = GifConfig(file.get(), &out.config); break;
    case Kind::Unknown: out.err = unknownFormat(); break;
  }
  return out;
}

util::Result<Image> MakeThumbnail(const std::string& path) {
  DecodeConfigResult header = readDecodeConfig(path);
  if (header.err) return {{}, header.err};
  // Both sides are below 2^32, so the 64-bit product is exact.
  if (header.config.width * header.config.height > kPixelLimit) return {{}, ErrNoThumbnail};

  // Decoding is all processor work: more decodes at once than processors
  // would only slow each of them down.
  DecodeSlot slot;
  auto [file, err] = openFile(path);
  if (err) return {{}, err};
  // The decoders check the limit again against what they read themselves, in
  // case the file changed since the header was read.
  switch (sniff(file.get())) {
    case Kind::Png: return PngThumbnail(file.get());
    case Kind::Jpeg: return JpegThumbnail(file.get());
    case Kind::Gif: return GifThumbnail(file.get());
    case Kind::Unknown: break;
  }
  return {{}, unknownFormat()};
}

namespace {

struct PngWriteJob {
  png_structp png = nullptr;
  png_infop info = nullptr;
  std::string out;
  std::string error;
  std::vector<uint8_t> rgb;  // the opaque picture without its alpha
  ~PngWriteJob() {
    if (png) png_destroy_write_struct(&png, info ? &info : nullptr);
  }
};

void onWriteError(png_structp png, png_const_charp message) {
  auto* job = static_cast<PngWriteJob*>(png_get_error_ptr(png));
  job->error = message ? message : "unknown error";
  png_longjmp(png, 1);
}
void onWriteWarning(png_structp, png_const_charp) {}

void writeBytes(png_structp png, png_bytep data, size_t length) {
  auto* job = static_cast<PngWriteJob*>(png_get_io_ptr(png));
  job->out.append(reinterpret_cast<const char*>(data), length);
}
void flushBytes(png_structp) {}

// The one function with setjmp; false on an encoder error.
bool runEncode(PngWriteJob* job, const Image* image, bool opaque) {
  png_structp png = job->png;
  if (setjmp(png_jmpbuf(png))) return false;
  png_set_write_fn(png, job, writeBytes, flushBytes);
  png_set_IHDR(png, job->info, image->width, image->height, 8, opaque ? PNG_COLOR_TYPE_RGB : PNG_COLOR_TYPE_RGBA,
               PNG_INTERLACE_NONE, PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
  // Run lengths only, after the row filters: on photo previews about 2%
  // larger than the default string matching and four times as fast, which
  // was a tenth of a JPEG preview's time.
  png_set_compression_strategy(png, Z_RLE);
  png_write_info(png, job->info);
  const size_t channels = opaque ? 3 : 4;
  const uint8_t* base = opaque ? job->rgb.data() : image->pixels.data();
  for (uint32_t y = 0; y < image->height; ++y) {
    png_write_row(png, const_cast<png_bytep>(base + size_t{y} * image->width * channels));
  }
  png_write_end(png, job->info);
  return true;
}

}  // namespace

util::Result<std::string> PNGImageToBytes(const Image& image) {
  if (image.width == 0 || image.height == 0 ||
      image.pixels.size() != uint64_t{image.width} * image.height * 4) {
    return {{}, util::Error::New("png: invalid image")};
  }
  PngWriteJob job;
  bool opaque = true;
  for (size_t i = 3; i < image.pixels.size(); i += 4) {
    if (image.pixels[i] != 255) {
      opaque = false;
      break;
    }
  }
  if (opaque) {
    job.rgb.resize(image.pixels.size() / 4 * 3);
    for (size_t i = 0, j = 0; i < image.pixels.size(); i += 4, j += 3) {
      std::memcpy(&job.rgb[j], &image.pixels[i], 3);
    }
  }
  job.png = png_create_write_struct(PNG_LIBPNG_VER_STRING, &job, onWriteError, onWriteWarning);
  if (!job.png) return {{}, util::Error::New("png: out of memory")};
  job.info = png_create_info_struct(job.png);
  if (!job.info) return {{}, util::Error::New("png: out of memory")};
  if (!runEncode(&job, &image, opaque)) return {{}, util::Error::New("png: " + job.error)};
  return {std::move(job.out), {}};
}

}  // namespace img
