// TaskImage: one image under management, shared by the registry, the waiting
// queue, workers and request handlers; it lives as long as any of them holds it.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <string_view>

#include "task/paths.h"
#include "util/error.h"
#include "platform/fs.h"

namespace task {

class GateToken;

// How to compress. An empty OutputDir writes over the image in its own folder;
// Format is empty (keep the format), "webp_lossy" or "webp_lossless".
// KeepTree writes each result into OutputDir at the image's path relative to
// the folder it was added with (its sub-folders made as needed); without it,
// every result goes straight into OutputDir.
struct Option {
  std::string OutputDir;
  std::string Format;
  bool KeepTree = false;
  // Set by ResolveOutputDir when the request arrives: OutputDir is then the
  // folder's canonical path and (outDev, outIno) the folder found there.
  // Every image of the run writes into that folder or fails: a folder swapped
  // for a link while images wait is not followed.
  bool outResolved = false;
  uint64_t outDev = 0, outIno = 0;
  // Why OutputDir cannot be written into at all (a relative path): each image fails with it.
  std::string outProblem = {};
};

// Takes the option's output folder as the system reads it now: "~" and
// "~/..." as the service's user's home folder, then its canonical path and
// identity. A folder that does not exist stays as given (its images fail
// with "output folder ... does not exist" unless it is made meanwhile); a
// relative path is recorded as a problem, since the service's working
// folder means nothing to a front end.
void ResolveOutputDir(Option& option);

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

inline util::FileIdentity IdentityOf(const FileStamp& s) { return util::FileIdentity{s.dev, s.ino, s.size, s.mtimeNs}; }

// A text that most images leave empty (a backup's path, a thumbnail's): one
// pointer until it is set. It reads as a std::string.
class SparseString {
 public:
  SparseString() = default;
  SparseString& operator=(std::string s) {
    if (s.empty()) text_.reset();
    else if (text_) *text_ = std::move(s);
    else text_ = std::make_unique<std::string>(std::move(s));
    return *this;
  }
  const std::string& str() const {
    static const std::string kEmpty;
    return text_ ? *text_ : kEmpty;
  }
  operator const std::string&() const { return str(); }
  bool empty() const { return text_ == nullptr; }
  void clear() { text_.reset(); }
  friend bool operator==(const SparseString& a, std::string_view b) { return std::string_view(a.str()) == b; }

 private:
  std::unique_ptr<std::string> text_;  // never holds an empty text
};

// A registry holds one record per image of a list that may run to a hundred
// thousand: the record keeps what every image needs inline and allocates what
// only a compressed image needs when it first does.
class TaskImage {
 public:
  TaskImage(std::string id, std::string path, int64_t originalSize)
      : ID(std::move(id)), Path(std::move(path)), OriginalSize(originalSize) {}
  TaskImage(const TaskImage&) = delete;
  TaskImage& operator=(const TaskImage&) = delete;

  // The record's own lock (BasicLockable, so std::scoped_lock works on the image).
  // Held only for short state changes, never while files are copied, flushed
  // or decoded or a program runs: a compression, a restore, a removal's
  // clean-up and the making of a thumbnail mark the image busy instead and do
  // their file work unlocked, so readers never wait for them.
  void lock() { mu_.lock(); }
  void unlock() { mu_.unlock(); }

  // Read without the lock. Path never changes after creation; ID is given
  // once, before the image is shared (a record made ahead of registration gets
  // its number only when it is registered), and never changes afterwards.
  std::string ID;
  const std::string Path;
  const int64_t OriginalSize;
  // The file's identity when it was added (device, inode) and a digest of its
  // canonical path; set by the registry before the image is shared.
  uint64_t fileDev = 0, fileIno = 0, realDigest = 0;
  // Where in Path its part below the added folder begins (Path[treeStart..]);
  // 0 for an image added by its own name. Set before the image is shared.
  uint32_t treeStart = 0;

  // Guarded by the image's lock.
  int64_t CompressedSize = 0;
  // Why its last compression failed, in words for the user; empty after a
  // success and while one runs.
  SparseString LastError;
  SparseString backupPath;
  SparseString thumbnailPath;
  std::shared_ptr<const Option> option;
  bool IsCompressed = false;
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
  // The device and file number of the result kerno wrote there; {0, 0} when
  // not recorded. Expects the image's lock held.
  std::pair<uint64_t, uint64_t> CompressedFileNumber() const;
  // Copies the image into the cache's backup folder (0600, flushed, created only where no
  // file of that name exists) and records it in backupPath. Unlike the
  // others, expects the image busy with a compression and its lock released
  // (`lk`, taken to record the path): the copy is made without it.
  // `expect`: the image must still be that file (it is copied from what was opened).
  util::Error backup(const Paths& paths, std::unique_lock<std::mutex>& lk, const util::FileIdentity* expect = nullptr);
  // Puts the backup back at Path (through a flushed temporary file renamed over
  // it, mode and owner kept), deletes it and empties backupPath; errorNoBackup
  // without one. On failure nothing changes and the backup stays.
  util::Error unbackup(const Paths& paths, bool keepChanged = false);

