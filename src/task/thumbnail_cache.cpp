// The thumbnail cache: a preview made on first request from the untouched
// image and kept in CacheDir/thumbnail under the image path's base64 name.
#include "cfg/cfg.h"
#include "img/thumbnail.h"
#include "task/image_model.h"
#include "util/fs.h"
#include "util/path.h"

namespace task {

util::Result<std::string> TaskImage::ThumbnailImagePath() {
  std::scoped_lock lock(*this);
  if (!thumbnailPath.empty()) return {thumbnailPath, {}};
  // Made under the image's lock: one making per image even when several
  // requests ask at once, and never from a file a compression is rewriting.
  if (util::Error e = initThumbnailPath()) return {{}, e};
  return {thumbnailPath, {}};
}

util::Error TaskImage::initThumbnailPath() {
  auto thumb = img::MakeThumbnail(OriginalImagePath());
  if (thumb.err) return thumb.err;
  auto bytes = img::PNGImageToBytes(thumb.value);
  if (bytes.err) return bytes.err;
  const std::string dir = ThumbnailDir();
  if (util::Error e = util::MkdirAll(dir, 0700)) return e;
  std::string file = util::path::JoinSlash(dir, CacheFileName(Path));
  // Previews show private photos: readable by the user only.
  if (util::Error e = util::WriteFile(file, bytes.value, 0600)) return e;
  thumbnailPath = file;
  return {};
}

}  // namespace task
