/*
 * Checks file walking, copying, folder listing, encoding and temporary-file cleanup against real
 * files on a POSIX system. Most tests build a small tree in their own temporary folder, call the
 * function under test, and compare the paths, bytes or errors that come back. The two image walks
 * are run over the same trees, so that the compact one is held to the results of the map-based
 * one. Some tests change state shared by the whole process, namely the working folder, the umask
 * and the log sink, and put it back before they check results.
 */
#include "platform/fs.h"

#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <climits>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "support/temp_dir.h"
#include "util/log.h"
#include "util/strings.h"

namespace util {
namespace {

using testing_support::Exists;
using testing_support::ReadAll;
using testing_support::TempDir;

// The map iterates in ascending key order, so each expected list compared with this result must be
// written in byte order, capitals before small letters.
std::vector<std::string> keysOf(const std::map<std::string, FileInfo>& m) {
  std::vector<std::string> out;
  for (const auto& [k, v] : m) out.push_back(k);
  return out;
}

// ---- GrepImages ----

TEST(GrepImages, ExtensionsDecideInAnyCase) {
  TempDir t;
  // The near misses matter here: "png" has no dot, "h.png." ends in an empty extension, and
  // "e.jpg.txt" is decided by its last extension. A bare ".png" does count as an image.
  for (const char* name : {"PHOTO.JPEG", "a.Gif", "b.PNG", "f.jpg", ".png", "c.bmp", "d.webp", "e.jpg.txt", "g",
                           "png", "h.png.", "sub/i.jpeg", "dir.png/j.gif"}) {
    t.Write(name, "x");
  }
  t.Write("sized.png", std::string(1234, 'z'));
  auto found = GrepImages({t.path()});
  // A folder named like an image is walked into, never reported itself.
  EXPECT_EQ(keysOf(found), (std::vector<std::string>{t / ".png", t / "PHOTO.JPEG", t / "a.Gif", t / "b.PNG",
                                                     t / "dir.png/j.gif", t / "f.jpg", t / "sized.png",
                                                     t / "sub/i.jpeg"}));
  EXPECT_EQ(found.at(t / "sized.png").size, 1234);
  EXPECT_FALSE(found.at(t / "sized.png").isDir);
}

TEST(GrepImages, PathSpellings) {
  TempDir t;
  t.Write("p/a.png", "a");
  t.Write("p/sub/b.gif", "b");
  struct Case {
    const char* label;
    std::vector<std::string> given;
    std::vector<std::string> want;
  };
  // Results are keyed by path, so a file reached twice appears once as long as both routes spell
  // it alike.
  const Case cases[] = {
      {"file given directly and inside its folder", {t / "p/a.png", t / "p"}, {t / "p/a.png", t / "p/sub/b.gif"}},
      {"folder given twice", {t / "p", t / "p"}, {t / "p/a.png", t / "p/sub/b.gif"}},
      // The given path is kept character for character; entries under a folder are cleaned.
      {"given file kept unchanged", {t / "p//sub/./b.gif"}, {t / "p//sub/./b.gif"}},
      {"entries under an unclean folder are cleaned", {t / "p/sub/"}, {t / "p/sub/b.gif"}},
      {"missing path adds nothing, later paths walked", {t / "nope", t / "p/nope.png", t / "p/sub"},
       {t / "p/sub/b.gif"}},
      {"nothing given", {}, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    EXPECT_EQ(keysOf(GrepImages(c.given)), c.want);
  }
}

// Three links to the same folder cover the separate cases: one given directly, one met in the walk
// without an image extension, and one met with it. If any were followed, inside.png would turn up
// in a result.
TEST(GrepImages, SymbolicLinksAreNeverFollowed) {
  TempDir t;
  t.Write("real/inside.png", "r");
  t.Write("p/a.png", "a");
  ASSERT_EQ(::symlink((t / "real").c_str(), (t / "linkdir").c_str()), 0);
  ASSERT_EQ(::symlink((t / "real").c_str(), (t / "p/linked").c_str()), 0);
  ASSERT_EQ(::symlink((t / "real").c_str(), (t / "p/linked.png").c_str()), 0);

  // A link to a folder, given directly, is not descended into.
  EXPECT_TRUE(GrepImages({t / "linkdir"}).empty());
  // Inside a folder a link is reported as itself: by its own name, never walked into.
  auto found = GrepImages({t / "p"});
  // The extension rule applies to the link's own name, so linked.png is listed although it points
  // to a folder, while the link named "linked" is left out.
  EXPECT_EQ(keysOf(found), (std::vector<std::string>{t / "p/a.png", t / "p/linked.png"}));
  EXPECT_TRUE(found.at(t / "p/linked.png").isSymlink);
}

// Removes a folder tree through descriptors, so that paths longer than PATH_MAX go too.
void removeTreeAt(int parent, const char* name) {
  int fd = ::openat(parent, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd >= 0) {
    ::fchmod(fd, 0700);
    // The stream takes over the descriptor, so closing the stream closes fd too and no separate
    // close is needed.
    DIR* d = ::fdopendir(fd);
    // Names are collected before anything is deleted, because POSIX leaves it unspecified whether
    // entries changed during a readdir loop are still returned.
    std::vector<std::string> names;
    while (struct dirent* e = ::readdir(d)) {
      if (std::strcmp(e->d_name, ".") != 0 && std::strcmp(e->d_name, "..") != 0) names.emplace_back(e->d_name);
    }
    for (const auto& n : names) {
      // Without AT_REMOVEDIR, unlinkat refuses a folder, and that failure is what leads to the
      // recursive call. Files and links go at once, a link without its target being touched.
      if (::unlinkat(dirfd(d), n.c_str(), 0) != 0) removeTreeAt(dirfd(d), n.c_str());
    }
    ::closedir(d);
  }
  ::unlinkat(parent, name, AT_REMOVEDIR);
}

// Builds a chain of folders below `dir` whose full path exceeds PATH_MAX, so
// that reading its deepest entry fails even for root.
void makeTooDeepChain(const std::string& dir) {
  // Each step works relative to the descriptor of the folder just made, since one call with the
  // full path would fail with ENAMETOOLONG towards the end.
  int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  const std::string seg(200, 'd');
  // Each level adds 201 bytes, the name and its slash. With a PATH_MAX of 4096 the loop runs while
  // depth * 201 is below 4496, which makes 23 folders and 4623 bytes below the starting folder.
  for (size_t depth = 0; depth * (seg.size() + 1) < PATH_MAX + 400; ++depth) {
    ASSERT_EQ(::mkdirat(fd, seg.c_str(), 0755), 0);
    int next = ::openat(fd, seg.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    ::close(fd);
    ASSERT_GE(next, 0);
    // Only the deepest folder stays open; its parent's descriptor has just been closed, so the
    // chain never holds more than two at a time.
    fd = next;
  }
  int f = ::openat(fd, "deep.png", O_WRONLY | O_CREAT, 0644);
  if (f >= 0) ::close(f);
  ::close(fd);
}

// What cannot be read (a folder without permission, a path too long for a
// system call) is passed over with a line in the log: everything before and
// after it in the walk is found.
TEST(GrepImages, WhatCannotBeReadIsPassedOver) {
  struct Breaker {
    const char* label;
    bool needsNonRoot;
    std::function<void(const std::string& folder)> breakIt;
    bool hiddenFound;  // the broken folder's own image
  };
  const Breaker breakers[] = {
      {"unreadable folder", true, [](const std::string& f) { ASSERT_EQ(::chmod(f.c_str(), 0), 0); }, false},
      {"path longer than PATH_MAX", false, [](const std::string& f) { makeTooDeepChain(f); }, true},
  };
  for (const auto& b : breakers) {
    SCOPED_TRACE(b.label);
    // Root bypasses permission bits, so the chmod case would find the hidden image and fail. The
    // path-length case still runs for root.
    if (b.needsNonRoot && ::geteuid() == 0) {
      std::printf("[  NOTE    ] %s: root reads folders without permission; case not run\n", b.label);
      continue;
    }
    TempDir t;
    t.Write("root/a.png", "a");
    t.Write("root/m/b.png", "b");  // sorts before the broken chain below
    t.Write("root/m/zz/c.png", "c");
    t.Write("root/z.png", "z");
    t.Write("next/n.gif", "n");
    std::string broken = t / "root/m/x";
    ASSERT_EQ(::mkdir(broken.c_str(), 0755), 0);
    t.Write("root/m/x/hidden.png", "h");
    b.breakIt(broken);
    // A failed ASSERT inside the callback returns only from the callback, so the test has to ask
    // here whether it should stop.
    if (HasFatalFailure()) return;

    std::string logged;
    // The sink refers to the local string, so it is reset right after the walk, before that string
    // goes out of scope.
    log::SetSink([&](std::string_view line) { logged += line; });
    auto found = GrepImages({t / "root", t / "next"});
    log::SetSink(nullptr);
    // The list is built in key order: "next" sorts before "root", and the hidden image, when
    // found, belongs between root/m/b.png and root/m/zz/c.png.
    std::vector<std::string> want{t / "next/n.gif", t / "root/a.png", t / "root/m/b.png"};
    if (b.hiddenFound) want.push_back(t / "root/m/x/hidden.png");
    want.insert(want.end(), {t / "root/m/zz/c.png", t / "root/z.png"});
    EXPECT_EQ(keysOf(found), want);
    // Only the start of the skipped path is matched. That fits both cases: the locked folder is
    // the broken path itself, and the overlong path begins with it.
    EXPECT_NE(logged.find("[include] skipped open " + broken), std::string::npos) << logged;

    ::chmod(broken.c_str(), 0755);
    // Cleaning starts from the parent's descriptor, because the chain is too deep to remove by
    // full path. Read permission must be back by now, or removeTreeAt could not open the folder.
    int fd = ::open((t / "root/m").c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    removeTreeAt(fd, "x");
    ::close(fd);
  }
}

TEST(GrepImages, UnreadableFolderGivenDirectlyAddsNothing) {
  if (::geteuid() == 0) GTEST_SKIP() << "root reads folders without permission";
  TempDir t;
  t.Write("locked/a.png", "a");
  t.Write("open/b.png", "b");
  ASSERT_EQ(::chmod((t / "locked").c_str(), 0), 0);
  EXPECT_EQ(keysOf(GrepImages({t / "locked", t / "open"})), std::vector<std::string>{t / "open/b.png"});
}

// The lists of ".webp" results and of temporary files come from the same walk,
// from both walks alike; only regular files count as temporary files.
TEST(GrepImages, CollectsWebpResultsAndTemporaryFiles) {
  // The misses each break one rule: c.webp and d.txt.webp have no image extension before ".webp",
  // the name starting with "e" lacks the leading dot, and the one starting with ".f" has two
  // numbers instead of three.
  TempDir t;
  for (const char* n : {"a.png", "a.png.webp", "sub/b.JPG.WEBP", "c.webp", "d.txt.webp", ".a.png.kerno-12-3-4.tmp",
                        "sub/.x.kerno-1-2-3.tmp", "e.kerno-1-2-3.tmp", ".f.kerno-1-2.tmp"}) {
    t.Write(n, "x");
  }
  // The pipe has a valid temporary name and the folder a valid result name, so only their file
  // types can keep them out of the lists.
  ASSERT_EQ(::mkfifo((t / ".pipe.kerno-5-6-7.tmp").c_str(), 0600), 0);
  ASSERT_EQ(::mkdir((t / "g.png.webp").c_str(), 0755), 0);
  const std::vector<std::string> wantWebps = {t / "a.png.webp", t / "sub/b.JPG.WEBP"};
  const std::vector<std::string> wantTemps = {t / ".a.png.kerno-12-3-4.tmp", t / "sub/.x.kerno-1-2-3.tmp"};
  struct Walk {
    const char* label;
    std::function<std::vector<std::string>(std::vector<std::string>*, std::vector<std::string>*)> run;
  };
  // Both walks are wrapped to return plain paths, so the same expectations can be run against
  // each.
  const Walk walks[] = {
      {"GrepImages", [&](auto* w, auto* tmp) { return keysOf(GrepImages({t.path()}, w, tmp)); }},
      {"FindImages",
       [&](auto* w, auto* tmp) {
         auto found = FindImages({t.path()}, w, tmp);
         std::vector<std::string> out;
         for (const auto& f : found.files) out.emplace_back(found.Path(f));
         return out;
       }},
  };
  for (const auto& walk : walks) {
    SCOPED_TRACE(walk.label);
    std::vector<std::string> webps, temps;
    EXPECT_EQ(walk.run(&webps, &temps), std::vector<std::string>{t / "a.png"});
    // The order of these two lists is not part of what is tested, so they are sorted before the
    // comparison.
    std::sort(webps.begin(), webps.end());
    std::sort(temps.begin(), temps.end());
    EXPECT_EQ(webps, wantWebps);
    EXPECT_EQ(temps, wantTemps);
  }
}

// ---- FindImages ----

// The compact walk finds what GrepImages finds, with the same information,
// ascending by the whole path even where a folder's name begins a neighbour's.
TEST(FindImages, SameFindsAsGrepImagesInPathOrder) {
  TempDir t;
  // The names around "2020" differ in the byte that follows it: space, "-", ".", "/" and "0"
  // ascend in that order. So "p/2020.png" must come before "p/2020/a.jpg", and "p/20200.png" after
  // everything in that folder.
  for (const char* n : {"p/2020/a.jpg", "p/2020.png", "p/2020-01.jpg", "p/2020 b/c.gif", "p/20200.png", "p/B.PNG",
                        "p/x.txt", "p/2020/sub/d.png", "q/z.png"}) {
    // Each file is as long as its name, so a size attached to the wrong entry is likely to show.
    t.Write(n, std::string(std::strlen(n), 'x'));
  }
  ASSERT_EQ(::symlink((t / "p/2020.png").c_str(), (t / "p/link.png").c_str()), 0);
  struct Case {
    const char* label;
    std::vector<std::string> given;
    size_t count;
  };
  const Case cases[] = {
      {"one folder", {t / "p"}, 8},
      {"overlapping and out of order", {t / "q", t / "p/2020", t / "p", t / "p/B.PNG"}, 9},
      {"a file given as spelled", {t / "p//B.PNG", t / "p/./2020"}, 3},
      {"nothing, or nothing there", {t / "nope"}, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    const auto grep = GrepImages(c.given);
    const auto found = FindImages(c.given);
    // Equal sizes must be asserted first, because the loop below advances the map iterator once
    // per found file and would otherwise run past its end.
    ASSERT_EQ(found.files.size(), grep.size());
    if (c.count != 0) {
      EXPECT_EQ(found.files.size(), c.count);
    }
    auto it = grep.begin();
    for (const auto& f : found.files) {
      const FileInfo& want = it->second;
      EXPECT_EQ(found.Path(f), it->first);
      EXPECT_EQ(f.size, want.size);
      EXPECT_EQ(f.dev, want.dev);
      EXPECT_EQ(f.ino, want.ino);
      EXPECT_EQ(f.isSymlink, want.isSymlink);
      EXPECT_EQ(f.isRegular, want.isRegular);
      ++it;
    }
  }
}

// Entries below the working folder are found by their bare names.
TEST(FindImages, WorkingFolderEntriesAreBareNames) {
  TempDir t;
  t.Write("w/a.png", "a");
  t.Write("w/s/b.gif", "b");
  char old[PATH_MAX];
  ASSERT_NE(::getcwd(old, sizeof old), nullptr);
  // The working folder belongs to the whole process, so both walks run between the two chdir calls
  // and the results are compared only after the old folder is restored.
  ASSERT_EQ(::chdir((t / "w").c_str()), 0);
  auto found = FindImages({"."});
  auto grep = GrepImages({"./"});
  ASSERT_EQ(::chdir(old), 0);
  std::vector<std::string> paths;
  for (const auto& f : found.files) paths.emplace_back(found.Path(f));
  EXPECT_EQ(paths, (std::vector<std::string>{"a.png", "s/b.gif"}));
  EXPECT_EQ(keysOf(grep), paths);
}

// ---- PlainArray ----

// Grown far past the size where the allocator remaps instead of copying, the
// array keeps every value; shrinking and moving keep them too.
TEST(PlainArray, KeepsValuesThroughGrowthShrinkAndMove) {
  PlainArray<uint32_t> a;
  const uint32_t n = 3 << 20;  // 12 MB
  // The product wraps modulo 2^32. As the multiplier is odd, no two indexes here share a value, so
  // an element that ends up in the wrong place is noticed.
  for (uint32_t i = 0; i < n; ++i) a.push_back(i * 2654435761u);
  ASSERT_EQ(a.size(), n);
  for (uint32_t i = 0; i < n; i += 4099) ASSERT_EQ(a[i], i * 2654435761u);
  a.shrink(10);
  EXPECT_EQ(a.size(), 10u);
  const uint32_t more[] = {7, 8};
  a.append(more, 2);
  PlainArray<uint32_t> b = std::move(a);
  EXPECT_TRUE(a.empty());
  ASSERT_EQ(b.size(), 12u);
  // Index 9 is the last value to survive the shrink to 10, and index 11 is the second appended
  // one, so both sides of the join are checked after the move.
  EXPECT_EQ(b[9], 9u * 2654435761u);
  EXPECT_EQ(b[11], 8u);
}

// ---- CopyFile ----

TEST(CopyFile, CopiesBytesCreatingTheFolderChain) {
  TempDir t;
  // The length is 307217 bytes, 17 past a multiple of 1024, so a copy that handles only whole
  // blocks would lose the tail.
  std::string bytes(300 * 1024 + 17, '\0');
  for (size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<char>(i * 31 + 7);
  std::string src = t.Write("src.png", bytes);
  std::string dst = t / "a/b/c/dst.png";
  ASSERT_TRUE(CopyFile(src, dst).Ok());
  EXPECT_EQ(ReadAll(dst), bytes);
}

TEST(CopyFile, MissingSourceCreatesNothing) {
  TempDir t;
  // The source has to be opened before the destination's folders are made; in the other order a
  // failed copy would leave an empty "out" behind.
  Error err = CopyFile(t / "missing.png", t / "out/dst.png");
  EXPECT_EQ(err.Message(), "open " + (t / "missing.png") + ": No such file or directory");
  EXPECT_FALSE(Exists(t / "out"));
}

TEST(CopyFile, TruncatesAnExistingDestinationAndKeepsItsMode) {
  TempDir t;
  std::string src = t.Write("src.png", "short");
  // The old content is longer than the new, so without truncation its tail would remain after
  // "short". The mode 0600 differs from what a newly created file would get.
  std::string dst = t.Write("dst.png", "a much longer old content", 0600);
  ASSERT_TRUE(CopyFile(src, dst).Ok());
  EXPECT_EQ(ReadAll(dst), "short");
  struct stat st {};
  ASSERT_EQ(::stat(dst.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u);
}

TEST(CopyFile, NewFileGetsMode0777LessTheUmask) {
  TempDir t;
  std::string src = t.Write("src.png", "x");
  // The umask is process-wide, so it is restored before any assertion can leave the test. With 022
  // set, 0777 becomes 0755.
  mode_t old = ::umask(022);
  Error err = CopyFile(src, t / "new.png");
  ::umask(old);
  ASSERT_TRUE(err.Ok()) << err.Message();
  struct stat st {};
  ASSERT_EQ(::stat((t / "new.png").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0755u);
}

TEST(CopyFile, DestinationFolderThatIsAFileFails) {
  TempDir t;
  std::string src = t.Write("src.png", "x");
  t.Write("file", "not a folder");
  EXPECT_FALSE(CopyFile(src, t / "file/dst.png").Ok());
}

// ---- strings ----

TEST(Base64, StandardAndUrlSafeAlphabets) {
  struct Case {
    std::string in;
    const char* std;
    const char* url;
  };
  // The bytes fb ff bf split into the 6-bit values 62, 63, 62, 63, the two on which the alphabets
  // differ: "+/+/" against "-_-_". The URL form keeps its "=" padding. Inputs holding a NUL need
  // an explicit length, or the string would end there.
  const Case cases[] = {
      {"", "", ""},
      {"f", "Zg==", "Zg=="},
      {"fo", "Zm8=", "Zm8="},
      {"foo", "Zm9v", "Zm9v"},
      {"foobar", "Zm9vYmFy", "Zm9vYmFy"},
      {std::string("\xfb\xff\xbf", 3), "+/+/", "-_-_"},
      {std::string("\x00\x00", 2), "AAA=", "AAA="},
      {"/p/img/a.png", "L3AvaW1nL2EucG5n", "L3AvaW1nL2EucG5n"},
      {"D:\\img\\?>.png", "RDpcaW1nXD8+LnBuZw==", "RDpcaW1nXD8-LnBuZw=="},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Base64Std(c.in), c.std) << c.in;
    EXPECT_EQ(Base64URL(c.in), c.url) << c.in;
  }
}

// An empty string matches only when the list itself holds one, and neither case, prefixes nor
// trailing spaces are forgiven.
TEST(StringInSlice, ByteForByte) {
  const std::vector<std::string> list = {"png", "jpg", ""};
  EXPECT_TRUE(StringInSlice("png", list));
  EXPECT_TRUE(StringInSlice("", list));
  EXPECT_FALSE(StringInSlice("PNG", list));
  EXPECT_FALSE(StringInSlice("pn", list));
  EXPECT_FALSE(StringInSlice("png ", list));
  EXPECT_FALSE(StringInSlice("", {}));
  EXPECT_FALSE(StringInSlice("png", {}));
}

// ---- ListFolders ----

TEST(ListFolders, SubfoldersOnlyInByteOrderLinksToFoldersIncluded) {
  TempDir t;
  for (const char* name : {"b/x", "a b/x", "Z/x", ".hidden/x", "<script>/x", "\xc3\xa9t\xc3\xa9/x"}) t.Write(name, "x");
  t.Write("file.png", "x");
  // Links are judged by their target: the one to a folder is listed under its own name, while
  // those to a file or to nothing are left out.
  ASSERT_EQ(::symlink((t / "b").c_str(), (t / "link-to-b").c_str()), 0);
  ASSERT_EQ(::symlink((t / "file.png").c_str(), (t / "link-to-file").c_str()), 0);
  ASSERT_EQ(::symlink((t / "missing").c_str(), (t / "dangling").c_str()), 0);
  FolderList got = ListFolders(t.path());
  ASSERT_TRUE(got.err.Ok()) << got.err.Message();
  EXPECT_EQ(got.names, (std::vector<std::string>{".hidden", "<script>", "Z", "a b", "b", "link-to-b",
                                                 "\xc3\xa9t\xc3\xa9"}));
}

TEST(ListFolders, FailuresCarryTheSystemsReason) {
  TempDir t;
  t.Write("file.png", "x");
  struct Row {
    std::string path;
    int errnum;
  };
  // A path that runs through a regular file gives ENOTDIR rather than ENOENT, so callers can tell
  // the two apart by errnum.
  const Row rows[] = {{t / "missing", ENOENT}, {t / "file.png", ENOTDIR}, {t / "file.png/x", ENOTDIR}};
  for (const auto& r : rows) {
    FolderList got = ListFolders(r.path);
    EXPECT_EQ(got.errnum, r.errnum) << r.path;
    EXPECT_EQ(got.err.Message(), "open " + r.path + ": " + std::strerror(r.errnum));
    EXPECT_TRUE(got.names.empty());
  }
}

TEST(ListFolders, EmptyFolderGivesNoNames) {
  TempDir t;
  FolderList got = ListFolders(t.path());
  EXPECT_TRUE(got.err.Ok());
  EXPECT_TRUE(got.names.empty());
}

}  // namespace
}  // namespace util

namespace util {
namespace {

TEST(TempFiles, OnlyADeadMakersFilesGo) {
  testing_support::TempDir t;
  // The child exits at once through _exit, which skips the exit handlers and buffered output
  // copied from the test process. Waiting for it reaps it; until then its process id would still
  // exist as a zombie.
  pid_t dead = ::fork();
  if (dead == 0) ::_exit(0);
  ASSERT_GT(dead, 0);
  ::waitpid(dead, nullptr, 0);
  const std::string mine = ".a.png.kerno-" + std::to_string(::getpid()) + "-1-2.tmp";
  const std::string gone = ".a.png.kerno-" + std::to_string(dead) + "-3-4.tmp";
  const std::string user = ".a.png.kerno-notes.tmp";
  // A recompressor's own temporary file, named after ours.
  const std::string derived = gone + ".tmp1797445330";
  for (const auto& n : {mine, gone, user, derived}) t.Write(n, "x");
  // The rejected rows show the limits of the pattern: some name must stand before ".kerno-", three
  // purely numeric parts must follow, and a final ".png" after ".tmp" disqualifies the name,
  // whereas ".tmpfile" is accepted.
  const struct {
    std::string name;
    bool temp;
  } names[] = {{mine, true}, {gone, true}, {user, false}, {"a.png", false}, {".kerno-1-2-3.tmp", false},
               {".x.kerno-12-3.tmp", false}, {".x.kerno-12-3-4.tmp.png", false},
               {derived, true}, {".x.kerno-12-3-4.tmpfile", true}, {".x.kerno-12-3-4x.tmp", false}};
  for (const auto& n : names) EXPECT_EQ(IsTempName(n.name), n.temp) << n.name;
  // Of the four, "mine" stays because its process is still running and "user" because its name
  // does not fit the pattern. The derived file goes with the dead process whose id it carries.
  RemoveStaleTemps({t / mine, t / gone, t / user, t / derived});
  EXPECT_TRUE(Lstat(t / mine).err.Ok());
  EXPECT_FALSE(Lstat(t / gone).err.Ok());
  EXPECT_FALSE(Lstat(t / derived).err.Ok());
  EXPECT_TRUE(Lstat(t / user).err.Ok());
}

}  // namespace
}  // namespace util
