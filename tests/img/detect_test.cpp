/*
 * Checks that an image format is recognised from its first four bytes. One signature table drives
 * both entry points: DetectBytesFormat gets the bytes directly, DetectFileFormat gets them from a
 * file. The other tests cover input too short to judge, a folder, and paths that cannot be opened,
 * where one warning is expected.
 */
#include "img/detect.h"

#include <gtest/gtest.h>

#include <string>

#include "support/temp_dir.h"

namespace img {
namespace {

using testing_support::LogCapture;
using testing_support::TempDir;

struct BytesCase {
  const char* label;
  std::string bytes;
  const char* want;
};

// The explicit lengths keep zero bytes that would otherwise end the literal. An empty want means
// unknown. FF D8, GIF8 and BM are enough whatever follows them.
const BytesCase kCases[] = {
    {"png signature", std::string("\x89PNG\r\n\x1a\n", 8), "png"},
    {"png with damaged second half", std::string("\x89PNG\x00\x00\x00\x00", 8), "png"},
    {"jpeg", std::string("\xFF\xD8\xFF\xE0", 4), "jpg"},
    {"FF D8 then anything", std::string("\xFF\xD8zz", 4), "jpg"},
    {"gif87a", "GIF87a", "gif"},
    {"gif89a", "GIF89a", "gif"},
    {"GIF8 then anything", "GIF8??", "gif"},
    {"bmp", std::string("BM\x36\x00", 4), "bmp"},
    {"BM then text", "BMxy", "bmp"},
    {"lower-case png", std::string("\x89png", 4), ""},
    {"GIF9", "GIF9", ""},
    {"FF D9", std::string("\xFF\xD9\xFF\xE0", 4), ""},
    {"webp riff", "RIFF", ""},
    {"bm lower case", "bmxx", ""},
    {"zeros", std::string(4, '\0'), ""},
};

TEST(DetectBytesFormat, Signatures) {
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.label);
    // Cut to four bytes, the png row with a damaged second half still begins 89 50 4E 47 and gives
    // "png".
    EXPECT_EQ(DetectBytesFormat(c.bytes.substr(0, 4)), c.want);
  }
}

TEST(DetectBytesFormat, FewerThanFourBytesIsUnknown) {
  // FF D8 and BM would settle the format in a longer input, but two bytes give no answer.
  for (std::string b : {std::string(), std::string("\xFF\xD8", 2), std::string("BM"), std::string("\x89PN", 3)}) {
    EXPECT_EQ(DetectBytesFormat(b), "") << b.size();
  }
}

TEST(DetectFileFormat, ByContentNotByName) {
  TempDir dir;
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.label);
    // A JPEG saved under a ".png" name is a JPEG.
    std::string path = dir.Write("image.png", c.bytes);
    // A new capture for each row keeps one row's log lines out of the next row's check.
    LogCapture log;
    EXPECT_EQ(DetectFileFormat(path), c.want);
    EXPECT_TRUE(log.Lines().empty());
  }
}

TEST(DetectFileFormat, ShortFileIsUnknownAndSilent) {
  TempDir dir;
  for (std::string b : {std::string(), std::string("\xFF\xD8\xFF", 3), std::string("BM")}) {
    LogCapture log;
    EXPECT_EQ(DetectFileFormat(dir.Write("short.jpg", b)), "");
    EXPECT_TRUE(log.Lines().empty());
  }
}

TEST(DetectFileFormat, UnopenableFileWarnsOnce) {
  TempDir dir;
  struct Case {
    const char* label;
    std::string path;
    std::string reason;
  };
  // The second path uses a regular file as a folder, so opening it fails for a different reason
  // than a missing name.
  const Case cases[] = {
      {"missing", dir / "missing.png", "No such file or directory"},
      {"under a file", dir.Write("plain", "x") + "/child.png", "Not a directory"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    LogCapture log;
    EXPECT_EQ(DetectFileFormat(c.path), "");
    auto lines = log.Lines();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_NE(lines[0].find("WARN"), std::string::npos);
    EXPECT_NE(lines[0].find("] !!!DetectFileFormat open " + c.path + ": " + c.reason), std::string::npos)
        << lines[0];
  }
}

TEST(DetectFileFormat, FolderIsUnknown) {
  TempDir dir;
  LogCapture log;
  // A folder opens but cannot be read: treated as too short, without a warning.
  EXPECT_EQ(DetectFileFormat(dir.path()), "");
  EXPECT_TRUE(log.Lines().empty());
}

}  // namespace
}  // namespace img
