// Backup records and the reconciliation of a cache left by an earlier run.
#include "task/backup_journal.h"

#include <cstdio>
#include <ctime>
#include <sstream>

#include "platform/fs.h"
#include "util/log.h"
#include "util/path.h"
#include "util/strings.h"

namespace task {
namespace {

constexpr const char* kMagic = "kerno-backup 1";

std::string stampLine(const char* key, const FileStamp& s) {
  return std::string(key) + " " + std::to_string(s.size) + " " + std::to_string(s.mtimeNs) + " " +
         std::to_string(s.mode) + " " + std::to_string(s.uid) + " " + std::to_string(s.gid) + "\n";
}

bool sameBytes(const std::string& a, const std::string& b) {
  auto sa = util::Stat(a), sb = util::Stat(b);
  if (sa.err || sb.err || sa.value.size != sb.value.size) return false;
  auto da = util::FileDigest(a), db = util::FileDigest(b);
  return !da.err && !db.err && da.value == db.value;
}

bool isRecordedResult(const JournalRecord& r) {
  if (r.resultPath.empty()) return false;
  auto st = util::Stat(r.resultPath);
  if (st.err || st.value.size != r.result.size || st.value.mtimeNs != r.result.mtimeNs) return false;
  auto d = util::FileDigest(r.resultPath);
  return !d.err && d.value == r.digest;
}

std::string outputRecordPath(const Paths& paths, const std::string& resultPath) {
  return util::path::JoinSlash(paths.OutputRecordDir(), CacheFileName(resultPath));
}

constexpr const char* kOutputMagic = "kerno-output 1";

}  // namespace

util::Error WriteOutputRecord(const Paths& paths, const std::string& resultPath, const util::FileIdentity& w,
                              const std::string& source) {
  const std::string file = outputRecordPath(paths, resultPath);
  const std::string dir = util::path::Dir(file);
  if (util::Lstat(dir).err) {
    if (util::Error e = util::MkdirAll(dir, 0700)) return e;
    (void)util::SyncDir(util::path::Dir(dir));
  }
  const std::string text = std::string(kOutputMagic) + "\n" + std::to_string(w.dev) + " " + std::to_string(w.ino) +
                           " " + std::to_string(w.size) + " " + std::to_string(w.mtimeNs) + "\n" +
                           util::Base64URL(source) + "\n";
  auto tmp = util::CreateTempBeside(dir, util::path::Base(file).substr(0, 32), 0600);
  if (tmp.err) return tmp.err;
  util::Error e = util::WriteFile(tmp.value, text, 0600);
  if (e.Ok()) e = util::SyncFile(tmp.value);
  if (e.Ok()) e = util::Rename(tmp.value, file);
  if (e.Ok()) e = util::SyncDir(dir);
  if (!e.Ok()) (void)util::RemoveFile(tmp.value);
  return e;
}

bool ReadOutputRecord(const Paths& paths, const std::string& resultPath, util::FileIdentity* out,
                      std::string* source) {
  auto text = util::ReadFilePrefix(outputRecordPath(paths, resultPath), 4096);
  if (text.err) return false;
  std::istringstream in(text.value);
  std::string line;
  if (!std::getline(in, line) || line != kOutputMagic) return false;
  util::FileIdentity id;
  std::string b64;
  if (!(in >> id.dev >> id.ino >> id.size >> id.mtimeNs >> b64)) return false;
  auto decoded = util::DecodeBase64URL(b64);
  if (!decoded) return false;
  *out = id;
  *source = *decoded;
  return true;
}

void DeleteOutputRecord(const Paths& paths, const std::string& resultPath) {
  (void)util::RemoveFile(outputRecordPath(paths, resultPath));
}

std::string JournalPath(const std::string& backupPath) { return backupPath + ".meta"; }

util::Error WriteJournal(const std::string& backupPath, const JournalRecord& rec) {
  std::string text = std::string(kMagic) + "\n";
  text += "format " + (rec.format.empty() ? std::string("-") : rec.format) + "\n";
  text += "result " + util::Base64URL(rec.resultPath) + "\n";
  text += "digest " + std::to_string(rec.digest) + "\n";
  text += stampLine("original", rec.original);
  text += stampLine("written", rec.result);
  const std::string dir = util::path::Dir(backupPath);
  auto tmp = util::CreateTempBeside(dir, util::path::Base(backupPath), 0600);
  if (tmp.err) return tmp.err;
  util::Error e = util::WriteFile(tmp.value, text, 0600);
  if (e.Ok()) e = util::SyncFile(tmp.value);
  if (e.Ok()) e = util::Rename(tmp.value, JournalPath(backupPath));
  if (e.Ok()) e = util::SyncDir(dir);
  if (!e.Ok()) (void)util::RemoveFile(tmp.value);
  return e;
}

util::Result<JournalRecord> ReadJournal(const std::string& backupPath) {
  auto text = util::ReadFilePrefix(JournalPath(backupPath), 64 * 1024);
  if (text.err) return {{}, text.err};
  std::istringstream in(text.value);
  std::string line;
  if (!std::getline(in, line) || line != kMagic) {
    return {{}, util::Error::New("backup record " + JournalPath(backupPath) + ": not a record")};
  }
  JournalRecord r;
  std::string key;
  bool haveResult = false;
  while (in >> key) {
    if (key == "format") {
      in >> r.format;
      if (r.format == "-") r.format.clear();
    } else if (key == "result") {
      std::string b64;
      in >> b64;
      auto decoded = util::DecodeBase64URL(b64);
      if (!decoded) break;
      r.resultPath = *decoded;
      haveResult = true;
    } else if (key == "digest") {
      in >> r.digest;
    } else if (key == "original" || key == "written") {
      FileStamp& s = key == "original" ? r.original : r.result;
      in >> s.size >> s.mtimeNs >> s.mode >> s.uid >> s.gid;
    } else {
      std::getline(in, line);  // a field of a later version
    }
  }
  if (!haveResult || in.bad()) {
    return {{}, util::Error::New("backup record " + JournalPath(backupPath) + ": incomplete")};
  }
  return {r, {}};
}

void DeleteBackup(const std::string& backupPath) {
  (void)util::RemoveFile(backupPath);
  (void)util::RemoveFile(JournalPath(backupPath));
}

Reconciled Reconcile(const Paths& paths, const std::string& path) {
  Reconciled out;
  const std::string canonical = CanonicalName(path);
  const std::string backup = util::path::JoinSlash(paths.BackupDir(), CacheFileName(canonical));
  auto bst = util::Lstat(backup);
  if (bst.err) return out;
  auto keepAside = [&] {
    // The file changed since, or cannot be matched: the backup may be the only
    // original left. Keep it under a name no later backup will take.
    // Never over another kept backup: two set aside in one second both stay.
    const std::string kept = KeptName(backup);
    if (util::Error e = util::RenameNoReplace(backup, kept)) {
      util::log::Warn("[task] backup of " + path + " stays as " + backup + ": " + e.Message());
      out.kind = Reconciled::Kind::KeptAside;
      return out;
    }
    if (util::Lstat(JournalPath(backup)).err.Ok()) (void)util::RenameNoReplace(JournalPath(backup), kept + ".meta");
    out.kind = Reconciled::Kind::KeptAside;
    util::log::Warn("[task] backup of " + path + " kept aside as " + kept);
    return out;
  };
  auto rec = ReadJournal(backup);
  // The result must be what the image's own name leads to now: a name that
  // was a link and now holds a new photo, or the same relative path in
  // another folder, is another file however alike.
  bool namesResult = false;
  if (rec.err.Ok() && rec.value.format.empty()) {
    auto real = util::RealPath(path);
    namesResult = real.err.Ok() && real.value == rec.value.resultPath;
  } else if (rec.err.Ok()) {
    namesResult = canonical + ".webp" == rec.value.resultPath;
  }
  if (namesResult && isRecordedResult(rec.value)) {
    if (!rec.value.format.empty()) {
      if (auto left = util::Lstat(path); left.err.Ok()) {
        // Stopped between writing the ".webp" and deleting the image: finish
        // that, but only when the image is the backup's own bytes, and delete
        // only the very file that was compared.
        if (!left.value.isRegular || !sameBytes(path, backup)) return keepAside();
        if (util::RemoveIfSame(canonical, util::IdentityOf(left.value))) return keepAside();
      }
    }
    out.kind = Reconciled::Kind::TakeBack;
    out.backupPath = backup;
    out.record = rec.value;
    // A restart may number devices and files anew: the result's identity is
    // taken from the file that was just matched to the record by its bytes.
    if (auto now = util::Lstat(rec.value.resultPath); now.err.Ok()) {
      out.record.result.dev = now.value.dev;
      out.record.result.ino = now.value.ino;
    }
    out.originalSize = bst.value.size;
    util::log::Info("[task] taken back as compressed: " + path);
    return out;
  }
  if (sameBytes(path, backup)) {
    // A compression that never replaced the image: its copy is not needed.
    DeleteBackup(backup);
    out.kind = Reconciled::Kind::Dropped;
    util::log::Info("[task] unused backup deleted: " + path);
    return out;
  }
  return keepAside();
}

}  // namespace task
