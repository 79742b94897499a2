// Compressing and restoring one image, with fake tools.
#include "task/image_model.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "cfg/cfg.h"
#include "fake_tools.h"
#include "support/temp_dir.h"
#include "task/errors.h"
#include "task/task_manager.h"
#include "util/fs.h"

namespace task {
namespace {

using testing_support::Exists;
using testing_support::FakeImage;
using testing_support::FakeTools;
using testing_support::ReadAll;
using testing_support::TempDir;

constexpr int64_t kOldTime = 1500000000LL * 1000000000LL;  // 2017, well before "now"

// The process works in `folder` while this lives.
class InFolder {
 public:
  explicit InFolder(const std::string& folder) : old_(std::filesystem::current_path()) {
    std::filesystem::current_path(folder);
  }
  ~InFolder() { std::filesystem::current_path(old_); }

 private:
  std::filesystem::path old_;
};

class CompressTest : public ::testing::Test {
 protected:
  void SetUp() override { conf::CFG.CacheDir = dir / "cache"; }

  // Writes an image with an old modification time and returns its record with `opt`.
  std::shared_ptr<TaskImage> Image(const std::string& name, const std::string& bytes, Option opt = {}) {
    std::string p = dir.Write("img/" + name, bytes);
    EXPECT_TRUE(util::SetModTime(p, kOldTime).Ok());
    auto image = NewTaskImage(p, static_cast<int64_t>(bytes.size()));
    image->option = std::make_shared<Option>(std::move(opt));
    return image;
  }

  static int64_t MTime(const std::string& p) { return util::Stat(p).value.mtimeNs; }

