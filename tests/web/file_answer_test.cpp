/*
 * Checks what PrepareFileAnswer decides for a path and its request headers: the status, the
 * headers, the part of the file to send as offset and length, and an open descriptor, or -1 when
 * there is an error text instead. The tests use real files in a temporary folder, since type, tag
 * and date are taken from them. Conditional requests take two steps: a first answer yields the tag
 * and date, which then go back as request headers.
 */
#include "web/file_answer.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <optional>
#include <string>

#include "support/temp_dir.h"
#include "platform/fs.h"

namespace web {
namespace {

using testing_support::TempDir;

// Keeps a missing header apart from an empty one.
std::optional<std::string> header(const FileAnswer& a, const std::string& name) {
  for (const auto& [k, v] : a.headers) {
    if (k == name) return v;
  }
  return std::nullopt;
}

// Only the request headers of the context are filled in; left out, they make a plain request for
// the whole file.
FileAnswer answer(const std::string& path, Headers request = {}) {
  Context c;
  c.requestHeaders = std::move(request);
  return PrepareFileAnswer(path, c);
}

// The length is given because the bytes hold NULs: without it the PNG text would end after its
// first 8 bytes, and the other two would be cut short as well.
const std::string kPng("\x89PNG\r\n\x1a\n\0\0\0\rIHDR", 16);
const std::string kJpeg("\xFF\xD8\xFF\xE0\0\x10JFIF", 10);
const std::string kGif("GIF89a\x01\0\x01\0", 10);

TEST(ContentType, ByExtensionThenByContent) {
  struct Case {
    const char* name;
    std::string bytes;
    const char* want;
  };
  // A known extension decides without regard to case or content, so even an empty d.gif is a GIF.
  // The names webp and bmp have no dot and thus no extension; their first bytes decide. Bytes that
  // match no known image give application/octet-stream.
  const Case cases[] = {
      {"a.png", "anything", "image/png"},
      {"b.JPG", "anything", "image/jpeg"},
      {"c.jpeg", kPng, "image/jpeg"},  // the extension wins when it is known
      {"d.gif", "", "image/gif"},
      {"e.webp", "", "image/webp"},
      {"f.Bmp", "", "image/bmp"},
      // Cache files carry no extension: their content decides.
      {"L3AvYS5wbmc=", kPng, "image/png"},
      {"L3AvYS5qcGc=", kJpeg, "image/jpeg"},
      {"L3AvYS5naWY=", kGif, "image/gif"},
      {"webp", std::string("RIFF\0\0\0\0WEBPVP8 ", 16), "image/webp"},
      {"bmp", "BM\x36\0\0\0", "image/bmp"},
      {"unknown", "plain words", "application/octet-stream"},
      {"empty", "", "application/octet-stream"},
  };
  TempDir t;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FileAnswer a = answer(t.Write(c.name, c.bytes));
    EXPECT_EQ(a.status, 200);
    EXPECT_EQ(header(a, "Content-Type"), c.want);
    EXPECT_EQ(a.offset, 0u);
    EXPECT_EQ(a.length, c.bytes.size());
    // The descriptor is open even for the empty file, where the length is 0.
    EXPECT_GE(a.fd, 0);
  }
}

TEST(PrepareFileAnswer, ConditionalRequests) {
  TempDir t;
  const std::string path = t.Write("a.png", kPng);
  // Supplies the tag and date that the rows below send back.
  const FileAnswer first = answer(path);
  const std::string etag = header(first, "ETag").value_or("");
  const std::string lastModified = header(first, "Last-Modified").value_or("");
  // Stops here when a validator is missing, since the rows built from an empty one would test
  // nothing.
  ASSERT_NE(etag, "");
  ASSERT_NE(lastModified, "");
  struct Case {
    const char* label;
    Headers request;
    int want;
  };
  // A star matches any file that exists, and one matching tag in a list is enough. A file as old
  // as the given date counts as unchanged, so equal times give 304. A date that cannot be read is
  // ignored and the file is sent.
  const Case cases[] = {
      {"If-None-Match with the tag", {{"If-None-Match", etag}}, 304},
      {"If-None-Match among others", {{"If-None-Match", "\"x\", " + etag}}, 304},
      {"If-None-Match star", {{"If-None-Match", "*"}}, 304},
      {"If-None-Match another tag", {{"If-None-Match", "\"other\""}}, 200},
      {"If-Modified-Since the same time", {{"If-Modified-Since", lastModified}}, 304},
      {"If-Modified-Since later", {{"if-modified-since", "Fri, 01 Jan 2100 00:00:00 GMT"}}, 304},
      {"If-Modified-Since earlier", {{"If-Modified-Since", "Thu, 01 Jan 1970 00:00:00 GMT"}}, 200},
      {"If-Modified-Since unreadable", {{"If-Modified-Since", "yesterday"}}, 200},
      // A tag that does not match outweighs a date that would.
      {"tag wins over date", {{"If-None-Match", "\"other\""}, {"If-Modified-Since", lastModified}}, 200},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    FileAnswer a = answer(path, c.request);
    EXPECT_EQ(a.status, c.want);
    // A 304 tells the client to use its own copy: it has no body but repeats the tag.
    if (c.want == 304) {
      EXPECT_EQ(a.body, "");
      EXPECT_EQ(header(a, "ETag"), etag);
    }
  }
}

TEST(PrepareFileAnswer, Ranges) {
  TempDir t;
  const std::string path = t.Write("a.gif", "0123456789");  // 10 bytes
  struct Case {
    const char* range;
    int status;
    uint64_t offset;
    uint64_t length;
    const char* contentRange;  // "" when absent
  };
  // Both ends of a range count, so 0-3 is 4 bytes. -2 means the last two: offset 10 - 2 = 8. 2-100
  // is cut to the last byte, 9, which leaves 8 bytes, and -100 covers the whole file but is still
  // a 206. A start at 10 or beyond, or a suffix of 0, selects nothing and gives 416.
  const Case cases[] = {
      {"bytes=0-3", 206, 0, 4, "bytes 0-3/10"},
      {"bytes=-2", 206, 8, 2, "bytes 8-9/10"},
      {"bytes=4-", 206, 4, 6, "bytes 4-9/10"},
      {"bytes=9-9", 206, 9, 1, "bytes 9-9/10"},
      {"bytes=2-100", 206, 2, 8, "bytes 2-9/10"},
      {"bytes=-100", 206, 0, 10, "bytes 0-9/10"},
      {"bytes=100-", 416, 0, 0, "bytes */10"},
      {"bytes=10-12", 416, 0, 0, "bytes */10"},
      {"bytes=-0", 416, 0, 0, "bytes */10"},
      // Unreadable or unsupported ranges give the whole file.
      {"bytes=3-1", 200, 0, 10, ""},
      {"bytes=a-b", 200, 0, 10, ""},
      {"lines=0-3", 200, 0, 10, ""},
      {"bytes=0-1,4-5", 200, 0, 10, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.range);
    FileAnswer a = answer(path, {{"Range", c.range}});
    EXPECT_EQ(a.status, c.status);
    EXPECT_EQ(header(a, "Content-Range").value_or(""), c.contentRange);
    // A 416 sends no part of the file, so there is no descriptor, and offset and length are not
    // compared. Its Content-Range still tells the client the size.
    if (c.status == 416) {
      EXPECT_EQ(a.fd, -1);
      continue;
    }
    EXPECT_EQ(a.offset, c.offset);
    EXPECT_EQ(a.length, c.length);
  }
  // A stale If-Range gives the whole file; a current one keeps the range.
  const std::string etag = header(answer(path), "ETag").value_or("");
  // If-Range guards a resumed download: when the file has changed since, a part of it would be
  // joined to old bytes, so the client gets everything anew.
  EXPECT_EQ(answer(path, {{"Range", "bytes=0-3"}, {"If-Range", "\"stale\""}}).status, 200);
  EXPECT_EQ(answer(path, {{"Range", "bytes=0-3"}, {"If-Range", etag}}).status, 206);
}

TEST(PrepareFileAnswer, ErrorTexts) {
  TempDir t;
  struct Case {
    const char* label;
    std::string path;
    int status;
    const char* body;
  };
  ASSERT_TRUE(util::MkdirAll(t / "folder").Ok());
  // A vector and not an array, because one row is added only when the test can lock a file. A
  // folder is answered like a missing file, and so is a path that runs through a plain file.
  std::vector<Case> cases = {
      {"missing file", t / "missing.png", 404, "404 page not found\n"},
      {"missing folder", t / "nope/a.png", 404, "404 page not found\n"},
      {"a folder", t / "folder", 404, "404 page not found\n"},
      {"below a file", t.Write("file.png", "x") + "/a.png", 404, "404 page not found\n"},
  };
  if (util::EffectiveUid() != 0) {  // 0 on Windows too, which has no mode bits to lock a file
    // The mode 0 leaves nobody the right to read. The file exists, so this is 403 and not 404.
    cases.push_back({"unreadable", t.Write("locked.png", "x", 0), 403, "403 Forbidden\n"});
  }
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    FileAnswer a = answer(c.path);
    EXPECT_EQ(a.status, c.status);
    EXPECT_EQ(a.body, c.body);
    // With no descriptor, the text in the body is what gets sent.
    EXPECT_EQ(a.fd, -1);
    EXPECT_EQ(header(a, "Content-Type"), "text/plain; charset=utf-8");
    EXPECT_EQ(header(a, "X-Content-Type-Options"), "nosniff");
  }
}

