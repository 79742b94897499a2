// Compressing and restoring one image, with fake tools.
#include "task/image_model.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "fake_tools.h"
#include "support/temp_dir.h"
#include "task/errors.h"
#include "task/task_manager.h"
#include "platform/fs.h"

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
  const Paths paths{tools.bin, dir / "cache"};
};

TEST_F(CompressTest, InPlaceThenRestoreKeepsBytesAndTime) {
  for (const std::string& format : {std::string("png"), std::string("jpg"), std::string("gif")}) {
    SCOPED_TRACE(format);
    const std::string original = FakeImage(format, 500);
    auto image = Image("a." + format, original);
    ASSERT_TRUE(image->Compress(paths).Ok());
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
      // The place written, as the system names it (on Windows with its own separators).
      EXPECT_EQ(image->CompressedImagePath(), CanonicalName(image->Path));
    }
    std::string backup = image->backupPath;
    ASSERT_TRUE(image->Restore(paths).Ok());
    EXPECT_EQ(ReadAll(image->Path), original);
    EXPECT_EQ(MTime(image->Path), kOldTime);
    EXPECT_FALSE(Exists(backup));
    EXPECT_TRUE(image->backupPath.empty());
    EXPECT_EQ(image->CompressedSize, 0);
    EXPECT_FALSE(image->IsCompressed);
    EXPECT_TRUE(image->Restore(paths).Is(errorNotCompressed));
  }
}

TEST_F(CompressTest, ElsewhereMakesNoBackupAndRestoreDeletesOnlyTheResult) {
  const std::string original = FakeImage("png", 300);
  auto image = Image("a.png", original, {dir / "out", ""});
  std::filesystem::create_directories(dir / "out");
  ASSERT_TRUE(image->Compress(paths).Ok());
  EXPECT_TRUE(image->backupPath.empty());
  EXPECT_EQ(image->OutputPath(), (dir / "out") + "/a.png");  // the name joined with "/" on every platform
  EXPECT_EQ(ReadAll(image->Path), original);
  EXPECT_EQ(image->OriginalImagePath(), image->Path);
  EXPECT_EQ(MTime(dir / "out/a.png"), kOldTime);
  EXPECT_FALSE(Exists(dir / "cache/backup"));
  ASSERT_TRUE(image->Restore(paths).Ok());
  EXPECT_FALSE(Exists(dir / "out/a.png"));
  EXPECT_EQ(ReadAll(image->Path), original);
}

TEST_F(CompressTest, WebpInPlaceLeavesOnlyTheWebpAndRestoreBringsTheImageBack) {
  tools.Set(30, 0, 0);
  const std::string original = FakeImage("jpg", 400);
  auto image = Image("a.jpg", original, {"", "webp_lossy"});
  ASSERT_TRUE(image->Compress(paths).Ok());
  EXPECT_FALSE(Exists(image->Path));
  EXPECT_TRUE(Exists(image->Path + ".webp"));
  EXPECT_EQ(MTime(image->Path + ".webp"), kOldTime);
  EXPECT_EQ(image->OriginalImagePath(), image->backupPath);
  ASSERT_TRUE(image->Restore(paths).Ok());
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
    util::Error err = image->Compress(paths);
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
  ASSERT_TRUE(image->Compress(paths).Ok());
  std::string backup = image->backupPath;
  EXPECT_TRUE(image->Compress(paths).Is(errorAlreadyCompressed));
  EXPECT_EQ(image->backupPath, backup);
  EXPECT_EQ(image->CompressedSize, testing_support::kFakeResultSize);
}

TEST_F(CompressTest, UnwritableBackupFolderStopsBeforeAnyTool) {
  dir.Write("cache", "a file where the cache folder should be");
  const std::string original = FakeImage("png", 100);
  auto image = Image("a.png", original);
  util::Error err = image->Compress(paths);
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
    ASSERT_TRUE(image->Compress(paths).Ok());
    EXPECT_FALSE(image->backupPath.empty());
    EXPECT_EQ(image->OriginalImagePath(), image->backupPath);
    ASSERT_TRUE(image->Restore(paths).Ok());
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
    err = image->Compress(paths);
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
  TaskManager m(paths, 1);
  auto image = m.Include({dir / "img"}).at(0);
  image->option = std::make_shared<Option>(Option{"", "webp_lossy"});
  ASSERT_TRUE(image->Compress(paths).Ok());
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
  TaskManager m(paths, 1);
  auto added = m.Include({dir / "img"});
  ASSERT_EQ(added.size(), 1u);
  auto image = added[0];
  image->option = std::make_shared<Option>();
  ASSERT_TRUE(image->Compress(paths).Ok());
  std::string backup = image->backupPath;
  m.Remove({image->ID});
  EXPECT_FALSE(Exists(backup));
  EXPECT_EQ(util::Stat(image->Path).value.size, testing_support::kFakeResultSize);
}

