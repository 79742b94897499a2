// The folder lock: one holder at a time, which a second taker names by its id,
// and nothing written through a name that is not a plain file of its own.
#include "platform/lock_file.h"

#include <gtest/gtest.h>

#include <string>

#include "support/temp_dir.h"

#ifdef _WIN32
#include <process.h>
#else
#include <unistd.h>
#endif

namespace util {
namespace {

using testing_support::ReadAll;
using testing_support::TempDir;

long long ourPid() {
#ifdef _WIN32
  return _getpid();
#else
  return getpid();
#endif
}

TEST(FolderLock, OneHolderAtATime) {
  TempDir dir;
  FolderLock::Taken first = FolderLock::Take(dir.path());
  ASSERT_TRUE(first.err.Ok()) << first.err.Message();
  ASSERT_NE(first.lock, nullptr);
  EXPECT_EQ(std::stoll(ReadAll(dir / "LOCK")), ourPid());

  // A second open of the file is a second holder to the system, even in this process.
  FolderLock::Taken second = FolderLock::Take(dir.path());
  EXPECT_EQ(second.lock, nullptr);
  EXPECT_TRUE(second.held);
  EXPECT_EQ(second.holder, ourPid());
  EXPECT_EQ(second.err.Message(), dir.path() + " is in use by process " + std::to_string(ourPid()));

  first.lock.reset();
  FolderLock::Taken third = FolderLock::Take(dir.path());
  EXPECT_TRUE(third.err.Ok()) << third.err.Message();
  EXPECT_FALSE(third.held);
}

#ifndef _WIN32
// A cleaner of old files may delete LOCK under a running holder: a second
// taker then makes a new file, and still finds the folder held.
TEST(FolderLock, HeldEvenWhenTheFileWasDeleted) {
  TempDir dir;
  FolderLock::Taken first = FolderLock::Take(dir.path());
  ASSERT_TRUE(first.err.Ok()) << first.err.Message();
  ASSERT_EQ(::unlink((dir / "LOCK").c_str()), 0);
  FolderLock::Taken second = FolderLock::Take(dir.path());
  EXPECT_EQ(second.lock, nullptr);
  EXPECT_TRUE(second.held);
  EXPECT_EQ(second.err.Message(), dir.path() + " is in use by another process");
  first.lock.reset();
  FolderLock::Taken third = FolderLock::Take(dir.path());
  EXPECT_TRUE(third.err.Ok()) << third.err.Message();
}

TEST(FolderLock, NeverWritesThroughAnotherName) {
  struct Case {
    const char* label;
    int (*plant)(const char* target, const char* lockPath);
    std::string message;
  };
  const Case cases[] = {
      {"symbolic link", ::symlink, " is a symbolic link; remove it"},
      {"hard link", ::link, " is not a plain file of its own; remove it"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    TempDir dir;
    const std::string target = dir.Write("precious.txt", "the user's words");
    ASSERT_EQ(c.plant(target.c_str(), (dir / "LOCK").c_str()), 0);
    FolderLock::Taken taken = FolderLock::Take(dir.path());
    EXPECT_EQ(taken.lock, nullptr);
    EXPECT_FALSE(taken.held);
    EXPECT_EQ(taken.err.Message(), "lock file " + (dir / "LOCK") + c.message);
    EXPECT_EQ(ReadAll(target), "the user's words");
  }
}
#endif

}  // namespace
}  // namespace util