// Compression and restoring keep modification times, so the tag must tell
// other bytes apart even when the time is the same.
TEST(PrepareFileAnswer, TagChangesWithTheContentAtTheSameTime) {
  TempDir t;
  const std::string path = t.Write("a.png", "original bytes, rather long");
  // Seconds times nanoseconds per second; the product, about 1.7e18, needs the 64-bit type and
  // fits in it.
  const int64_t when = 1700000000LL * 1000000000LL;
  ASSERT_TRUE(util::SetModTime(path, when).Ok());
  const std::string before = header(answer(path), "ETag").value_or("");

  // Rewritten in place (a restore), other length.
  ASSERT_TRUE(util::WriteFile(path, "compressed").Ok());
  // Writing moved the time, so it is set back. What differs now is the content and its length, 27
  // bytes before and 10 after.
  ASSERT_TRUE(util::SetModTime(path, when).Ok());
  const std::string inPlace = header(answer(path), "ETag").value_or("");
  EXPECT_NE(inPlace, before);

  // Replaced by another file of the same length (a tool writing a new file).
  const std::string other = t.Write("other", "COMPRESSED");
  // Now the length is 10 again and the time is the same, so neither can tell this file from the
  // last one; the tag has to change all the same.
  ASSERT_TRUE(util::SetModTime(other, when).Ok());
  // A rename puts the new file in place with the time set above; setting it first means the path
  // never shows another one.
  ASSERT_TRUE(util::Rename(other, path).Ok());
  const FileAnswer replaced = answer(path);
  EXPECT_NE(header(replaced, "ETag"), inPlace);
  // Two answers for the same unchanged file agree on the date.
  EXPECT_EQ(header(replaced, "Last-Modified"), header(answer(path), "Last-Modified"));
  // A client holding the old tag gets the new bytes, not 304.
  EXPECT_EQ(answer(path, {{"If-None-Match", inPlace}}).status, 200);
}

}  // namespace
}  // namespace web
