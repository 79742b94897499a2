// GIF side of the thumbnail maker: the header read and the first frame.
#pragma once

#include <cstdio>

#include "img/thumbnail.h"

namespace img {

// Reads the logical screen descriptor at the file's start. Errors: "gif: …".
[[nodiscard]] util::Error GifConfig(FILE* file, DecodeConfig* config);

// Decodes the first frame, places it on the logical screen (everything the frame
// does not cover, and its transparent index, is transparent) and reduces the
// screen to ThumbnailSize. Errors: ErrNoThumbnail over kPixelLimit, or "gif: …"
// for damaged or truncated data, a missing colour table, no frame at all, an
// empty screen, or a frame larger than kPixelLimit.
[[nodiscard]] util::Result<Image> GifThumbnail(FILE* file);

}  // namespace img