// Holds the first operation that begins its file work of `stage` there until
// Release: the test acts while that operation is known to be in the middle of it.
class FileWorkGate {
 public:
  explicit FileWorkGate(std::string stage) : stage_(std::move(stage)) {
    SetFileWorkHookForTesting([this](const char* s) {
      if (stage_ != s) return;
      std::unique_lock lk(mu_);
      if (entered_) return;
      entered_ = true;
      cv_.notify_all();
      cv_.wait(lk, [this] { return released_; });
    });
  }
  ~FileWorkGate() {
    Release();
    SetFileWorkHookForTesting(nullptr);
  }
  // False when nothing came (bounded only so that a bug fails rather than hangs).
  bool WaitEntered() {
    std::unique_lock lk(mu_);
    return cv_.wait_for(lk, std::chrono::minutes(2), [this] { return entered_; });
  }
  void Release() {
    std::scoped_lock lk(mu_);
    released_ = true;
    cv_.notify_all();
  }

 private:
  const std::string stage_;
  std::mutex mu_;
  std::condition_variable cv_;
  bool entered_ = false, released_ = false;
};

// The list, a lookup and a queueing are answered while a restore, a removal,
// an addition that reconciles a backup, a compression or a thumbnail's making
// is held in its file work: none of them keeps the registry's lock or an
// image's lock there.
TEST_F(CompressTest, ListAndQueueAreAnsweredDuringFileWork) {
  for (const std::string stage : {"restore", "remove", "include", "compress", "thumbnail"}) {
    SCOPED_TRACE(stage);
    const std::string folder = dir / ("img-" + stage);
    dir.Write("img-" + stage + "/a.png", FakeImage("png", 300));
    dir.Write("img-" + stage + "/b.png", FakeImage("png", 300));
    TaskManager first(paths, 1);
    const auto listed = first.Include({folder});
    ASSERT_EQ(listed.size(), 2u);
    const ImagePtr a = listed[0];
    a->option = std::make_shared<Option>();
    ASSERT_TRUE(a->Compress(paths).Ok());
    // An addition reconciles a backup when the service comes back after a
    // restart and the image's folder is added again.
    TaskManager restarted(paths, 1);
    TaskManager& m = stage == "include" ? restarted : first;
    if (stage == "include") {
      ASSERT_EQ(restarted.Include({folder + "/b.png"}).size(), 1u);
    }
    const std::string b = folder + "/b.png";

    FileWorkGate gate(stage);
    std::thread op([&] {
      if (stage == "restore") {
        EXPECT_TRUE(m.Restore({a->ID}).empty());
      } else if (stage == "remove") {
        m.Remove({a->ID});
      } else if (stage == "include") {
        EXPECT_EQ(m.Include({folder}).size(), 1u);
      } else if (stage == "compress") {
        const ImagePtr image = m.GetImage(b);
        {
          std::scoped_lock lock(*image);
          image->option = std::make_shared<Option>();
        }
        EXPECT_TRUE(image->Compress(paths).Ok());
      } else {
        (void)m.GetImage(b)->ThumbnailImagePath(paths);
      }
    });
    const bool entered = gate.WaitEntered();
    std::future<size_t> answered = std::async(std::launch::async, [&] {
      auto images = m.Images();
      for (const auto& i : images) {
        std::scoped_lock lock(*i);  // as the list answer reads each record
        (void)i->IsCompressed;
      }
      m.Compress({b}, std::make_shared<Option>());
      return images.size();
    });
    // Only turns a deadlock into a failure; nothing here is timed.
    const bool answeredMeanwhile = answered.wait_for(std::chrono::minutes(2)) == std::future_status::ready;
    gate.Release();
    op.join();
    ASSERT_TRUE(entered) << "the " << stage << " never began its file work";
    EXPECT_TRUE(answeredMeanwhile) << "waited for the " << stage << "'s file work";
    EXPECT_EQ(answered.get(), stage == "include" ? 1u : 2u);
    EXPECT_EQ(m.waitingQueue().IndexOf(m.GetImage(b)), 0);
  }
}