  // ---- Compressing and restoring (the programs and the cache as `paths` say) ----
  // Compress waits for a run of the same image to end, then backs the image
  // up and runs the recipe into a temporary file without holding the lock
  // (taken only to record the backup and publish the result); the image file
  // is only replaced, in one rename, once the result is complete and smaller.
  // errorRemoved for an image removed from the list. `dispatched`: the run
  // was handed out by the dispatcher (see Dispatched), and a cancel since
  // then makes it end at once with ErrorToolCancelled, before anything starts.
  // `token`, when given, is the worker's gate token: given back as soon as the
  // programs have ended (what remains is checks and disk waits, and the next
  // image's programs may use the processor meanwhile).
  util::Error Compress(const Paths& paths, bool dispatched = false, GateToken* token = nullptr);
  // Stops a running compression of this image first (its image stays untouched)
  // and waits for any other run on it. A file that is no longer the result
  // kerno wrote is never replaced: the restore fails and the backup stays,
  // unless `keepChanged`, when that file is first renamed aside
  // ("NAME.kept-SECONDS") and the original put back. errorNotCompressed for
  // an image that is not compressed; errorRemoved for one removed meanwhile
  // while compressed (its original was not put back). Expects the
  // image's lock NOT held; holds it only to read and publish the state.
  util::Error Restore(const Paths& paths, bool keepChanged = false);
  // Stops a running compression of this image and waits until it has cleaned
  // up. Expects the image's lock NOT held.
  void CancelRunning();

  // ---- Cancelling a run ----
  // The dispatcher has taken the image off the queue for a worker that has
  // not begun yet. Called under the registry's lock, as is StopCompression:
  // a cancel finds the image queued, handed out or running, never in between.
  void Dispatched();
  // A worker handed the image gives up before Compress(true) (the image was
  // removed, no thread could be had): it is no longer waited for.
  void DropDispatch();
  // Tells a running compression to stop (the image stays untouched) and the
  // workers handed the image to end before they begin. True when there was
  // any; WaitStopped then waits for them. Expects the image's lock NOT held.
  bool StopCompression();
  void WaitStopped();

  // What a removal leaves to delete, once nothing runs on the image any more.
  struct Leftovers {
    std::string backup;      // to delete ("" for none)
    std::string keptBackup;  // kept: it may be the only sound original
    std::string thumbnail;   // to delete ("" for none)
  };
  // For a removal: stops a running compression, waits for any run on the image
  // to end, marks it removed (no compression, restore or thumbnail starts on
  // it afterwards) and hands over its cache files, leaving their fields empty.
  // Nothing for an image removed already. Deletes nothing itself.
  // Expects the image's lock NOT held.
  Leftovers Unlist();
  // Whether Unlist has run. Takes the image's lock.
  bool Removed();
  // Takes an image back as compressed in place after a restart: the file at
  // `resultPath` (Path's canonical form, or its ".webp") is the recorded result
  // of compressing `backup`, and `result` names that file as it is now (its
  // identity as well: a restart may number devices and files anew).
  void TakeBack(const std::string& backup, const std::string& format, const std::string& resultPath,
                const FileStamp& original, const FileStamp& result);

  // ---- Thumbnail cache ----
  // The thumbnail's file, made on first request: decoded and written with the
  // image's lock released (one making at a time per image; other requests for
  // it wait for that one), and published under it. Made again when the
  // image's original moved meanwhile (a compression or restore ended).
  // errorRemoved when the image was removed meanwhile.
  util::Result<std::string> ThumbnailImagePath(const Paths& paths);

 private:
  enum class Busy : uint8_t { No, Compressing, Restoring, Removing };
  struct Stamps;
  util::Error runCompression(const Paths& paths, std::unique_lock<std::mutex>& lk,
                             const std::shared_ptr<const Option>& opt, GateToken* token);
  // Waits, with the lock released, until no run holds the image; a running
  // compression is told to stop first when `stopCompression`.
  void waitIdle(std::unique_lock<std::mutex>& lk, bool stopCompression = false);
  void setIdle(std::unique_lock<std::mutex>& lk);
  // Restore's file work, on a copy of the state taken under the lock (nothing
  // else changes it while the image is busy): puts the original back (or drops
  // the ".webp"). On failure nothing changes and the backup stays.
  static util::Error putBack(const Paths& paths, const std::string& path, const std::string& backup, const Stamps& st,
                             bool webp, bool keepChanged);
  void dropBackup();

  // The files of the standing compression: the image as it was when it began
  // (mode, owner, time) and the result as written, so that restore deletes
  // only a file that is still ours. Made on first use; guarded by the image's lock.
  struct Stamps {
    FileStamp original;
    FileStamp result;
    std::string resultPath;  // where the result was written: a canonical path, never resolved again
  };
  Stamps& stamps() {
    if (!stamps_) stamps_ = std::make_unique<Stamps>();
    return *stamps_;
  }

