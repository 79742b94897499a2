// What a cache left by an earlier run says about an image being added, for
// every moment a run can be stopped at.
#include "task/backup_journal.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "support/temp_dir.h"
#include "task/image_model.h"
#include "platform/fs.h"
#include "util/path.h"

namespace task {
namespace {

using testing_support::TempDir;

constexpr int64_t kTime = 1500000000LL * 1000000000LL;

FileStamp stampOf(const std::string& p) {
  auto st = util::Stat(p).value;
  return FileStamp{st.dev, st.ino, st.size, st.mtimeNs, st.mode, st.uid, st.gid};
}

std::string readAll(const std::string& p) { return util::ReadFile(p).value; }

class ReconcileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(util::MkdirAll(paths.BackupDir(), 0700).Ok());
  }

  // The backup of `path` (named after its canonical form) holding `original`.
  std::string Backup(const std::string& path, const std::string& original) {
    std::string b = util::path::JoinSlash(paths.BackupDir(), CacheFileName(CanonicalName(path)));
    EXPECT_TRUE(util::WriteFile(b, original, 0600).Ok());
    return b;
  }
  void Record(const std::string& backup, const std::string& resultPath, const std::string& format = "") {
    EXPECT_TRUE(util::SetModTime(resultPath, kTime).Ok());
    JournalRecord rec{format, resultPath, {}, stampOf(resultPath), util::FileDigest(resultPath).value};
    rec.original.size = 100;
    ASSERT_TRUE(WriteJournal(backup, rec).Ok());
  }

  TempDir dir;
  const Paths paths{"", dir / "cache"};
};

TEST_F(ReconcileTest, EveryMomentOfARun) {
  using K = Reconciled::Kind;
  const std::string original = "ORIGINAL IMAGE BYTES";
  const std::string result = "RESULT";
  struct Case {
    const char* label;
    bool record;           // the record was written (just before the image is replaced)
    const char* atPath;    // what the image path holds then
    K want;
    bool backupStays;      // under its own name
  };
  const Case cases[] = {
      {"stopped before the backup was recorded", false, "original", K::Dropped, false},
      {"stopped after the record, before the rename", true, "original", K::Dropped, false},
      {"stopped after the rename", true, "result", K::TakeBack, true},
      {"the user changed the image since", true, "changed", K::KeptAside, false},
      {"no record and another file", false, "changed", K::KeptAside, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    const std::string image = dir.Write("img/a.png", result);
    const std::string backup = Backup(image, original);
    // A compression in place records the canonical name it wrote to.
    const std::string written = util::RealPath(image).value;
    if (c.record) Record(backup, written);
    const std::string at = c.atPath;
    ASSERT_TRUE(util::WriteFile(image, at == "original" ? original : at == "result" ? result : "EDITED", 0644).Ok());
    if (at == "result") {
      ASSERT_TRUE(util::SetModTime(image, kTime).Ok());
    }

    Reconciled r = Reconcile(paths, image);
    EXPECT_EQ(r.kind, c.want);
    EXPECT_EQ(util::Lstat(backup).err.Ok(), c.backupStays);
    if (c.want == K::TakeBack) {
      EXPECT_EQ(r.backupPath, backup);
      EXPECT_EQ(r.originalSize, static_cast<int64_t>(original.size()));
      EXPECT_EQ(r.record.resultPath, written);
    }
    if (c.want == K::KeptAside) {
      // Never deleted: the only original may be in it.
      int kept = 0;
      for (const auto& e : std::filesystem::directory_iterator(paths.BackupDir())) {
        const std::string name = e.path().filename().string();
        if (name.find(".kept-") != std::string::npos && name.find(".meta") == std::string::npos) {
          ++kept;
          EXPECT_EQ(readAll(e.path().string()), original);
        }
      }
      EXPECT_EQ(kept, 1);
    }
    std::filesystem::remove_all(paths.BackupDir());
    ASSERT_TRUE(util::MkdirAll(paths.BackupDir(), 0700).Ok());
  }
}

// A WebP conversion stopped between writing NAME.webp and deleting the image:
// the image (still the backup's bytes) is deleted and the result taken back.
TEST_F(ReconcileTest, WebpInPlaceFinishesItsCommit) {
  const std::string image = dir.Write("img/a.png", "ORIGINAL");
  dir.Write("img/a.png.webp", "RIFF....WEBP");
  const std::string backup = Backup(image, "ORIGINAL");
  Record(backup, CanonicalName(image) + ".webp", "webp_lossy");
  Reconciled r = Reconcile(paths, image);
  EXPECT_EQ(r.kind, Reconciled::Kind::TakeBack);
  EXPECT_FALSE(util::Lstat(image).err.Ok());
  EXPECT_EQ(r.record.format, "webp_lossy");
}

TEST(JournalRecord, RoundTripsPathsWithAnyBytes) {
  TempDir dir;
  const std::string backup = dir.Write("b", "x");
  JournalRecord rec{"webp_lossless", "/p/with space/and\nnewline é.png", {1, 2, 3, 4, 0600, 5, 6}, {7, 8, 9, 10, 0644, 11, 12}, 99};
  ASSERT_TRUE(WriteJournal(backup, rec).Ok());
  auto back = ReadJournal(backup);
  ASSERT_TRUE(back.err.Ok()) << back.err.Message();
  EXPECT_EQ(back.value.format, rec.format);
  EXPECT_EQ(back.value.resultPath, rec.resultPath);
  EXPECT_EQ(back.value.digest, 99u);
  EXPECT_EQ(back.value.original.mode, 0600u);
  EXPECT_EQ(back.value.result.size, 9);
  ASSERT_TRUE(util::WriteFile(JournalPath(backup), "something else\n", 0600).Ok());
  EXPECT_FALSE(ReadJournal(backup).err.Ok());
}

}  // namespace
}  // namespace task
