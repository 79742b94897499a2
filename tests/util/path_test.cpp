/*
 * Checks path functions that work on text alone, using tables of inputs and expected results.
 * CleanSlash and JoinSlash split on '/' only; the others take a Flavor, so the Windows rules are
 * tested whatever system runs the tests.
 */
#include "util/path.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace util::path {
namespace {

// A row for functions of one path; the flavour is given by the loop that runs the table.
struct OneCase {
  const char* in;
  const char* want;
};

struct TwoCase {
  const char* a;
  const char* b;
  const char* want;
};

// Empty and "." elements go, and ".." cancels the element before it: "/a/./b/../c/" becomes
// "/a/c". With nothing left to cancel, ".." stays in a relative path, so "a/b/../../.." gives
// "..", but is dropped at the root.
TEST(CleanSlash, OnlySlashSeparates) {
  const OneCase cases[] = {
      {"", "."},
      {".", "."},
      {"src", "src"},
      {"a//b///c", "a/b/c"},
      {"/a/./b/../c/", "/a/c"},
      {"a/b/../../..", ".."},
      {"../../a", "../../a"},
      {"/../a", "/a"},
      {"/", "/"},
      {"//", "/"},
      {"C:\\ws\\", "C:\\ws\\"},
      {"a\\b/../c", "c"},  // "a\b" is one element
      {"x\\..\\y", "x\\..\\y"},
  };
  for (const auto& c : cases) EXPECT_EQ(CleanSlash(c.in), c.want) << "in: " << c.in;
}

// A backslash at the end is not a separator, so a slash is still added after it. Two empty parts
// give empty text, not the "." that CleanSlash makes of an empty path.
TEST(JoinSlash, JoinsNonEmptyPartsAndCleans) {
  const TwoCase cases[] = {
      {"", "src", "src"},
      {"/home/dev/ws", "src", "/home/dev/ws/src"},
      {"/home/dev/ws/", "src", "/home/dev/ws/src"},
      {"/home//dev/./ws", "src", "/home/dev/ws/src"},
      {"C:\\dev\\ws", "src", "C:\\dev\\ws/src"},
      {"C:\\dev\\ws\\", "src", "C:\\dev\\ws\\/src"},
      {"ws", "../src", "src"},
      {"/tmp", "backup", "/tmp/backup"},
      {"a", "", "a"},
      {"", "", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(JoinSlash(c.a, c.b), c.want) << c.a << " + " << c.b;
}

// In "p/../../q" the first ".." cancels p and the second has nothing to cancel, which leaves
// "../q".
TEST(Clean, Posix) {
  const OneCase cases[] = {
      {"", "."},
      {"/p//img/./a.png", "/p/img/a.png"},
      {"/p/img/", "/p/img"},
      {"p/../../q", "../q"},
      {"D:\\img\\", "D:\\img\\"},  // backslash is an ordinary character here
  };
  for (const auto& c : cases) EXPECT_EQ(Clean(Flavor::Posix, c.in), c.want) << "in: " << c.in;
}

// Both separators come out as backslashes, and the drive or share in front is kept whole, beyond
// the reach of "..". A drive without a separator is a relative path and becomes "D:.", while a
// bare share gains its root backslash. The case of the drive letter is kept.
TEST(Clean, Windows) {
  const OneCase cases[] = {
      {"D:/img/", "D:\\img"},
      {"D:\\img", "D:\\img"},
      {"D:\\img\\\\sub\\.\\..\\a.png", "D:\\img\\a.png"},
      {"D:/img/../../a.png", "D:\\a.png"},  // ".." stops at the root
      {"D:", "D:."},
      {"D:a\\..", "D:."},
      {"d:\\", "d:\\"},
      {"\\\\host\\share", "\\\\host\\share\\"},
      {"//host/share/x/../y.png", "\\\\host\\share\\y.png"},
      {"\\\\host\\share\\..\\..\\y", "\\\\host\\share\\y"},
      {"a/b\\c", "a\\b\\c"},
      {"", "."},
  };
  for (const auto& c : cases) EXPECT_EQ(Clean(Flavor::Windows, c.in), c.want) << "in: " << c.in;
  // Two spellings of one folder must clean to the same text, so that cleaned paths can be
  // compared.
  EXPECT_EQ(Clean(Flavor::Windows, "D:/img/"), Clean(Flavor::Windows, "D:\\img"));
}

// Trailing slashes are ignored, so "/p/img/" gives "img". The root gives "/" and empty text gives
// ".".
TEST(Base, Posix) {
  const OneCase cases[] = {
      {"/p/img/a.png", "a.png"},
      {"/p/img/", "img"},
      {"a.png", "a.png"},
      {"/", "/"},
      {"", "."},
      {"/p/a\\b.png", "a\\b.png"},
      {"D:\\img\\a.png", "D:\\img\\a.png"},
  };
  for (const auto& c : cases) EXPECT_EQ(Base(Flavor::Posix, c.in), c.want) << "in: " << c.in;
}

// The drive or share is set aside before the last element is taken. When nothing else remains, as
// with "D:" or a bare share, the result is a single backslash; only wholly empty input gives ".".
TEST(Base, Windows) {
  const OneCase cases[] = {
      {"D:\\img\\a.png", "a.png"},
      {"D:/img/a.png", "a.png"},
      {"D:/img\\a.png", "a.png"},
      {"D:\\img/a.png", "a.png"},
      {"D:\\img\\", "img"},
      {"D:a.png", "a.png"},  // the drive is never part of the base
      {"D:\\", "\\"},
      {"D:", "\\"},
      {"\\\\host\\share\\x.gif", "x.gif"},
      {"\\\\host\\share", "\\"},
      {"", "."},
  };
  for (const auto& c : cases) EXPECT_EQ(Base(Flavor::Windows, c.in), c.want) << "in: " << c.in;
}

// The result is cleaned as well, so "/p//img/./a.png" gives "/p/img". A path without a separator
// gives ".", which under Posix includes one written with backslashes.
TEST(Dir, BothFlavours) {
  const OneCase posix[] = {
      {"/p/img/a.png", "/p/img"},
      {"/p//img/./a.png", "/p/img"},
      {"a.png", "."},
      {"/a.png", "/"},
      {"D:\\img\\a.png", "."},
  };
  for (const auto& c : posix) EXPECT_EQ(Dir(Flavor::Posix, c.in), c.want) << "posix in: " << c.in;
  // The root backslash stays in "D:\", since "D:" alone would mean the current folder of that
  // drive. For the same reason "D:a.png" gives "D:.".
  const OneCase windows[] = {
      {"D:\\img\\a.png", "D:\\img"},
      {"D:/img/a.png", "D:\\img"},
      {"D:\\a.png", "D:\\"},
      {"D:a.png", "D:."},
      {"a.png", "."},
      {"\\\\host\\share\\a.png", "\\\\host\\share\\"},
      {"\\\\host\\share\\sub\\a.png", "\\\\host\\share\\sub"},
  };
  for (const auto& c : windows) EXPECT_EQ(Dir(Flavor::Windows, c.in), c.want) << "windows in: " << c.in;
}

// The joined text is cleaned, so a ".." in the second part can climb out of the first: "/p/img"
// and "../a.png" give "/p/a.png". An empty part adds no separator.
TEST(Join, BothFlavours) {
  const TwoCase posix[] = {
      {"/p/img", "a.png", "/p/img/a.png"},
      {"/p/img/", "sub/a.png", "/p/img/sub/a.png"},
      {"/p/img", "../a.png", "/p/a.png"},
      {"", "a.png", "a.png"},
      {"/p", "", "/p"},
      {"", "", ""},
  };
  for (const auto& c : posix) EXPECT_EQ(Join(Flavor::Posix, c.a, c.b), c.want) << c.a << " + " << c.b;
  // No separator goes in after a bare "D:", because "D:\a.png" would name a file at the root
  // instead of one in the drive's current folder.
  const TwoCase windows[] = {
      {"D:\\img", "a.png", "D:\\img\\a.png"},
      {"D:/img/", "sub/a.png", "D:\\img\\sub\\a.png"},
      {"\\\\host\\share", "a.png", "\\\\host\\share\\a.png"},
      {"D:", "a.png", "D:a.png"},
  };
  for (const auto& c : windows) EXPECT_EQ(Join(Flavor::Windows, c.a, c.b), c.want) << c.a << " + " << c.b;
}

// The folders MakeFoldersBelow walks down: a backslash separates only on Windows.
TEST(Elements, BothFlavours) {
  using V = std::vector<std::string>;
  // Unlike Clean, this keeps ".." as an element and does not cancel the "b" before it; only empty
  // and "." elements are dropped.
  EXPECT_EQ(Elements(Flavor::Posix, "a//./b/../c/"), (V{"a", "b", "..", "c"}));
  EXPECT_EQ(Elements(Flavor::Posix, "a\\b"), (V{"a\\b"}));
  EXPECT_EQ(Elements(Flavor::Windows, "a\\b/c"), (V{"a", "b", "c"}));
  // With no element left the list is empty; there is no "." to stand for the current folder.
  EXPECT_EQ(Elements(Flavor::Posix, ""), V{});
  EXPECT_EQ(Elements(Flavor::Posix, "./"), V{});
}

// Windows needs both a drive or share and a separator after it: "C:p" depends on the drive's
// current folder, and "\p" on the current drive.
TEST(IsAbs, BothFlavours) {
  EXPECT_TRUE(IsAbs(Flavor::Posix, "/p"));
  EXPECT_FALSE(IsAbs(Flavor::Posix, "p"));
  EXPECT_FALSE(IsAbs(Flavor::Posix, "C:\\p"));
  EXPECT_TRUE(IsAbs(Flavor::Windows, "C:\\p"));
  EXPECT_TRUE(IsAbs(Flavor::Windows, "C:/p"));
  EXPECT_TRUE(IsAbs(Flavor::Windows, "\\\\host\\share\\p"));
  EXPECT_FALSE(IsAbs(Flavor::Windows, "C:p"));
  EXPECT_FALSE(IsAbs(Flavor::Windows, "\\p"));
  EXPECT_FALSE(IsAbs(Flavor::Windows, "p"));
}

}  // namespace
}  // namespace util::path
