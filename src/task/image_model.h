// TaskImage: one image under management, shared by the registry, the waiting
// queue, workers and request handlers; it lives as long as any of them holds it.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

#include "util/error.h"

namespace task {

// How to compress. An empty OutputDir writes over the image in its own folder;
// Format is empty (keep the format), "webp_lossy" or "webp_lossless".
struct Option {
  std::string OutputDir;
  std::string Format;
};

class TaskImage {
 public:
  TaskImage(std::string id, std::string path, int64_t originalSize)
      : ID(std::move(id)), Path(std::move(path)), OriginalSize(originalSize) {}
  TaskImage(const TaskImage&) = delete;
  TaskImage& operator=(const TaskImage&) = delete;

  // The record's own lock (BasicLockable, so std::scoped_lock works on the image).
  void lock() { mu_.lock(); }
  void unlock() { mu_.unlock(); }

  // Never change after creation; read without the lock.
  const std::string ID;
  const std::string Path;
  const int64_t OriginalSize;

  // Guarded by the image's lock.
  int64_t CompressedSize = 0;
  bool IsCompressed = false;
  std::string backupPath;
  std::string thumbnailPath;
  std::shared_ptr<const Option> option;
  // Set when a failed compression could not put its backup back: the copy in
  // the cache is then the only sound original and is never overwritten from
  // Path; the next Compress or Restore puts it back first.
  bool originalOnlyInBackup = false;

  // ---- Output paths and backups. Each expects the image's lock held and an option set. ----

  // Where the compressed result goes under the current option.
  std::string OutputPath() const;
  // The result is written into the image's own folder, replacing the image.
  bool isReplacing() const;
  // The result is a new ".webp" file beside the image in its own folder.
  bool isReplacingWithDifferentFormat() const;
  // The file holding the uncompressed image now: the backup while compressed in place, else Path.
  std::string OriginalImagePath() const;
  // The compressed result, or "" when not compressed.
  std::string CompressedImagePath() const;
  // Copies the image into CacheDir/backup (flushed to disk) and records it in backupPath.
  util::Error backup();
  // Copies the backup back over Path, deletes it and empties backupPath; errorNoBackup without one.
  util::Error unbackup();

  // ---- Compressing and restoring; each takes the image's lock for its whole run. ----
  util::Error Compress();
  util::Error Restore();

  // ---- Thumbnail cache; takes the image's lock. ----
  util::Result<std::string> ThumbnailImagePath();

 private:
  util::Error initThumbnailPath();
  util::Error compressLocked();
  // Puts the backup back after this run's recipe failed; marks the image when that fails too.
  void putBackAfterFailure();

  // Whether the standing (or running) compression replaces the image; fixed when
  // a compression decides it, so that restoring follows the same decision even
  // if the folders' identity changes meanwhile. Guarded by the image's lock.
  int replacingDecision_ = -1;  // -1 undecided, 0 no, 1 yes

  std::mutex mu_;
};

// Creates a record with the next ID ("1" for the first image of the process).
std::shared_ptr<TaskImage> NewTaskImage(std::string path, int64_t size);

// Cache file name for an image path: URL-safe base64 with "=" padding kept.
std::string CacheFileName(const std::string& path);

}  // namespace task
