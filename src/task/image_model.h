// TaskImage: one image under management, shared by the registry, the waiting
// queue, workers and request handlers; it lives as long as any of them holds it.
#pragma once

#include <atomic>
#include <condition_variable>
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

// What a file looked like: enough to put its mode, owner and time back, and to
// tell later whether a file is still the one we wrote.
struct FileStamp {
  uint64_t dev = 0;
  uint64_t ino = 0;
  int64_t size = 0;
  int64_t mtimeNs = 0;
  uint32_t mode = 0;
  uint32_t uid = 0;
  uint32_t gid = 0;
};

class TaskImage {
 public:
  TaskImage(std::string id, std::string path, int64_t originalSize)
      : ID(std::move(id)), Path(std::move(path)), OriginalSize(originalSize) {}
  TaskImage(const TaskImage&) = delete;
  TaskImage& operator=(const TaskImage&) = delete;

  // The record's own lock (BasicLockable, so std::scoped_lock works on the image).
  // A compression holds it only for its short state changes, never while a
  // program runs, so readers never wait for a compression.
  void lock() { mu_.lock(); }
  void unlock() { mu_.unlock(); }

  // Never change after creation; read without the lock.
  const std::string ID;
  const std::string Path;
  const int64_t OriginalSize;
  // The file's identity when it was added (device, inode) and a digest of its
  // canonical path; set by the registry before the image is shared.
  uint64_t fileDev = 0, fileIno = 0, realDigest = 0;

  // Guarded by the image's lock.
  int64_t CompressedSize = 0;
  bool IsCompressed = false;
  std::string backupPath;
  std::string thumbnailPath;
  std::shared_ptr<const Option> option;
  // Set when putting the original back failed, or when a backup could not be
  // matched to the file at Path: the copy in the cache may be the only sound
  // original. It is never overwritten, and /remove keeps it (and says so).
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
  // Copies the image into CacheDir/backup (0600, flushed, created only where no
  // file of that name exists) and records it in backupPath.
  util::Error backup();
  // Puts the backup back at Path (through a flushed temporary file renamed over
  // it, mode and owner kept), deletes it and empties backupPath; errorNoBackup
  // without one. On failure nothing changes and the backup stays.
  util::Error unbackup();

  // ---- Compressing and restoring ----
  // Compress waits for a run of the same image to end, then runs the recipe
  // into a temporary file without holding the lock; the image file is only
  // replaced, in one rename, once the result is complete and smaller.
  util::Error Compress();
  // Stops a running compression of this image first (its image stays untouched).
  util::Error Restore();
  // Stops a running compression of this image and waits until it has cleaned
  // up. Expects the image's lock NOT held.
  void CancelRunning();
  // Takes an image back as compressed in place after a restart: the file at
  // Path (or its ".webp") is the recorded result of compressing `backup`.
  void TakeBack(const std::string& backup, const std::string& format, int64_t compressedSize,
                const FileStamp& original, const FileStamp& result);

  // ---- Thumbnail cache; takes the image's lock. ----
  util::Result<std::string> ThumbnailImagePath();

 private:
  util::Error initThumbnailPath();
  util::Error runCompression(std::unique_lock<std::mutex>& lk);
  void waitIdle(std::unique_lock<std::mutex>& lk);
  util::Error putBack(bool webp);
  void dropBackup();

  // Whether the standing (or running) compression replaces the image; fixed when
  // a compression decides it, so that restoring follows the same decision even
  // if the folders' identity changes meanwhile. Guarded by the image's lock.
  int replacingDecision_ = -1;  // -1 undecided, 0 no, 1 yes
  // The image file as it was when the standing compression began (mode, owner, time).
  FileStamp original_;
  // The result as written, so that restore deletes only a file that is still ours.
  FileStamp result_;
  bool running_ = false;             // guarded by mu_
  std::atomic<bool> cancel_{false};  // read by the program runner while it waits

  std::mutex mu_;
  std::condition_variable idle_;  // signalled when running_ turns false
};

// Creates a record with the next ID ("1" for the first image of the process).
std::shared_ptr<TaskImage> NewTaskImage(std::string path, int64_t size);

// Cache file name for an image path: URL-safe base64 with "=" padding kept
// when that fits in a file name, else "~" and a fixed-length digest of the path.
std::string CacheFileName(const std::string& path);
// Makes the cache folder (0700, with any missing parents) and checks that it
// and its backup and thumbnail folders are private: not a link, owned by the
// service's user, not writable by group or others. The error says which and why.
util::Error PrepareCacheDir(const std::string& dir);
// The folders of the cache, created 0700 on first use.
std::string BackupDir();
std::string ThumbnailDir();

}  // namespace task
