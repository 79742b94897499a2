// JPEG side of the thumbnail maker: the header read, EXIF orientation, and a
// decode that uses DCT-domain scaling and, for progressive files, reads only
// the scans the thumbnail needs.
#pragma once

#include <cstdint>
#include <cstdio>
#include <string_view>

#include "img/thumbnail.h"

namespace img {

// Walks the markers at the file's start up to the frame header (SOF). Errors:
// "jpeg: …" for a damaged or truncated header.
[[nodiscard]] util::Error JpegConfig(FILE* file, DecodeConfig* config);

// The EXIF orientation (1–8) held by an APP1 segment's payload ("Exif\0\0" and
// a TIFF structure), or 1 when it holds none or is damaged.
int ExifOrientation(std::string_view app1);

// The picture seen the way an EXIF orientation (1–8) says it should be shown.
Image ApplyOrientation(const Image& stored, int orientation);

// The decode scale numerator n (scale n/8, 1 ≤ n ≤ 8): the smallest that still
// leaves at least twice the target on each axis (or the whole axis when it is
// shorter than that), given the stored size and the target in stored orientation.
uint32_t JpegScaleNumerator(uint32_t w, uint32_t h, uint32_t targetW, uint32_t targetH);

// Decodes the JPEG and reduces it to ThumbnailSize of the turned picture, then
// turns it. Grey, YCbCr, RGB, CMYK and YCCK (Adobe-inverted when an Adobe
// marker is present) are understood. A progressive file is read only until
// every component holds, to within its lowest bit, the coefficients that the
// chosen scale uses. Errors: ErrNoThumbnail over kPixelLimit, "jpeg: too many
// scans (more than 256)", libjpeg's "jpeg: Inconsistent progression sequence …"
// (a warning to libjpeg, an error here), or "jpeg: …" from the decoder; data
// that ends before the needed part is read is an error.
//
// A baseline file at scale 1/8 goes to EighthDecode (decode_jpeg_eighth.h);
// whatever it refuses is decoded by libjpeg from where the file was.
[[nodiscard]] util::Result<Image> JpegThumbnail(FILE* file);

// The same, with libjpeg decoding every file: what the faster path must match.
[[nodiscard]] util::Result<Image> JpegThumbnailByLibjpeg(FILE* file);

}  // namespace img