// A removal that meets a restore in its file work waits for it: the original
// is back at its name and nothing of the cache is lost on the way.
TEST_F(CompressTest, RemoveDuringARestoreWaitsForIt) {
  const std::string original = FakeImage("png", 300);
  dir.Write("img/a.png", original);
  TaskManager m(paths, 1);
  auto image = m.Include({dir / "img"}).at(0);
  image->option = std::make_shared<Option>();
  ASSERT_TRUE(image->Compress(paths).Ok());
  const std::string backup = image->backupPath;

  FileWorkGate gate("restore");
  std::thread restore([&] { EXPECT_TRUE(m.Restore({image->ID}).empty()); });
  EXPECT_TRUE(gate.WaitEntered());
  std::thread remove([&] { m.Remove({image->ID}); });
  gate.Release();
  restore.join();
  remove.join();
  EXPECT_EQ(ReadAll(image->Path), original);
  EXPECT_FALSE(Exists(backup));
  EXPECT_TRUE(m.Images().empty());
  std::scoped_lock lock(*image);
  EXPECT_FALSE(image->IsCompressed);
}

// A restore that reaches an image after a removal took it (and its backup)
// says so: the file at its name is still the compressed one.
TEST_F(CompressTest, RestoreOfAnImageRemovedMeanwhileFails) {
  dir.Write("img/a.png", FakeImage("png", 300));
  dir.Write("img/b.png", FakeImage("png", 300));
  TaskManager m(paths, 1);
  auto images = m.Include({dir / "img"});
  ASSERT_EQ(images.size(), 2u);
  images[0]->option = std::make_shared<Option>();
  ASSERT_TRUE(images[0]->Compress(paths).Ok());
  for (const auto& image : images) (void)image->Unlist();
  EXPECT_TRUE(images[0]->Restore(paths).Is(errorRemoved));
  EXPECT_TRUE(images[1]->Restore(paths).Is(errorNotCompressed));  // nothing was asked of it
}

// Two additions of one folder at once, one of them held while it reconciles
// a backup: the other neither waits for it nor lists that image; the image
// ends up listed once, taken back as compressed, and its backup kept.
TEST_F(CompressTest, TwoIncludesOfAFolderWithABackupListItOnce) {
  dir.Write("img/a.png", FakeImage("png", 300));
  dir.Write("img/b.png", FakeImage("png", 300));
  std::string backup;
  {
    TaskManager before(paths, 1);
    auto a = before.Include({dir / "img/a.png"}).at(0);
    a->option = std::make_shared<Option>();
    ASSERT_TRUE(a->Compress(paths).Ok());
    backup = a->backupPath;
  }
  TaskManager m(paths, 1);
  FileWorkGate gate("include");
  std::vector<ImagePtr> held;
  std::thread first([&] { held = m.Include({dir / "img"}); });
  EXPECT_TRUE(gate.WaitEntered());
  const auto other = m.Include({dir / "img"});
  gate.Release();
  first.join();
  std::vector<std::string> listed;
  for (const auto& list : {held, other}) {
    for (const auto& i : list) listed.push_back(i->Path);
  }
  std::sort(listed.begin(), listed.end());
  EXPECT_EQ(listed, (std::vector<std::string>{dir / "img/a.png", dir / "img/b.png"}));
  ASSERT_EQ(m.Images().size(), 2u);
  const ImagePtr a = m.GetImage(dir / "img/a.png");
  EXPECT_EQ(held.at(0), a);
  std::scoped_lock lock(*a);
  EXPECT_TRUE(a->IsCompressed);
  EXPECT_EQ(a->backupPath, backup);
  EXPECT_TRUE(Exists(backup));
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
  EXPECT_TRUE(image.unbackup(paths).Is(errorNoBackup));
}

}  // namespace
}  // namespace task
