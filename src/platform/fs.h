// File helpers: copying, folder chains, file information and image discovery.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <new>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "util/error.h"

namespace util {

struct FileInfo {
  int64_t size = 0;
  bool isDir = false;
  bool isSymlink = false;
  bool isRegular = false;
  uint32_t mode = 0;  // permission bits (07777)
  uint32_t uid = 0;
  uint32_t gid = 0;
  int64_t mtimeNs = 0;  // modification time, nanoseconds since the epoch
  uint64_t dev = 0;
  uint64_t ino = 0;
};

// False for a name the file system would read differently from us (one holding
// a NUL byte). Every helper here refuses such names with EINVAL.
bool ValidName(const std::string& path);

// stat(2) of the path (following links), as "stat PATH: reason" on failure.
Result<FileInfo> Stat(const std::string& path);
// lstat(2): a symbolic link is reported as itself.
Result<FileInfo> Lstat(const std::string& path);

// A folder of a user's that kerno decided to write into, as it was when
// decided: its canonical path and its device and file number. Writes below it
// reach it one name at a time and check, on the folder they opened, that it is
// still that folder: one renamed away and another put at its name (a real
// folder, not a link) fails them with ErrorFolderReplaced instead of
// receiving the file.
struct FolderAnchor {
  std::string path;
  uint64_t dev = 0;
  uint64_t ino = 0;
};
// Compared by identity (Error::Is).
extern const Error ErrorFolderReplaced;
// Creates the folder and every missing folder above it with `mode` (before the umask).
Error MkdirAll(const std::string& path, mode_t mode = 0777);
// Makes the relative folder path `below` inside the existing folder `base`, a
// canonical path reached one name at a time without following links (each
// missing folder with mode 0777 before the umask), and gives the path of the
// deepest one. A link met below `base` fails ("... is a
// link, not a folder"): results are written into folders kerno made or found
// as folders, never through a link planted in a shared output folder.
// With `anchor`, `base` must be that very folder (see FolderAnchor).
Result<std::string> MakeFoldersBelow(const std::string& base, const std::string& below,
                                     const FolderAnchor* anchor = nullptr);

// What a file was when kerno recorded it: the same device and file number, and
// the same size and modification time to the nanosecond, mean the same file
// with the same bytes (short of a writer that puts the time back).
struct FileIdentity {
  uint64_t dev = 0;
  uint64_t ino = 0;
  int64_t size = 0;
  int64_t mtimeNs = 0;
};
inline FileIdentity IdentityOf(const FileInfo& fi) { return FileIdentity{fi.dev, fi.ino, fi.size, fi.mtimeNs}; }
// Options of CopyFile beyond the plain byte copy.
struct CopyOptions {
  // Flush the destination's bytes and its folder entry to stable storage before returning.
  bool durable = false;
  // Give the destination this modification time (ns since the epoch; 0 keeps "now").
  // Failing to set it is not an error.
  int64_t mtimeNs = 0;
  // Mode of a destination that is created (before the umask).
  mode_t createMode = 0777;
  // The source must be this very file (as opened, links followed): a file
  // swapped in under its name since it was looked at is not copied.
  const FileIdentity* expectSource = nullptr;
};

// Copies `source`'s bytes to `destination` through a fixed buffer. When the
// destination's folder does not exist it is created with its whole chain
// (0777). The destination is opened write-only|create|truncate with mode 0777
// (before the umask). Returns the first failing step's error; a failed copy may
// leave a partial destination. With a missing source nothing is created.
Error CopyFile(const std::string& source, const std::string& destination, const CopyOptions& opts = {});

// Sets a file's modification time (ns since the epoch), keeping its access time.
Error SetModTime(const std::string& path, int64_t mtimeNs);

// ---- Writing without ever writing over a file that is not ours ----

// Creates a new, empty file with a unique name beginning ".BASE.kerno-" in
// `dir` (O_EXCL, never through a link) and returns its path.
Result<std::string> CreateTempBeside(const std::string& dir, const std::string& base, mode_t mode = 0600);
// Deletes temporary files that CreateTempBeside made for a process that no
// longer runs (a run killed part way) among `paths`; others are left alone.
void RemoveStaleTemps(const std::vector<std::string>& paths);
// The same for the temporary files in one folder of a user's, looked up and
// deleted in the folder reached as MoveInto reaches it (never through a link,
// and below `anchor` when given).
void RemoveStaleTempsIn(const std::string& dir, const FolderAnchor* anchor = nullptr);
// Whether a file name is one CreateTempBeside makes (".BASE.kerno-PID-N-R.tmp"),
// or a program's own temporary file named after one (the same and more after
// ".tmp"), and the process ID in it (0 for any other name).
bool IsTempName(std::string_view name);
long TempOwner(std::string_view name);

// Gives `to` the contents of `from` only when no file (nor link) named `to`
// exists: a hard link, then `from` is unlinked. EEXIST when `to` exists.
Error LinkNoReplace(const std::string& from, const std::string& to);

// ---- Changing a user's file only while it is the very file kerno recorded ----

// A regular file (not a link to one) with that identity.
inline bool IsSameFile(const FileInfo& fi, const FileIdentity& id) {
  return fi.isRegular && !fi.isSymlink && fi.dev == id.dev && fi.ino == id.ino && fi.size == id.size &&
         fi.mtimeNs == id.mtimeNs;
}
// Deletes `path` only while it is still `expected`: looked up in its folder
// without following a link at the last name. `path` is canonical (its
// folders' links resolved): its folder is opened without following links, and
// one swapped in since counts as a change. Otherwise nothing changes,
// *changed is set, and the error says what `path` is now.
Error RemoveIfSame(const std::string& path, const FileIdentity& expected, bool* changed = nullptr);
// Renames `from` to `to` (both in one folder) only when no file or link is
// named `to`; EEXIST otherwise. A link at `from` is moved as itself.
Error RenameNoReplace(const std::string& from, const std::string& to);
// RenameNoReplace for a name in a user's folder, both names in that folder,
// whose folder path is canonical: as RemoveIfSame and MoveInto do, the folder
// is opened without following links, so one swapped in on its way since fails
// the rename instead of leading it elsewhere.
Error RenameAside(const std::string& path, const std::string& aside);
// Moves a finished file of kerno's own (`from`, in its private cache) to the
// name `to` in a user's folder. With `expected`, `to` is replaced only while it
// is still that file (as RemoveIfSame looks; the two swap in one step and
// swap back when the displaced file is not that one); without, `to` must not
// exist. `to` is canonical, as for RemoveIfSame.
// Otherwise *changed is set and nothing changes. One rename where both are on
// one file system; else a copy (bytes, mode, owner, time) into a new file
// beside `to`, created without following links and written only through its
// descriptor, then renamed. *placed: the identity of the file now at `to`.
// With `anchor`, `to` must lie in or below that folder, still the one recorded.
Error MoveInto(const std::string& from, const std::string& to, const FileIdentity* expected, FileIdentity* placed,
               bool* changed, const FolderAnchor* anchor = nullptr);
// Writes `bytes` as the file `output` in one step: a new file beside it,
// flushed, then renamed over it, so the old file is replaced only by a
// complete one. Through a link the link's target is written; an existing
// regular file's permission bits are kept.
Error ReplaceFileContents(const std::string& output, std::string_view bytes);
// remove(3): deletes a file (or an empty folder).
Error RemoveFile(const std::string& path);
// rename(2): `to` is replaced atomically.
Error Rename(const std::string& from, const std::string& to);
// Flushes a folder's entries (new names, renames) to stable storage.
Error SyncDir(const std::string& dir);
// Flushes a file's bytes to stable storage.
Error SyncFile(const std::string& path);
// Gives a file the permission bits, and the owner when the service may (it runs
// as root, or the owner is already ours), and the modification time (0 keeps it).
// Through the file's own descriptor: a link swapped in at `path` is refused,
// never followed.
Error SetAttributes(const std::string& path, uint32_t mode, uint32_t uid, uint32_t gid, int64_t mtimeNs);
// The user the service runs as, as FileInfo::uid names owners (0 where files
// have no owner id: Windows).
uint32_t EffectiveUid();
// A 64-bit digest (FNV-1a) of a file's bytes, streamed.
Result<uint64_t> FileDigest(const std::string& path);
// The same digest of a text.
uint64_t Digest(std::string_view bytes, uint64_t seed = 0);
// A file name for `key` (an image's path) that no other key shares on this
// platform's file systems, for the cache's files: the URL-safe base64 of its
// bytes where names tell case apart; on Windows, whose names do not, base32
// in lower case (RFC 4648's alphabet, "=" padding kept), so that no two keys
// meet in names that differ only in case.
std::string CacheNameOf(std::string_view key);
// The canonical absolute path (links resolved), or the error.
Result<std::string> RealPath(const std::string& path);
// The process's working folder in UTF-8 (read wide on Windows, so that any
// name survives); empty when it cannot be read.
std::string WorkingDir();
// `path` itself when absolute, else joined to WorkingDir() (as given when
// that cannot be read).
std::string Absolute(const std::string& path);

// Every read of a file here (ReadFile, ReadFilePrefix, CopyFile's source,
// FileDigest, OpenReadOnly, OpenStream) opens without waiting and refuses what
// is not a regular file (EISDIR for a folder, else EINVAL): a named pipe or a device under an image's
// name would otherwise block the reader for good.

// Reads or writes a whole file. WriteFile creates or truncates with `mode`.
Result<std::string> ReadFile(const std::string& path);
// Reads at most `n` bytes from the start of a file.
Result<std::string> ReadFilePrefix(const std::string& path, size_t n);
Error WriteFile(const std::string& path, std::string_view bytes, mode_t mode = 0666);

// The names in a folder (no "." or ".."); empty when it cannot be read.
std::vector<std::string> ListFileNames(const std::string& dir);

// A file kept open to be read at any offset, e.g. while an answer streams it.
// Opens read-only; -1 with `errnum` set (ENOENT, EACCES, ...) on failure.
int OpenReadOnly(const std::string& path, int& errnum);
// The information of an open file; 0, or the error number.
int InfoOf(int fd, FileInfo& out);
// pread(2): up to `n` bytes from `offset`; 0 at the end, -1 with errno set on failure.
int64_t ReadAt(int fd, char* buf, size_t n, uint64_t offset);
void CloseFile(int fd);
// fopen(path, "rb"): nullptr with errno set on failure.
std::FILE* OpenStream(const std::string& path);

// Image discovery: walks every given path (the path first, kept as given, then
// a folder's entries by their cleaned paths in byte order, depth first, links
// never followed) and returns the ".png", ".jpg", ".jpeg" and ".gif" files
// (extension compared in lower case) with their information. An error stops the
// walk of that given path only and is never reported. When `webpFiles` is
// given, the walk also collects the files named like an image with ".webp"
// appended (a.png.webp), and the temporary files of compressions (IsTempName).
std::map<std::string, FileInfo> GrepImages(const std::vector<std::string>& paths,
                                           std::vector<std::string>* webpFiles = nullptr,
                                           std::vector<std::string>* tempFiles = nullptr);

// A growing array of plain values that lengthens in place where it can: a
// large one is moved by remapping its pages, not copied, so that each page is
// touched once however far it grows.
template <class T>
class PlainArray {
  static_assert(std::is_trivially_copyable_v<T>);

