// giflib wrapper: reads records only up to the first frame and never the rest
// of an animation.
#include "img/decode_gif.h"

#include <gif_lib.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "img/resize.h"

namespace img {
namespace {

int readFromFile(GifFileType* gif, GifByteType* buffer, int length) {
  auto* file = static_cast<FILE*>(gif->UserData);
  return static_cast<int>(std::fread(buffer, 1, static_cast<size_t>(length), file));
}

struct GifCloser {
  void operator()(GifFileType* gif) const {
    int err = 0;
    DGifCloseFile(gif, &err);
  }
};
using GifPtr = std::unique_ptr<GifFileType, GifCloser>;

util::Error gifError(int code) {
  const char* text = GifErrorString(code);
  return util::Error::New(std::string("gif: ") + (text ? text : "decode error"));
}

// The frame rows of an interlaced frame in the order they are stored.
std::vector<uint32_t> interlacedRowOrder(uint32_t height) {
  std::vector<uint32_t> order;
  order.reserve(height);
  static constexpr uint32_t kStart[] = {0, 4, 2, 1}, kStep[] = {8, 8, 4, 2};
  for (int pass = 0; pass < 4; ++pass) {
    for (uint32_t y = kStart[pass]; y < height; y += kStep[pass]) order.push_back(y);
  }
  return order;
}

}  // namespace

util::Error GifConfig(FILE* file, DecodeConfig* config) {
  unsigned char head[10];
  if (std::fread(head, 1, sizeof head, file) != sizeof head) return util::Error::New("gif: unexpected EOF");
  if (std::memcmp(head, "GIF87a", 6) != 0 && std::memcmp(head, "GIF89a", 6) != 0) {
    return util::Error::New("gif: can't recognize format");
  }
  config->width = head[6] | head[7] << 8;
  config->height = head[8] | head[9] << 8;
  config->colorModel = "paletted";
  return {};
}

util::Result<Image> GifThumbnail(FILE* file) {
  int code = 0;
  GifPtr gif(DGifOpen(file, readFromFile, &code));
  if (!gif) return {{}, gifError(code)};
  const uint32_t screenW = static_cast<uint32_t>(gif->SWidth), screenH = static_cast<uint32_t>(gif->SHeight);
  if (uint64_t{screenW} * screenH > kPixelLimit) return {{}, ErrNoThumbnail};
  if (screenW == 0 || screenH == 0) return {{}, util::Error::New("gif: empty logical screen")};

  int transparent = -1;
  for (;;) {
    GifRecordType type;
    if (DGifGetRecordType(gif.get(), &type) == GIF_ERROR) return {{}, gifError(gif->Error)};
    if (type == TERMINATE_RECORD_TYPE) return {{}, util::Error::New("gif: no image in file")};
    if (type == EXTENSION_RECORD_TYPE) {
      int extCode = 0;
      GifByteType* ext = nullptr;
      if (DGifGetExtension(gif.get(), &extCode, &ext) == GIF_ERROR) return {{}, gifError(gif->Error)};
      if (extCode == GRAPHICS_EXT_FUNC_CODE && ext && ext[0] >= 4) transparent = (ext[1] & 1) ? ext[4] : -1;
      while (ext) {
        if (DGifGetExtensionNext(gif.get(), &ext) == GIF_ERROR) return {{}, gifError(gif->Error)};
      }
      continue;
    }
    if (type == IMAGE_DESC_RECORD_TYPE) break;
  }
  if (DGifGetImageDesc(gif.get()) == GIF_ERROR) return {{}, gifError(gif->Error)};
  const GifImageDesc& desc = gif->Image;
  const ColorMapObject* colors = desc.ColorMap ? desc.ColorMap : gif->SColorMap;
  if (!colors || !colors->Colors) return {{}, util::Error::New("gif: no color table")};
  const uint32_t frameW = static_cast<uint32_t>(desc.Width), frameH = static_cast<uint32_t>(desc.Height);
  const uint32_t left = static_cast<uint32_t>(desc.Left), top = static_cast<uint32_t>(desc.Top);
  // A frame may claim more than the screen; decoding a huge one would cost
  // time for pixels that are never shown.
  if (uint64_t{frameW} * frameH > kPixelLimit) return {{}, util::Error::New("gif: frame too large")};

  // The part of the frame that lies on the screen.
  const uint32_t visLeft = std::min(left, screenW), visRight = static_cast<uint32_t>(std::min<uint64_t>(uint64_t{left} + frameW, screenW));
  const uint32_t visTop = std::min(top, screenH), visBottom = static_cast<uint32_t>(std::min<uint64_t>(uint64_t{top} + frameH, screenH));
  const uint32_t visW = visRight - visLeft, visH = visBottom - visTop;

  // Palette as RGBA, 256 entries so that any index is safe; indices past the
  // table are opaque black, the transparent index is fully transparent.
  uint8_t palette[256][4] = {};
  for (int i = 0; i < 256; ++i) palette[i][3] = 255;
  for (int i = 0; i < std::min(colors->ColorCount, 256); ++i) {
    palette[i][0] = colors->Colors[i].Red;
    palette[i][1] = colors->Colors[i].Green;
    palette[i][2] = colors->Colors[i].Blue;
  }
  if (transparent >= 0) std::memset(palette[transparent], 0, 4);

  ThumbnailDims target = ThumbnailSize(screenW, screenH);
  Reducer reducer(screenW, screenH, target.width, target.height);
  std::vector<uint8_t> row(size_t{screenW} * 4);
  std::vector<GifByteType> line(std::max<uint32_t>(frameW, 1));
  // One screen row: the frame's visible indices at visLeft (visLeft == left
  // whenever any column is visible), transparent elsewhere.
  auto putRow = [&](const uint8_t* visible) {
    std::fill(row.begin(), row.end(), 0);
    for (uint32_t x = 0; visible && x < visW; ++x) std::memcpy(&row[size_t{visLeft + x} * 4], palette[visible[x]], 4);
    reducer.PutRow(row.data());
  };
  if (!desc.Interlace) {
    // Rows arrive top to bottom: each goes to the reducer as it is read, so no
    // more than one row of the frame is held. Rows past the screen are never read.
    for (uint32_t y = 0; y < screenH; ++y) {
      const uint8_t* visible = nullptr;
      if (y >= visTop && y < visBottom && frameW > 0) {
        if (DGifGetLine(gif.get(), line.data(), static_cast<int>(frameW)) == GIF_ERROR) return {{}, gifError(gif->Error)};
        visible = line.data();
      }
      putRow(visible);
    }
    return {reducer.Finish(), {}};
  }

  // Interlaced rows arrive in four passes, so the visible part's indices are
  // kept until the frame is complete (one byte per visible pixel).
  std::vector<uint8_t> indices(size_t{visW} * visH);
  std::vector<uint32_t> order = interlacedRowOrder(frameH);
  for (uint32_t k = 0; k < frameH && frameW > 0; ++k) {
    if (DGifGetLine(gif.get(), line.data(), static_cast<int>(frameW)) == GIF_ERROR) return {{}, gifError(gif->Error)};
    uint32_t screenY = top + order[k];
    if (visW == 0 || screenY < visTop || screenY >= visBottom) continue;
    std::memcpy(indices.data() + size_t{screenY - visTop} * visW, line.data(), visW);
  }
  for (uint32_t y = 0; y < screenH; ++y) {
    putRow(y >= visTop && y < visBottom ? indices.data() + size_t{y - visTop} * visW : nullptr);
  }
  return {reducer.Finish(), {}};
}

}  // namespace img
