// The record kept beside each backup ("NAME.meta"): what the compression that
// made it wrote, so that a later run of the service can tell whether the file
// at the image's path is that result (the image is still compressed and the
// backup holds its original) or something else (the backup is kept aside).
#pragma once

#include <string>

#include "task/image_model.h"
#include "task/paths.h"
#include "util/error.h"
#include "platform/fs.h"

namespace task {

struct JournalRecord {
  std::string format;      // the option's Format of the compression ("" keeps the format)
  std::string resultPath;  // the file the result was written to
  FileStamp original;      // the image before compression (mode, owner, time, size)
  FileStamp result;        // the result as written (size, time)
  uint64_t digest = 0;     // util::FileDigest of the result
};

std::string JournalPath(const std::string& backupPath);
// Written to a temporary file, flushed and renamed into place, 0600.
util::Error WriteJournal(const std::string& backupPath, const JournalRecord& rec);
util::Result<JournalRecord> ReadJournal(const std::string& backupPath);
// Deletes a backup and its record; failures are ignored.
void DeleteBackup(const std::string& backupPath);

// Results written outside the image's own name (into another folder, or a
// ".webp" beside it) are recorded in the cache's output folder, one small file per
// result path: an existing file there is only ever replaced (or deleted by a
// restore) while it is the very file the record names. Written before the
// result takes its name, flushed; a missing record means "not ours".
// `source`: the canonical name of the image it is a result of.
util::Error WriteOutputRecord(const Paths& paths, const std::string& resultPath, const util::FileIdentity& written,
                              const std::string& source);
// The identity and source recorded for the path; false when there is none
// (or it cannot be read).
bool ReadOutputRecord(const Paths& paths, const std::string& resultPath, util::FileIdentity* out,
                      std::string* source);
void DeleteOutputRecord(const Paths& paths, const std::string& resultPath);

// What the cache says about an image path that is being added.
struct Reconciled {
  enum class Kind { None, TakeBack, Dropped, KeptAside } kind = Kind::None;
  std::string backupPath;  // TakeBack
  JournalRecord record;    // TakeBack
  int64_t originalSize = 0;
};

// Decides from the files, for `path` being added to the list (the backup is
// found by the path's CanonicalName in the cache's backup folder): no backup (None); the image's own path
// (canonical, links followed; or CanonicalName(path) + ".webp") names the
// recorded result and that file is the result as written (TakeBack); the file at path is the backup's own bytes, a
// compression that never finished (Dropped: backup deleted); anything else
// (KeptAside: the backup and its record renamed to "NAME.kept-SECONDS", never
// deleted). Logs one line for every case but None. For TakeBack, the
// record's result carries the identity the file has now. Slow (whole files are
// digested): the registry calls it with no lock held, the backup's name
// reserved so that no other addition decides about it at the same time.
Reconciled Reconcile(const Paths& paths, const std::string& path);

}  // namespace task
