// The file seam's contract on every platform: replacing, refusing to replace,
// identity, times, names beyond ASCII, paths beyond Windows' 260 characters and
// the working folder.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include "support/temp_dir.h"
#include "platform/fs.h"
#include "util/path.h"
#include "util/strings.h"
#ifdef _WIN32
#include "platform/win.h"
#endif

namespace util {
namespace {

using testing_support::Exists;
using testing_support::TempDir;

size_t entryCount(const std::string& dir) {
  size_t n = 0;
  for (auto it = std::filesystem::directory_iterator(std::filesystem::path(reinterpret_cast<const char8_t*>(dir.c_str())));
       it != std::filesystem::directory_iterator(); ++it) {
    ++n;
  }
  return n;
}

TEST(FsSeam, RenameReplacesAndLinkNoReplaceRefuses) {
  TempDir d;
  ASSERT_TRUE(WriteFile(d / "a", "A").Ok());
  ASSERT_TRUE(WriteFile(d / "b", "B").Ok());
  ASSERT_TRUE(WriteFile(d / "c", "C").Ok());

  Error refused = LinkNoReplace(d / "c", d / "b");
  EXPECT_FALSE(refused.Ok());
  EXPECT_EQ(ReadFile(d / "b").value, "B");
  EXPECT_EQ(ReadFile(d / "c").value, "C");

  ASSERT_TRUE(LinkNoReplace(d / "c", d / "new").Ok());
  EXPECT_EQ(ReadFile(d / "new").value, "C");
  EXPECT_FALSE(Exists(d / "c"));

  ASSERT_TRUE(Rename(d / "a", d / "b").Ok());
  EXPECT_EQ(ReadFile(d / "b").value, "A");
  EXPECT_TRUE(Lstat(d / "a").err);
}

TEST(FsSeam, IdentityTellsFilesApartAndSpellingsTogether) {
  TempDir d;
  ASSERT_TRUE(WriteFile(d / "one.png", "1").Ok());
  ASSERT_TRUE(WriteFile(d / "two.png", "1").Ok());
  ASSERT_TRUE(MkdirAll(d / "x").Ok());
  auto one = Stat(d / "one.png"), two = Stat(d / "two.png"), again = Stat(d / "x/../one.png");
  ASSERT_TRUE(one.err.Ok() && two.err.Ok() && again.err.Ok());
  EXPECT_FALSE(one.value.dev == two.value.dev && one.value.ino == two.value.ino);
  EXPECT_TRUE(one.value.dev == again.value.dev && one.value.ino == again.value.ino);
}

TEST(FsSeam, NamesBeyondAscii) {
  TempDir d;
  const std::string folder = d / "\xC3\xBC folder";                  // "ü folder"
  const std::string image = folder + "/photo \xE2\x98\x83.png";      // "photo ☃.png"
  ASSERT_TRUE(MkdirAll(folder).Ok());
  ASSERT_TRUE(WriteFile(image, "bytes").Ok());
  EXPECT_EQ(ReadFile(image).value, "bytes");
  auto found = GrepImages({d.path()});
  ASSERT_EQ(found.size(), 1u);
  EXPECT_EQ(RealPath(found.begin()->first).value, RealPath(image).value);
  FolderList list = ListFolders(d.path());
  ASSERT_TRUE(list.err.Ok()) << list.err.Message();
  EXPECT_EQ(list.names, std::vector<std::string>{"\xC3\xBC folder"});
}

TEST(FsSeam, ReplaceFileContentsLeavesOneCompleteFile) {
  TempDir d;
  ASSERT_TRUE(WriteFile(d / "img.png", "old bytes").Ok());
  ASSERT_TRUE(ReplaceFileContents(d / "img.png", "new").Ok());
  EXPECT_EQ(ReadFile(d / "img.png").value, "new");
  EXPECT_EQ(entryCount(d.path()), 1u);
  // A NUL would cut the name short at the system: "img.png\0.jpg" is no file to write.
  EXPECT_FALSE(ReplaceFileContents(d / "img.png" + std::string(1, '\0') + ".jpg", "x").Ok());
  EXPECT_EQ(ReadFile(d / "img.png").value, "new");
  EXPECT_EQ(entryCount(d.path()), 1u);
}

// A user's file is deleted or replaced only while it is the very file kerno
// recorded; one saved under the name since stays, and no name of kerno's is
// left behind either way (a read-only recorded file included).
TEST(FsSeam, OnlyTheRecordedFileIsDeletedOrReplaced) {
  TempDir d;
  const std::string image = RealPath(d.path()).value + "/photo.png";
  auto identity = [&] { return IdentityOf(Stat(image).value); };
  struct Case {
    const char* what;
    bool savedMeanwhile;
    bool readOnly;
  };
  const Case cases[] = {{"the recorded file", false, false},
                        {"a read-only recorded file", false, true},
                        {"a photo saved under the name since", true, false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    for (bool replace : {false, true}) {
      SCOPED_TRACE(replace ? "MoveInto" : "RemoveIfSame");
      std::filesystem::remove(std::filesystem::path(reinterpret_cast<const char8_t*>(image.c_str())));
      ASSERT_TRUE(WriteFile(image, "recorded").Ok());
      const FileIdentity recorded = identity();
      if (c.savedMeanwhile) {
        ASSERT_TRUE(WriteFile(d / "saved", "saved meanwhile, a longer photo").Ok());
        ASSERT_TRUE(Rename(d / "saved", image).Ok());
      }
      if (c.readOnly) {
        std::filesystem::permissions(std::filesystem::path(reinterpret_cast<const char8_t*>(image.c_str())),
                                     std::filesystem::perms::owner_read, std::filesystem::perm_options::replace);
      }
      const std::string ours = d / "ours";
      ASSERT_TRUE(WriteFile(ours, "kerno's result").Ok());
      bool changed = false;
      FileIdentity placed{};
      Error err = replace ? MoveInto(ours, image, &recorded, &placed, &changed) : RemoveIfSame(image, recorded, &changed);
      EXPECT_EQ(err.Ok(), !c.savedMeanwhile) << err.Message();
      EXPECT_EQ(changed, c.savedMeanwhile);
      if (c.savedMeanwhile) {
        EXPECT_EQ(ReadFile(image).value, "saved meanwhile, a longer photo");
        EXPECT_TRUE(Exists(ours));
      } else if (replace) {
        EXPECT_EQ(ReadFile(image).value, "kerno's result");
        EXPECT_TRUE(IsSameFile(Lstat(image).value, placed));
      } else {
        EXPECT_FALSE(Exists(image));
      }
      std::filesystem::remove(std::filesystem::path(reinterpret_cast<const char8_t*>(ours.c_str())));
      EXPECT_EQ(entryCount(d.path()), c.savedMeanwhile || replace ? 1u : 0u);
    }
  }
}

// POSIX systems replace a file that is open; Windows refuses while any handle
// is open, and the refusal must leave both files as they were.
TEST(FsSeam, ReplacingAnOpenFileKeepsItsReaderWhole) {
  TempDir d;
  ASSERT_TRUE(WriteFile(d / "served", "first").Ok());
  ASSERT_TRUE(WriteFile(d / "next", "second").Ok());
  int errnum = 0;
  int fd = OpenReadOnly(d / "served", errnum);
  ASSERT_GE(fd, 0) << errnum;
  Error replaced = Rename(d / "next", d / "served");
  char buf[16];
  int64_t n = ReadAt(fd, buf, sizeof buf, 1);
  CloseFile(fd);
  EXPECT_EQ(std::string(buf, n > 0 ? static_cast<size_t>(n) : 0), "irst");
#ifdef _WIN32
  EXPECT_FALSE(replaced.Ok());
  EXPECT_EQ(ReadFile(d / "served").value, "first");
  EXPECT_EQ(ReadFile(d / "next").value, "second");
  EXPECT_TRUE(Rename(d / "next", d / "served").Ok());
#else
  EXPECT_TRUE(replaced.Ok()) << replaced.Message();
#endif
  EXPECT_EQ(ReadFile(d / "served").value, "second");
}

// Windows stops ordinary paths at 260 characters; the seam must not.
TEST(FsSeam, PathsLongerThanWindowsOrdinaryLimit) {
  TempDir d;
  std::string dir = d.path();
  while (dir.size() < 300) dir += "/" + std::string(40, 'd');
  ASSERT_TRUE(MkdirAll(dir).Ok());
  const std::string file = dir + "/" + std::string(30, 'f') + ".png";
  const std::string moved = dir + "/moved.png";
  ASSERT_TRUE(WriteFile(file, "long").Ok());
  EXPECT_EQ(Stat(file).value.size, 4);
  EXPECT_EQ(ReadFile(file).value, "long");
  EXPECT_EQ(FileDigest(file).value, Digest("long"));
  ASSERT_TRUE(CopyFile(file, moved + ".copy").Ok());
  ASSERT_TRUE(Rename(moved + ".copy", moved).Ok());
  std::vector<std::string> names = ListFileNames(dir);
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{std::string(30, 'f') + ".png", "moved.png"}));
  ASSERT_TRUE(RemoveFile(file).Ok());
  EXPECT_FALSE(Stat(file).err.Ok());
  EXPECT_EQ(ReadFile(moved).value, "long");
}

#ifdef _WIN32
// The prefix turns off the system's own reading of "/", "." and "..", so a
// long path must reach it absolute and clean; a short one goes as it is.
TEST(FsSeam, LongPathsReachTheSystemPrefixedAndClean) {
  const std::string name(250, 'n');
  EXPECT_EQ(win::Narrow(win::SysPath("C:/a/./b/../" + name)), "\\\\?\\C:\\a\\" + name);
  EXPECT_EQ(win::Narrow(win::SysPath("//host/share/" + name)), "\\\\?\\UNC\\host\\share\\" + name);
  EXPECT_EQ(win::Narrow(win::SysPath("C:/a/./b")), "C:/a/./b");
}
#endif

// Cache names: one per path, and on Windows one per path even where names
// that differ only in case are one ("aaa.jpg" and "aaG.jpg" give base64 names
// that do); two such files can both be kept.
TEST(FsSeam, CacheNamesNeverMeetWhereNamesIgnoreCase) {
  struct Case {
    std::string key;
    const char* windows;  // RFC 4648's base32 vectors, in lower case
  };
  const Case cases[] = {{"", ""},
                        {"f", "my======"},
                        {"fo", "mzxq===="},
                        {"foo", "mzxw6==="},
                        {"foob", "mzxw6yq="},
                        {"fooba", "mzxw6ytb"},
                        {"foobar", "mzxw6ytboi======"},
                        {std::string("\xff\x00", 2), "74aa===="}};
  for (const auto& c : cases) {
#ifdef _WIN32
    EXPECT_EQ(CacheNameOf(c.key), c.windows) << c.key;
#else
    EXPECT_EQ(CacheNameOf(c.key), Base64URL(c.key)) << c.key;
#endif
  }
  TempDir d;
  const std::string prefix = "C:\\ppppp\\";  // 9 bytes: the names start a base64 group
  const std::string one = CacheNameOf(prefix + "aaa.jpg"), two = CacheNameOf(prefix + "aaG.jpg");
  ASSERT_NE(one, two);
  ASSERT_TRUE(WriteFile(d / one, "one").Ok());
  auto tmp = CreateTempBeside(d.path(), "two");
  ASSERT_TRUE(tmp.err.Ok());
  ASSERT_TRUE(WriteFile(tmp.value, "two").Ok());
  EXPECT_TRUE(LinkNoReplace(tmp.value, d / two).Ok());
  EXPECT_EQ(ReadFile(d / one).value, "one");
  EXPECT_EQ(ReadFile(d / two).value, "two");
}

// Renaming aside keeps the file in its folder, whatever the working folder is.
TEST(FsSeam, RenameAsideStaysInTheFolder) {
  TempDir d;
  const std::string dir = RealPath(d.path()).value;
  ASSERT_TRUE(MkdirAll(dir + "/photos").Ok());
  ASSERT_TRUE(MkdirAll(dir + "/elsewhere").Ok());
  ASSERT_TRUE(WriteFile(dir + "/photos/a.jpg", "photo").Ok());
  const auto old = std::filesystem::current_path();
  std::filesystem::current_path(std::filesystem::path(reinterpret_cast<const char8_t*>((dir + "/elsewhere").c_str())));
  Error e = RenameAside(dir + "/photos/a.jpg", dir + "/photos/a.jpg.kept-1");
  std::filesystem::current_path(old);
  ASSERT_TRUE(e.Ok()) << e.Message();
  EXPECT_EQ(ReadFile(dir + "/photos/a.jpg.kept-1").value, "photo");
  EXPECT_FALSE(Exists(dir + "/photos/a.jpg"));
  EXPECT_EQ(entryCount(dir + "/elsewhere"), 0u);
}

// The working folder, named beyond ASCII, and relative paths taken from it.
TEST(FsSeam, WorkingFolderBeyondAscii) {
  TempDir d;
  const std::string dir = d / "w\xc3\xb6rk \xc3\xbc";
  ASSERT_TRUE(MkdirAll(dir).Ok());
  const auto old = std::filesystem::current_path();
  std::filesystem::current_path(std::filesystem::path(reinterpret_cast<const char8_t*>(dir.c_str())));
  const std::string cwd = WorkingDir();
  const std::string abs = Absolute("a.png");
  std::filesystem::current_path(old);
  EXPECT_EQ(path::Clean(cwd), path::Clean(dir));
  EXPECT_EQ(abs, path::Join(cwd, "a.png"));
  EXPECT_EQ(Absolute(dir), dir);
}

TEST(FsSeam, ModificationTimesRoundTrip) {
  TempDir d;
  const int64_t when = 1600000000LL * 1000000000LL + 123456700;  // a multiple of 100 ns
  ASSERT_TRUE(WriteFile(d / "src", "x").Ok());
  ASSERT_TRUE(SetModTime(d / "src", when).Ok());
  EXPECT_EQ(Stat(d / "src").value.mtimeNs, when);
  CopyOptions opts;
  opts.durable = true;
  opts.mtimeNs = when - 1000000000LL;
  ASSERT_TRUE(CopyFile(d / "src", d / "sub/dst", opts).Ok());
  EXPECT_EQ(Stat(d / "sub/dst").value.mtimeNs, when - 1000000000LL);
  EXPECT_EQ(ReadFile(d / "sub/dst").value, "x");
}

}  // namespace
}  // namespace util
