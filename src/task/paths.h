// Where the task code finds the programs and keeps its cache, and how long a
// program may run: given to the TaskManager at start-up, never changed after.
#pragma once

#include <cstdint>
#include <string>

#include "util/path.h"

namespace task {

struct Paths {
  std::string binDir;    // the tool folder (NAME.exe); also the programs' working directory
  std::string cacheDir;  // backup/, thumbnail/, work/ and output/ below it
  // Seconds one program may run for an input of up to 10 MiB; each further
  // 10 MiB adds as much again. 0: no limit.
  int64_t toolTimeout = 120;

  // The folders of the cache, created 0700 on first use.
  std::string BackupDir() const { return util::path::JoinSlash(cacheDir, "backup"); }
  std::string ThumbnailDir() const { return util::path::JoinSlash(cacheDir, "thumbnail"); }
  // Where the programs read and write: a private folder of the cache, so that
  // nothing they open by name lies in a folder another user may write to.
  std::string WorkDir() const { return util::path::JoinSlash(cacheDir, "work"); }
  // The records of results written outside the image's own name.
  std::string OutputRecordDir() const { return util::path::JoinSlash(cacheDir, "output"); }
};

}  // namespace task