 public:
  PlainArray() = default;
  ~PlainArray() { std::free(data_); }
  PlainArray(PlainArray&& o) noexcept : data_(o.data_), size_(o.size_), cap_(o.cap_) {
    o.data_ = nullptr;
    o.size_ = o.cap_ = 0;
  }
  PlainArray& operator=(PlainArray&& o) noexcept {
    std::swap(data_, o.data_);
    std::swap(size_, o.size_);
    std::swap(cap_, o.cap_);
    return *this;
  }
  PlainArray(const PlainArray&) = delete;
  PlainArray& operator=(const PlainArray&) = delete;

  void append(const T* values, size_t n) {
    if (size_ + n > cap_) grow(size_ + n);
    if (n != 0) std::memcpy(static_cast<void*>(data_ + size_), values, n * sizeof(T));
    size_ += n;
  }
  void push_back(const T& v) { append(&v, 1); }
  void shrink(size_t n) { size_ = n < size_ ? n : size_; }
  size_t size() const { return size_; }
  bool empty() const { return size_ == 0; }
  T* data() { return data_; }
  const T* data() const { return data_; }
  T* begin() { return data_; }
  T* end() { return data_ + size_; }
  const T* begin() const { return data_; }
  const T* end() const { return data_ + size_; }
  T& operator[](size_t i) { return data_[i]; }
  const T& operator[](size_t i) const { return data_[i]; }

