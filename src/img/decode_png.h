// PNG side of the thumbnail maker: the header read and the row-streaming decode.
#pragma once

#include <cstdio>

#include "img/thumbnail.h"

namespace img {

// Reads the IHDR chunk of the PNG at the file's current position (the start).
// Errors: "png: …" for a short or damaged header.
[[nodiscard]] util::Error PngConfig(FILE* file, DecodeConfig* config);

// Decodes the PNG and reduces it to ThumbnailSize. Every colour type and bit
// depth becomes 8-bit RGBA (16-bit samples are scaled, tRNS becomes alpha). A
// non-interlaced image is inflated, unfiltered and reduced as its bytes arrive,
// holding one raw row (a large image on a second thread when the decode gate
// has a place to spare); an interlaced one is decoded whole first. Errors:
// ErrNoThumbnail over kPixelLimit, "png: image too wide to decode" for an
// interlaced image over 2,097,152 pixels wide, or "png: …" from the decoder
// (truncated or damaged data included).
[[nodiscard]] util::Result<Image> PngThumbnail(FILE* file);

}  // namespace img