  TempDir dir;
  FakeTools tools{dir};
};

TEST_F(CompressTest, InPlaceThenRestoreKeepsBytesAndTime) {
  for (const std::string& format : {std::string("png"), std::string("jpg"), std::string("gif")}) {
    SCOPED_TRACE(format);
    const std::string original = FakeImage(format, 500);
    auto image = Image("a." + format, original);
    ASSERT_TRUE(image->Compress().Ok());
    {
      std::scoped_lock lock(*image);
      EXPECT_TRUE(image->IsCompressed);
      EXPECT_EQ(image->CompressedSize, testing_support::kFakeResultSize);
      EXPECT_EQ(util::Stat(image->Path).value.size, testing_support::kFakeResultSize);
      EXPECT_EQ(image->OriginalImagePath(), image->backupPath);
      EXPECT_EQ(image->backupPath, dir / "cache" + "/backup/" + CacheFileName(CanonicalName(image->Path)));
      EXPECT_EQ(ReadAll(image->backupPath), original);
      EXPECT_EQ(MTime(image->Path), kOldTime);
      EXPECT_EQ(MTime(image->backupPath), kOldTime);
      EXPECT_EQ(image->CompressedImagePath(), image->Path);
    }
    std::string backup = image->backupPath;
    ASSERT_TRUE(image->Restore().Ok());
    EXPECT_EQ(ReadAll(image->Path), original);
    EXPECT_EQ(MTime(image->Path), kOldTime);
    EXPECT_FALSE(Exists(backup));
    EXPECT_TRUE(image->backupPath.empty());
    EXPECT_EQ(image->CompressedSize, 0);
    EXPECT_FALSE(image->IsCompressed);
    EXPECT_TRUE(image->Restore().Is(errorNotCompressed));
  }
}

TEST_F(CompressTest, ElsewhereMakesNoBackupAndRestoreDeletesOnlyTheResult) {
  const std::string original = FakeImage("png", 300);
  auto image = Image("a.png", original, {dir / "out", ""});
  std::filesystem::create_directories(dir / "out");
  ASSERT_TRUE(image->Compress().Ok());
  EXPECT_TRUE(image->backupPath.empty());
  EXPECT_EQ(image->OutputPath(), (dir / "out") + "/a.png");  // the name joined with "/" on every platform
  EXPECT_EQ(ReadAll(image->Path), original);
  EXPECT_EQ(image->OriginalImagePath(), image->Path);
  EXPECT_EQ(MTime(dir / "out/a.png"), kOldTime);
  EXPECT_FALSE(Exists(dir / "cache/backup"));
  ASSERT_TRUE(image->Restore().Ok());
  EXPECT_FALSE(Exists(dir / "out/a.png"));
  EXPECT_EQ(ReadAll(image->Path), original);
}

TEST_F(CompressTest, WebpInPlaceLeavesOnlyTheWebpAndRestoreBringsTheImageBack) {
  tools.Set(30, 0, 0);
  const std::string original = FakeImage("jpg", 400);
  auto image = Image("a.jpg", original, {"", "webp_lossy"});
  ASSERT_TRUE(image->Compress().Ok());
  EXPECT_FALSE(Exists(image->Path));
  EXPECT_TRUE(Exists(image->Path + ".webp"));
  EXPECT_EQ(MTime(image->Path + ".webp"), kOldTime);
  EXPECT_EQ(image->OriginalImagePath(), image->backupPath);
  ASSERT_TRUE(image->Restore().Ok());
  EXPECT_EQ(ReadAll(image->Path), original);
  EXPECT_FALSE(Exists(image->Path + ".webp"));
  EXPECT_TRUE(image->backupPath.empty());
}

TEST_F(CompressTest, FailuresLeaveTheImageAsItWas) {
  struct Case {
    std::string name;
    std::string content;
    Option option;
    int resultSize;
    int failStatus;
    util::Error want;  // empty: compare the message below instead
    std::string wantMessage;
    bool backupLeft;
  };
  const std::string png = FakeImage("png", 200);
  std::vector<Case> cases = {
      {"bmp under a png name", FakeImage("bmp", 200), {}, 10, 0, errorFormatNotSupported, "", false},
      {"unknown content", "hello world", {}, 10, 0, errorFormatNotSupported, "", false},
      {"unrecognised format option", png, {"", "avif"}, 10, 0, errorFormatNotSupported, "", true},
      {"equal size is larger", png, {}, 200, 0, ErrorCompressLarger, "", false},
      {"bigger result", png, {}, 100000, 0, ErrorCompressLarger, "", false},
      {"recipe fails", png, {}, 10, 1, {}, "exit status 1|tool broke\n", false},
      {"empty result", png, {}, 0, 0, {}, "compressed result is not a complete image", false},
      {"truncated result", png, {}, 11, 0, {}, "compressed result is not a complete image", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    tools.Set(c.resultSize, c.failStatus, 0, "tool broke");
    auto image = Image("f.png", c.content, c.option);
    util::Error err = image->Compress();
    if (c.want.Ok()) {
      EXPECT_EQ(err.Message(), c.wantMessage);
    } else {
      EXPECT_TRUE(err.Is(c.want)) << err.Message();
    }
    EXPECT_EQ(ReadAll(image->Path), c.content);
    EXPECT_EQ(MTime(image->Path), kOldTime);
    EXPECT_FALSE(image->IsCompressed);
    EXPECT_EQ(!image->backupPath.empty(), c.backupLeft);
    if (c.backupLeft) {
      EXPECT_EQ(ReadAll(image->backupPath), c.content);
    }
    std::filesystem::remove_all(dir / "cache");
  }
}

TEST_F(CompressTest, AlreadyCompressedChangesNothing) {
  auto image = Image("a.png", FakeImage("png", 100));
  ASSERT_TRUE(image->Compress().Ok());
  std::string backup = image->backupPath;
  EXPECT_TRUE(image->Compress().Is(errorAlreadyCompressed));
  EXPECT_EQ(image->backupPath, backup);
  EXPECT_EQ(image->CompressedSize, testing_support::kFakeResultSize);
}

TEST_F(CompressTest, UnwritableBackupFolderStopsBeforeAnyTool) {
  dir.Write("cache", "a file where the cache folder should be");
  const std::string original = FakeImage("png", 100);
  auto image = Image("a.png", original);
  util::Error err = image->Compress();
  EXPECT_FALSE(err.Ok());
  EXPECT_EQ(ReadAll(image->Path), original);
  EXPECT_FALSE(Exists(tools.bin + "/calls"));
}

TEST_F(CompressTest, OtherSpellingsOfTheImageFolderCountAsReplacing) {
  std::filesystem::create_directories(dir / "img");
  std::vector<std::string> spellings = {dir / "img/../img/"};
#ifndef _WIN32
  // A link to a folder needs a privilege on Windows.
  std::filesystem::create_directory_symlink(dir / "img", dir / "link");
  spellings = {dir / "link", dir / "img/../img/", dir / "link/."};
#endif
  const std::string original = FakeImage("png", 100);
  for (const std::string& out : spellings) {
    SCOPED_TRACE(out);
    auto image = Image("a.png", original, {out, ""});
    EXPECT_TRUE(image->isReplacing());
    ASSERT_TRUE(image->Compress().Ok());
    EXPECT_FALSE(image->backupPath.empty());
    EXPECT_EQ(image->OriginalImagePath(), image->backupPath);
    ASSERT_TRUE(image->Restore().Ok());
    EXPECT_EQ(ReadAll(image->Path), original);
  }
  // A relative spelling of the image's folder.
  InFolder in(dir.path());
  auto image = Image("a.png", original, {"img", ""});
  EXPECT_TRUE(image->isReplacing());
}

TEST_F(CompressTest, RelativeImagePathIsCompressedWhereItIs) {
  // The tools run inside BinDir; a relative image path must still name the image.
  const std::string original = FakeImage("png", 300);
  dir.Write("work/rel.png", original);
  util::Error err;
  {
    InFolder in(dir / "work");
    auto image = NewTaskImage("rel.png", 300);
    image->option = std::make_shared<Option>();
    err = image->Compress();
  }
  ASSERT_TRUE(err.Ok()) << err.Message();
  EXPECT_EQ(util::Stat(dir / "work/rel.png").value.size, testing_support::kFakeResultSize);
  EXPECT_FALSE(Exists(tools.bin + "/rel.png"));
}

// A restore that cannot put the original back (here: a new file took the
// name of an image converted to WebP in place) changes nothing, keeps the
// backup, and removing the image from the list keeps it too.
TEST_F(CompressTest, FailedRestoreKeepsTheBackup) {
  const std::string original = FakeImage("jpg", 300);
  dir.Write("img/a.jpg", original);
  TaskManager m(1);
  auto image = m.Include({dir / "img"}).at(0);
  image->option = std::make_shared<Option>(Option{"", "webp_lossy"});
  ASSERT_TRUE(image->Compress().Ok());
  ASSERT_FALSE(Exists(image->Path));
  const std::string backup = image->backupPath;
  dir.Write("img/a.jpg", "a new file of the user's");

  auto failed = m.Restore({image->ID});
  ASSERT_EQ(failed.size(), 1u);
  EXPECT_EQ(failed[0].first, image);
  EXPECT_EQ(ReadAll(image->Path), "a new file of the user's");
  EXPECT_TRUE(Exists(image->Path + ".webp"));
  {
    std::scoped_lock lock(*image);
    EXPECT_TRUE(image->IsCompressed);
    EXPECT_EQ(image->backupPath, backup);
  }
  m.Remove({image->ID});
  EXPECT_EQ(ReadAll(backup), original);
}

TEST_F(CompressTest, RemoveAfterInPlaceKeepsTheResultAndDeletesTheBackup) {
  dir.Write("img/a.png", FakeImage("png", 300));
  TaskManager m(1);
  auto added = m.Include({dir / "img"});
  ASSERT_EQ(added.size(), 1u);
  auto image = added[0];
  image->option = std::make_shared<Option>();
  ASSERT_TRUE(image->Compress().Ok());
  std::string backup = image->backupPath;
  m.Remove({image->ID});
  EXPECT_FALSE(Exists(backup));
  EXPECT_EQ(util::Stat(image->Path).value.size, testing_support::kFakeResultSize);
}

TEST_F(CompressTest, OutputPaths) {
  struct Case {
    std::string path, outputDir, format, output;
    bool replacing, differentFormat;
  };
  std::vector<Case> cases = {
      {"/img/a.png", "", "", "/img/a.png", true, false},
      {"/img/a.png", "", "webp_lossless", "/img/a.png.webp", true, true},
      {"/img/a.png", "/out", "webp_lossy", "/out/a.png.webp", false, false},
      {"/img/a.png", "/img/", "", "/img/a.png", true, false},
      {"/img/a.png", "/img/./", "", "/img/a.png", true, false},
      {"/other/a.png", "/out//x/", "", "/out/x/a.png", false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path + " -> " + c.outputDir);
    TaskImage image("1", c.path, 1);
    image.option = std::make_shared<Option>(Option{c.outputDir, c.format});
    EXPECT_EQ(image.OutputPath(), c.output);
    EXPECT_EQ(image.isReplacing(), c.replacing);
    EXPECT_EQ(image.isReplacingWithDifferentFormat(), c.differentFormat);
    EXPECT_EQ(image.CompressedImagePath(), "");
    EXPECT_EQ(image.OriginalImagePath(), c.path);
  }
}

TEST_F(CompressTest, ErrorTexts) {
  EXPECT_EQ(errorFormatNotSupported.Message(), "format not supported");
  EXPECT_EQ(errorAlreadyCompressed.Message(), "already comporessed");
  EXPECT_EQ(errorNotCompressed.Message(), "not compressed");
  EXPECT_EQ(errorNoBackup.Message(), "no backup");
  EXPECT_EQ(ErrorCompressFailed.Message(), "COMPRESS_FAILED");
  EXPECT_EQ(ErrorCompressLarger.Message(), "COMPRESS_LARGER");
  EXPECT_EQ(ErrorCompressFileFailed.Message(), "COMPRESS_FILE_FAILED");
  EXPECT_FALSE(util::Error::New("COMPRESS_LARGER").Is(ErrorCompressLarger));
  TaskImage image("1", "/x.png", 1);
  EXPECT_TRUE(image.unbackup().Is(errorNoBackup));
}

}  // namespace
}  // namespace task
