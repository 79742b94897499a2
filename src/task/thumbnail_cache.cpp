// The thumbnail cache: a preview made on first request from the untouched
// image and kept in the cache's thumbnail folder under the image path's base64 name.
#include "img/thumbnail.h"
#include "task/errors.h"
#include "task/image_model.h"
#include "platform/fs.h"
#include "util/path.h"

namespace task {
namespace {

// Decodes `source` and writes its thumbnail to `file`. Slow: a decode may wait
// for a place at the decode gate, and then reads the whole image.
util::Error makeThumbnailFile(const std::string& source, const std::string& file, const std::string& dir) {
  auto thumb = img::MakeThumbnail(source);
  if (thumb.err) return thumb.err;
  auto bytes = img::PNGImageToBytes(thumb.value);
  if (bytes.err) return bytes.err;
  if (util::Error e = util::MkdirAll(dir, 0700)) return e;
  // Previews show private photos: readable by the user only.
  return util::WriteFile(file, bytes.value, 0600);
}

}  // namespace

util::Result<std::string> TaskImage::ThumbnailImagePath(const Paths& paths) {
  std::unique_lock lk(mu_);
  // One making per image even when several requests ask at once: the others
  // wait for its file (with the lock released, like every reader of it).
  idle_.wait(lk, [this] { return !thumbnailing_; });
  if (!thumbnailPath.empty()) return {thumbnailPath, {}};
  if (removed_) return {{}, errorRemoved};
  thumbnailing_ = true;
  const std::string dir = paths.ThumbnailDir();
  const std::string file = util::path::JoinSlash(dir, CacheFileName(Path));
  util::Error err;
  // Decoded with the lock released: a list answer, a queueing or a restore
  // never waits for a decode. Should the original move meanwhile (a
  // compression in place or a restore ended), the picture may come from the
  // file that replaced it: made again from where the original is now.
  for (int attempt = 0;; ++attempt) {
    const std::string source = OriginalImagePath();
    const uint32_t moves = originalMoves_;
    lk.unlock();
    RunFileWorkHook("thumbnail");
    err = makeThumbnailFile(source, file, dir);
    lk.lock();
    if (moves == originalMoves_ || attempt == 2) break;
  }
  thumbnailing_ = false;
  idle_.notify_all();
  if (err) return {{}, err};
  if (removed_) {
    // Removed while it was being made: the removal has deleted what it knew of.
    lk.unlock();
    (void)util::RemoveFile(file);
    return {{}, errorRemoved};
  }
  thumbnailPath = file;
  return {thumbnailPath, {}};
}

}  // namespace task
