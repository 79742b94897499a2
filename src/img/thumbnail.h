// The thumbnail maker: decodes a PNG, JPEG or GIF (told by its signature) and
// reduces it to fit a 120 × 120 box with a Mitchell–Netravali filter, and
// encodes such a picture as PNG.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "util/error.h"

namespace img {

// 8-bit RGBA, not premultiplied, rows top to bottom, stride 4 × width.
struct Image {
  uint32_t width = 0, height = 0;
  std::vector<uint8_t> pixels;
};

// What a header tells: the colour model ("gray", "rgb", "paletted",
// "gray+alpha", "rgba" for PNG, with "16" appended at 16 bits per sample;
// "gray", "ycbcr", "rgb", "cmyk", "ycck" for JPEG; "paletted" for GIF) and the size.
// For a JPEG the size is the stored one, before any EXIF orientation.
struct DecodeConfig {
  std::string colorModel;
  uint64_t width = 0, height = 0;
};

struct DecodeConfigResult {
  DecodeConfig config;
  std::string decoder;  // "png", "jpeg" or "gif"; empty when none recognised the file
  util::Error err;
};

// Largest width × height that is still thumbnailed.
inline constexpr uint64_t kPixelLimit = 25ull * 1024 * 1024;
// The box a thumbnail fits into.
inline constexpr uint32_t kThumbnailBox = 120;

// The error MakeThumbnail returns (this very value) for images over kPixelLimit.
extern const util::Error ErrNoThumbnail;

struct ThumbnailDims {
  uint32_t width = 0, height = 0;
  bool operator==(const ThumbnailDims&) const = default;
};

// The thumbnail size for a w × h picture: the same size when it fits the box,
// otherwise the width is brought to 120 and then the height, each time with
// truncating unsigned arithmetic (multiply, then divide) and a floor of 1.
ThumbnailDims ThumbnailSize(uint32_t w, uint32_t h);

// Reads only the header of the file at `path`: no pixel is decoded. Errors: the
// open error ("open PATH: reason"), "image: unknown format" when the signature
// is not PNG, JPEG or GIF, or the decoder's error ("png: …", "jpeg: …", "gif: …")
// for a damaged header.
[[nodiscard]] DecodeConfigResult readDecodeConfig(const std::string& path);

// Decodes the file at `path` and returns its thumbnail: the picture itself when
// it fits 120 × 120, otherwise a Mitchell–Netravali reduction to ThumbnailSize.
// A GIF gives its first frame on its logical screen (transparent elsewhere); a
// JPEG is turned as its EXIF orientation says. Errors: those of readDecodeConfig,
// ErrNoThumbnail when width × height exceeds kPixelLimit (checked before any
// pixel is decoded), the second open's error, or the decoder's error for damaged
// or truncated data. Safe to call from several threads: past the header, each
// call waits for a place at the decode gate (decode_gate.h), so no more decodes
// run at once than there are processors.
[[nodiscard]] util::Result<Image> MakeThumbnail(const std::string& path);

// Encodes the picture as an 8-bit PNG: RGB when every pixel is opaque, RGBA
// otherwise, non-interlaced, zlib's default compression. Errors: "png: …" from
// the encoder, or "png: invalid image" when the pixel buffer does not match
// the size.
[[nodiscard]] util::Result<std::string> PNGImageToBytes(const Image& image);

}  // namespace img