  // Whether the standing (or running) compression replaces the image; fixed when
  // a compression decides it, so that restoring follows the same decision even
  // if the folders' identity changes meanwhile. Guarded by the image's lock.
  int8_t replacingDecision_ = -1;  // -1 undecided, 0 no, 1 yes
  Busy busy_ = Busy::No;             // guarded by mu_
  bool removed_ = false;             // guarded by mu_
  bool thumbnailing_ = false;        // a request is making the thumbnail; guarded by mu_
  // Counts the changes of which file holds the original (a compression in
  // place committed, a restore done): a thumbnail decoded from a file that
  // was replaced meanwhile is made again. Guarded by mu_.
  uint32_t originalMoves_ = 0;
  std::atomic<bool> cancel_{false};  // read by the program runner while it waits
  // Workers handed the image that have not begun their run (more than one
  // when it was queued again meanwhile), and how many of them a cancel told
  // not to begin. Guarded by mu_.
  uint16_t dispatched_ = 0;
  uint16_t stopDispatched_ = 0;
  // Counts one handed-out worker as begun (or given up); true when it was
  // told not to begin. Expects mu_ held.
  bool takeDispatch();
  std::unique_ptr<Stamps> stamps_;

  std::mutex mu_;
  // Signalled when some image's busy_ turns No or its thumbnail's making ends.
  // One for all images: such waits are rare, and each waiter checks its own image.
  static std::condition_variable_any idle_;
};

// For tests only: `hook` is called with "include", "compress", "restore",
// "remove" or "thumbnail" as that operation begins its file work, with no lock of the registry or of an
// image held; set it while no such operation runs. An empty hook: nothing.
void SetFileWorkHookForTesting(std::function<void(const char* stage)> hook);
void RunFileWorkHook(const char* stage);

// Where a compression under `option` writes the result for the image at `path`
// (`treeStart`: see TaskImage::treeStart).
std::string OutputPathFor(const Option& option, const std::string& path, uint32_t treeStart = 0);
// Its part below OutputDir: the name, or with KeepTree the path below the added folder.
std::string OutputPartFor(const Option& option, const std::string& path, uint32_t treeStart = 0);
// Whether that result is written into the image's own folder, replacing it
// (another spelling of that folder counts).
bool ReplacesImage(const Option& option, const std::string& path, uint32_t treeStart = 0);

// Creates a record with the next ID ("1" for the first image of the process).
std::shared_ptr<TaskImage> NewTaskImage(std::string path, int64_t size);
// A record without an ID yet: NextImageID gives it one when it is registered,
// so that records made and then found listed already take no number.
std::shared_ptr<TaskImage> NewUnnumberedTaskImage(std::string path, int64_t size);
std::string NextImageID();

// The absolute path of `path` with its folder's links resolved and its last
// name kept as it is (a link there is not followed): what cache names and
// records are made from, whatever spelling an image was added under. `path`
// itself made absolute when its folder cannot be resolved.
std::string CanonicalName(const std::string& path);
// The same for many paths in a row: a folder's links are resolved once for
// all the names in it that come one after another.
class CanonicalNamer {
 public:
  std::string operator()(const std::string& path);

 private:
  std::string dir_, resolved_;
  bool known_ = false, ok_ = false;
};
// A digest of the place `path` leads to (its canonical path, a link at the
// last name followed); 0 when that cannot be told. Two spellings of one place
// digest alike. PlaceDigester keeps a folder's answer for the names in it
// that come one after another.
class PlaceDigester {
 public:
  uint64_t operator()(std::string_view path, bool isLink);

 private:
  std::string dir_;
  bool known_ = false;
  uint64_t dirDigest_ = 0;  // of the canonical folder and a separator; 0: unknown
};
// Whether `resolved` (the canonical path `path` leads to now) is the place
// digested as `digest` when the image was added.
bool IsAddedPlace(const std::string& path, const std::string& resolved, uint64_t digest);
// A name beside `path` for keeping a file aside: "PATH.kept-SECONDS", with
// "-N" added while that name is taken (two in one second must not meet).
std::string KeptName(const std::string& path);
// The error of a file that is no longer the one kerno recorded.
util::Error ChangedError(const std::string& path, const util::Error& why);

// Cache file name for an image path: util::CacheNameOf (URL-safe base64 with
// "=" padding kept; on Windows lower-case base32) when that fits in a file
// name, else "~" and a fixed-length digest of the path.
std::string CacheFileName(const std::string& path);
// Makes the cache folder (0700, with any missing parents) and checks that it
// and its backup and thumbnail folders are private: not a link, owned by the
// service's user, not writable by group or others. The error says which and why.
util::Error PrepareCacheDir(const std::string& dir);
// The cache's private folder, made 0700 on first use.
util::Error MakePrivateDir(const std::string& dir);

}  // namespace task
