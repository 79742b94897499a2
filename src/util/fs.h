// File helpers: copying, folder chains, file information and image discovery.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "util/error.h"

namespace util {

struct FileInfo {
  int64_t size = 0;
  bool isDir = false;
  bool isSymlink = false;
  int64_t mtimeNs = 0;  // modification time, nanoseconds since the epoch
  uint64_t dev = 0;
  uint64_t ino = 0;
};

// stat(2) of the path (following links), as "stat PATH: reason" on failure.
Result<FileInfo> Stat(const std::string& path);
// lstat(2): a symbolic link is reported as itself.
Result<FileInfo> Lstat(const std::string& path);

// Creates the folder and every missing folder above it with `mode` (before the umask).
Error MkdirAll(const std::string& path, mode_t mode = 0777);

// Options of CopyFile beyond the plain byte copy.
struct CopyOptions {
  // Flush the destination's bytes and its folder entry to stable storage before returning.
  bool durable = false;
  // Give the destination this modification time (ns since the epoch; 0 keeps "now").
  // Failing to set it is not an error.
  int64_t mtimeNs = 0;
};

// Copies `source`'s bytes to `destination` through a fixed buffer. When the
// destination's folder does not exist it is created with its whole chain
// (0777). The destination is opened write-only|create|truncate with mode 0777
// (before the umask). Returns the first failing step's error; a failed copy may
// leave a partial destination. With a missing source nothing is created.
Error CopyFile(const std::string& source, const std::string& destination, const CopyOptions& opts = {});

// Sets a file's modification time (ns since the epoch), keeping its access time.
Error SetModTime(const std::string& path, int64_t mtimeNs);

// Reads or writes a whole file. WriteFile creates or truncates with `mode`.
Result<std::string> ReadFile(const std::string& path);
// Reads at most `n` bytes from the start of a file.
Result<std::string> ReadFilePrefix(const std::string& path, size_t n);
Error WriteFile(const std::string& path, std::string_view bytes, mode_t mode = 0666);

// Image discovery: walks every given path (the path first, then a folder's
// entries in byte order, depth first, links never followed) and returns the
// ".png", ".jpg", ".jpeg" and ".gif" files (extension compared in lower case)
// with their information. An error stops the walk of that given path only and
// is never reported.
std::map<std::string, FileInfo> GrepImages(const std::vector<std::string>& paths);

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
