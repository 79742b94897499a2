// The registry side of the task manager: adding, listing, looking up and
// removing images, IDs, and the waiting queue's own operations.
#include "task/task_manager.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <unordered_set>
#include <vector>

#include "support/temp_dir.h"

namespace task {
namespace {

using testing_support::Exists;
using testing_support::TempDir;

std::vector<std::string> pathsOf(const std::vector<ImagePtr>& images) {
  std::vector<std::string> out;
  for (const auto& i : images) out.push_back(i->Path);
  return out;
}

int64_t idNumber(const ImagePtr& image) { return std::stoll(image->ID); }

TEST(NewTaskImage, NextIdAndEmptyFields) {
  auto a = NewTaskImage("/p/a.png", 10);
  auto b = NewTaskImage("/p/a.png", 10);
  EXPECT_EQ(idNumber(b), idNumber(a) + 1);
  EXPECT_EQ(std::to_string(idNumber(a)), a->ID);  // plain decimal text
  EXPECT_EQ(a->Path, "/p/a.png");
  EXPECT_EQ(a->OriginalSize, 10);
  std::scoped_lock lock(*a);
  EXPECT_EQ(a->CompressedSize, 0);
  EXPECT_FALSE(a->IsCompressed);
  EXPECT_EQ(a->backupPath, "");
  EXPECT_EQ(a->thumbnailPath, "");
  EXPECT_EQ(a->option, nullptr);
}

class RegistryTest : public ::testing::Test {
 protected:
  TempDir t;
  TaskManager m{Paths{"", t / "cache"}, 1};  // its dispatcher is never started
};

TEST_F(RegistryTest, IncludeRegistersNewImagesInPathOrder) {
  t.Write("p/b.png", "bb");
  t.Write("p/a.png", "a");
  t.Write("p/c.txt", "not an image");
  auto added = m.Include({t / "p/b.png", t / "p"});
  ASSERT_EQ(pathsOf(added), (std::vector<std::string>{t / "p/a.png", t / "p/b.png"}));
  EXPECT_EQ(idNumber(added[1]), idNumber(added[0]) + 1);  // IDs drawn in path order
  EXPECT_EQ(added[0]->OriginalSize, 1);
  EXPECT_EQ(added[1]->OriginalSize, 2);

  // Again, and again with a new file: only the new one is returned.
  EXPECT_TRUE(m.Include({t / "p"}).empty());
  t.Write("p/aa.gif", "g");
  auto more = m.Include({t / "p", t / "missing"});
  ASSERT_EQ(pathsOf(more), std::vector<std::string>{t / "p/aa.gif"});
  EXPECT_GT(idNumber(more[0]), idNumber(added[1]));
  EXPECT_EQ(pathsOf(m.Images()), (std::vector<std::string>{t / "p/a.png", t / "p/aa.gif", t / "p/b.png"}));
}

TEST_F(RegistryTest, ImagesAscendByteOrder) {
  for (const char* n : {"p/a.png", "p/B.png", "p/_.png", "p/Z/z.png", "p/b.png"}) t.Write(n, "x");
  (void)m.Include({t / "p"});
#ifdef _WIN32
  // Names that differ only in case name one file there.
  const std::vector<std::string> want = {t / "p/B.png", t / "p/Z/z.png", t / "p/_.png", t / "p/a.png"};
#else
  const std::vector<std::string> want = {t / "p/B.png", t / "p/Z/z.png", t / "p/_.png", t / "p/a.png",
                                         t / "p/b.png"};
#endif
  EXPECT_EQ(pathsOf(m.Images()), want);
  EXPECT_EQ(pathsOf(m.Images()), want);
  EXPECT_TRUE(TaskManager(Paths{}, 1).Images().empty());
}

TEST_F(RegistryTest, GetImageByIdOrPath) {
  t.Write("p/a.png", "a");
  auto added = m.Include({t / "p"});
  ASSERT_EQ(added.size(), 1u);
  ImagePtr byId = m.GetImage(added[0]->ID);
  EXPECT_EQ(byId, added[0]);
  EXPECT_EQ(m.GetImage(t / "p/a.png"), byId);  // the very same record
  EXPECT_EQ(m.GetImage(t / "p/A.png"), nullptr);  // case counts
  EXPECT_EQ(m.GetImage(t / "p//a.png"), nullptr);  // exact text, not the file
  EXPECT_EQ(m.GetImage(""), nullptr);
  EXPECT_EQ(m.GetImage(std::to_string(idNumber(added[0]) + 1000)), nullptr);
}

TEST_F(RegistryTest, RemoveByIdOrPathAndPassOverUnknownKeys) {
  for (const char* n : {"p/a.png", "p/b.png", "p/c.png"}) t.Write(n, "x");
  auto added = m.Include({t / "p"});
  ASSERT_EQ(added.size(), 3u);

  m.Remove({"no-such-id", t / "p/none.png", ""});
  EXPECT_EQ(m.Images().size(), 3u);

  m.Remove({"nothing", t / "p/b.png", added[0]->ID, added[0]->ID});
  EXPECT_EQ(pathsOf(m.Images()), std::vector<std::string>{t / "p/c.png"});
  EXPECT_EQ(m.GetImage(added[0]->ID), nullptr);
  EXPECT_EQ(m.GetImage(t / "p/b.png"), nullptr);
  // The records live on for whoever still holds them; files stay.
  EXPECT_EQ(added[1]->Path, t / "p/b.png");
  EXPECT_TRUE(Exists(t / "p/a.png"));
  EXPECT_TRUE(Exists(t / "p/b.png"));

  m.Remove({});
  EXPECT_EQ(m.Images().size(), 1u);
}

TEST_F(RegistryTest, IdsAreNeverReused) {
  for (const char* n : {"p/1.png", "p/2.png", "p/3.png"}) t.Write(n, "x");
  auto added = m.Include({t / "p"});
  ASSERT_EQ(added.size(), 3u);
  const int64_t first = idNumber(added[0]);
  EXPECT_EQ(idNumber(added[2]), first + 2);

  m.Remove({added[2]->ID});
  t.Write("p/4.png", "x");
  auto next = m.Include({t / "p"});
  // The removed path comes back too, with a fresh ID: "3.png" sorts before "4.png".
  ASSERT_EQ(pathsOf(next), (std::vector<std::string>{t / "p/3.png", t / "p/4.png"}));
  EXPECT_EQ(idNumber(next[0]), first + 3);
  EXPECT_EQ(idNumber(next[1]), first + 4);
  EXPECT_EQ(m.GetImage(added[2]->ID), nullptr);
}

TEST_F(RegistryTest, RemoveWithdrawsFromTheQueue) {
  for (const char* n : {"p/a.png", "p/b.png", "p/c.png"}) t.Write(n, "x");
  auto added = m.Include({t / "p"});
  ASSERT_EQ(added.size(), 3u);
  m.Compress({}, std::make_shared<const Option>());
  ASSERT_EQ(m.waitingQueue().Length(), 3);

  m.Remove({t / "p/b.png"});
  EXPECT_EQ(m.waitingQueue().IndexOf(added[1]), -1);
  EXPECT_EQ(m.waitingQueue().Length(), 2);
  EXPECT_EQ(m.waitingQueue().Pop(), added[0]);
  EXPECT_EQ(m.waitingQueue().Pop(), added[2]);
  EXPECT_EQ(m.waitingQueue().Pop(), nullptr);
}

TEST_F(RegistryTest, RemoveDeletesBackupAndThumbnailButNeverTheImage) {
  std::string image = t.Write("p/a.png", "image bytes");
  auto added = m.Include({t / "p"});
  ASSERT_EQ(added.size(), 1u);
  std::string backup = t.Write("cache/backup/x", "backup");
  std::string thumb = t.Write("cache/thumbnail/x", "thumb");
  {
    std::scoped_lock lock(*added[0]);
    added[0]->backupPath = backup;
    added[0]->thumbnailPath = thumb;
  }
  m.Remove({added[0]->ID});
  EXPECT_FALSE(Exists(backup));
  EXPECT_FALSE(Exists(thumb));
  EXPECT_EQ(testing_support::ReadAll(image), "image bytes");
  std::scoped_lock lock(*added[0]);
  EXPECT_EQ(added[0]->backupPath, "");
  EXPECT_EQ(added[0]->thumbnailPath, "");
}

TEST_F(RegistryTest, RemoveIgnoresCacheFilesThatAreGone) {
  t.Write("p/a.png", "x");
  auto added = m.Include({t / "p"});
  ASSERT_EQ(added.size(), 1u);
  {
    std::scoped_lock lock(*added[0]);
    added[0]->thumbnailPath = t / "cache/thumbnail/gone";
  }
  m.Remove({t / "p/a.png"});
  EXPECT_TRUE(m.Images().empty());
  std::scoped_lock lock(*added[0]);
  EXPECT_EQ(added[0]->thumbnailPath, "");
}

// Concurrent includes of one folder register every path once.
// Enough files that an include lists them in several turns of the lock.
TEST_F(RegistryTest, ConcurrentIncludesRegisterEachPathOnce) {
  const size_t n = 2500;
  for (size_t i = 0; i < n; ++i) t.Write("p/" + std::to_string(10000 + i) + ".png", "x");
  std::mutex mu;
  std::vector<std::string> returned;
  std::vector<std::thread> threads;
  for (int k = 0; k < 4; ++k) {
    threads.emplace_back([&] {
      auto got = m.Include({t / "p"});
      std::scoped_lock lock(mu);
      for (const auto& i : got) returned.push_back(i->Path);
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(returned.size(), n);
  EXPECT_EQ(std::set<std::string>(returned.begin(), returned.end()).size(), n);
  const auto images = m.Images();
  EXPECT_EQ(images.size(), n);
  std::set<long long> ids;
  for (const auto& i : images) ids.insert(std::stoll(i->ID));
  EXPECT_EQ(ids.size(), n);
  // The three includes that found every file listed already drew no number.
  EXPECT_EQ(*ids.rbegin() - *ids.begin() + 1, static_cast<long long>(n));
}

#ifndef _WIN32  // made with POSIX hard and symbolic links
// One file, one image: its other names (a hard link, other spellings, a path
// through a linked folder, a link to it) are not added, whether they come in
// the same include as the file or in a later one.
TEST_F(RegistryTest, OtherNamesOfAListedFileAreNotAdded) {
  struct Case {
    const char* label;
    std::vector<std::string> first;
    const char* added;  // the one image the first include adds
    std::vector<std::string> then;  // adds nothing
  };
  const Case cases[] = {
      {"hard link in the same folder", {"p"}, "p/a.png", {}},
      {"hard links further down a large folder", {"big"}, "big/a.png", {}},
      {"spellings later", {"p/a.png"}, "p/a.png", {"p//a.png", "p/../p/a.png", "linked/a.png", "p/hard.png", "q"}},
      {"a link to it first", {"q/link.png"}, "q/link.png", {"p", "linked/a.png"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    TempDir d;
    d.Write("p/a.png", "aaaa");
    ASSERT_EQ(::link((d / "p/a.png").c_str(), (d / "p/hard.png").c_str()), 0);
    ASSERT_EQ(::symlink((d / "p").c_str(), (d / "linked").c_str()), 0);
    ASSERT_EQ(::mkdir((d / "q").c_str(), 0755), 0);
    ASSERT_EQ(::symlink((d / "p/a.png").c_str(), (d / "q/link.png").c_str()), 0);
    // Names of one file past the first turn of the registry's lock.
    d.Write("big/a.png", "aaaa");
    for (int i = 0; i < 1500; ++i) {
      const std::string name = "big/c" + std::to_string(10000 + i) + ".png";
      ASSERT_EQ(::link((d / "big/a.png").c_str(), (d / name).c_str()), 0);
    }
    TaskManager reg(Paths{"", d / "cache"}, 1);
    std::vector<std::string> first, then;
    for (const auto& p : c.first) first.push_back(d / p);
    for (const auto& p : c.then) then.push_back(d / p);
    auto added = reg.Include(first);
    EXPECT_EQ(pathsOf(added), std::vector<std::string>{d / c.added});
    ASSERT_EQ(added.size(), 1u);
    EXPECT_EQ(added[0]->OriginalSize, 4);  // a link stands for its target
    EXPECT_TRUE(reg.Include(then).empty());
    EXPECT_EQ(reg.Images().size(), 1u);
  }
}

// A removed image no longer holds its file: another name of it may come in.
TEST_F(RegistryTest, RemovedImageLetsItsFileComeBackUnderAnotherName) {
  t.Write("p/a.png", "aaaa");
  ASSERT_EQ(::link((t / "p/a.png").c_str(), (t / "p/z.png").c_str()), 0);
  auto added = m.Include({t / "p/a.png"});
  ASSERT_EQ(added.size(), 1u);
  EXPECT_TRUE(m.Include({t / "p/z.png"}).empty());
  m.Remove({added[0]->ID});
  EXPECT_EQ(pathsOf(m.Include({t / "p/z.png"})), std::vector<std::string>{t / "p/z.png"});
}
#endif

// Hundreds of images: each is found by its ID and by its path (IDs of
// different lengths among them), removals by either leave the rest in path
// order, and what was removed comes back with new IDs.
TEST_F(RegistryTest, ManyImagesLookUpRemoveAndComeBack) {
  const int n = 300;
  for (int i = 0; i < n; ++i) t.Write("p/d" + std::to_string(i % 7) + "/" + std::to_string(i) + ".png", "x");
  auto added = m.Include({t / "p"});
  ASSERT_EQ(added.size(), static_cast<size_t>(n));
  for (const auto& image : added) {
    ASSERT_EQ(m.GetImage(image->ID), image);
    ASSERT_EQ(m.GetImage(image->Path), image);
  }
  EXPECT_EQ(m.GetImage("0" + added[5]->ID), nullptr);  // not how an ID is written
  std::vector<std::string> keys;
  std::vector<ImagePtr> kept;
  for (size_t i = 0; i < added.size(); ++i) {
    if (i % 3 == 0) keys.push_back(added[i]->ID);
    else if (i % 3 == 1) keys.push_back(added[i]->Path);
    else kept.push_back(added[i]);
  }
  m.Remove(keys);
  EXPECT_EQ(pathsOf(m.Images()), pathsOf(kept));
  for (size_t i = 0; i < added.size(); ++i) {
    EXPECT_EQ(m.GetImage(added[i]->ID), i % 3 == 2 ? added[i] : nullptr);
  }
  auto back = m.Include({t / "p"});
  ASSERT_EQ(back.size(), keys.size());
  EXPECT_GT(idNumber(back.front()), idNumber(added.back()));
  EXPECT_EQ(m.Images().size(), static_cast<size_t>(n));
  for (const auto& image : back) EXPECT_EQ(m.GetImage(image->ID), image);
}

// Each step runs one operation and checks its result and the queue's contents after it.
TEST(ImageQueue, Operations) {
  auto a = NewTaskImage("/q/a.png", 1);
  auto b = NewTaskImage("/q/b.png", 1);
  auto c = NewTaskImage("/q/c.png", 1);
  auto aTwin = NewTaskImage("/q/a.png", 1);  // same path, another record
  enum Op { Append, Pop, Remove, IndexOf, Take, TakeAll };
  struct Step {
    const char* label;
    Op op;
    ImagePtr image;
    ImagePtr popped;  // Pop
    int index;        // IndexOf
    std::vector<ImagePtr> after;
    std::vector<ImagePtr> named = {};  // Take
    std::vector<ImagePtr> taken = {};  // Take, TakeAll
  };
  const Step steps[] = {
      {"pop of empty", Pop, nullptr, nullptr, 0, {}},
      {"index of absent", IndexOf, a, nullptr, -1, {}},
      {"remove of absent", Remove, a, nullptr, 0, {}},
      {"append a", Append, a, nullptr, 0, {a}},
      {"append b", Append, b, nullptr, 0, {a, b}},
      {"append a again keeps its place", Append, a, nullptr, 0, {a, b}},
      {"append c", Append, c, nullptr, 0, {a, b, c}},
      {"identity, not path", Append, aTwin, nullptr, 0, {a, b, c, aTwin}},
      {"index of c", IndexOf, c, nullptr, 2, {a, b, c, aTwin}},
      {"remove from the middle", Remove, b, nullptr, 0, {a, c, aTwin}},
      {"remove again", Remove, b, nullptr, 0, {a, c, aTwin}},
      {"index after removal", IndexOf, aTwin, nullptr, 2, {a, c, aTwin}},
      {"pop the first", Pop, nullptr, a, 0, {c, aTwin}},
      {"popped goes to the end", Append, a, nullptr, 0, {c, aTwin, a}},
      {"remove the last", Remove, a, nullptr, 0, {c, aTwin}},
      {"remove the first", Remove, c, nullptr, 0, {aTwin}},
      {"pop the only", Pop, nullptr, aTwin, 0, {}},
      {"take of empty", TakeAll, nullptr, nullptr, 0, {}, {}, {}},
      {"append a", Append, a, nullptr, 0, {a}},
      {"append b", Append, b, nullptr, 0, {a, b}},
      {"append c", Append, c, nullptr, 0, {a, b, c}},
      {"take in queue order, the absent passed over", Take, nullptr, nullptr, 0, {b}, {c, aTwin, a}, {a, c}},
      {"taken may be queued again", Append, c, nullptr, 0, {b, c}},
      {"take all", TakeAll, nullptr, nullptr, 0, {}, {}, {b, c}},
      {"append after taking all", Append, b, nullptr, 0, {b}},
  };
  ImageQueue q;
  for (const auto& s : steps) {
    SCOPED_TRACE(s.label);
    switch (s.op) {
      case Append: q.Append(s.image); break;
      case Pop: EXPECT_EQ(q.Pop(), s.popped); break;
      case Remove: q.Remove(s.image); break;
      case IndexOf: EXPECT_EQ(q.IndexOf(s.image), s.index); break;
      case Take: {
        std::unordered_set<const TaskImage*> named;
        for (const auto& image : s.named) named.insert(image.get());
        EXPECT_EQ(q.Take(named), s.taken);
        break;
      }
      case TakeAll: EXPECT_EQ(q.TakeAll(), s.taken); break;
    }
    ASSERT_EQ(q.Length(), static_cast<int>(s.after.size()));
    for (size_t i = 0; i < s.after.size(); ++i) EXPECT_EQ(q.IndexOf(s.after[i]), static_cast<int>(i));
  }
}

}  // namespace
}  // namespace task