 private:
  void grow(size_t want) {
    size_t cap = cap_ == 0 ? 64 : cap_ * 2;
    if (cap < want) cap = want;
    void* p = std::realloc(static_cast<void*>(data_), cap * sizeof(T));
    if (p == nullptr) throw std::bad_alloc();
    data_ = static_cast<T*>(p);
    cap_ = cap;
  }

  T* data_ = nullptr;
  size_t size_ = 0;
  size_t cap_ = 0;
};

// What GrepImages finds, held compactly for walks of many files: all paths in
// one buffer, and of each file only what adding it needs.
struct FoundImages {
  struct File {
    uint32_t pathOffset = 0;  // of its path in `paths`
    uint32_t pathLength = 0;
    int64_t size = 0;
    uint64_t dev = 0;
    uint64_t ino = 0;
    bool isSymlink = false;  // reported as itself, as GrepImages does
    bool isRegular = false;
  };
  PlainArray<char> paths;
  PlainArray<File> files;  // ascending by path (byte order), each path once

  std::string_view Path(const File& f) const { return std::string_view(paths.data() + f.pathOffset, f.pathLength); }
  void AddPath(std::string_view p) { paths.append(p.data(), p.size()); }
};
// The same walk as GrepImages, with the same order, errors and extra lists.
FoundImages FindImages(const std::vector<std::string>& paths, std::vector<std::string>* webpFiles = nullptr,
                       std::vector<std::string>* tempFiles = nullptr);

// The subfolders of one folder, for completing folder names as they are typed.
struct FolderList {
  std::vector<std::string> names;  // entry names (no path), in byte order
  Error err;                       // "open PATH: reason" / "readdir PATH: reason"
  int errnum = 0;                  // the system's error number on failure (ENOENT, ENOTDIR, EACCES, ...)
};
// Lists the entries of `path` that are folders, links to folders included
// ("." and ".." left out). Reads only; an entry that cannot be looked at is
// passed over.
FolderList ListFolders(const std::string& path);

}  // namespace util
