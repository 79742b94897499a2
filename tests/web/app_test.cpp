/*
 * Runs the page and folder handlers directly on a Context, with no server, and reads back the
 * status, body, headers and errors they leave there. The folder tests build real folders in a
 * temporary place and send their paths through the query; success and failure both come back as
 * JSON. The app tests fill in the route parameter by hand and check type and policy headers, and
 * the last one searches the embedded page for what that policy would block.
 */
#include "web/app.h"
#include "web/json.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <regex>
#include <string>

#include "support/temp_dir.h"
#include "platform/fs.h"
#include "util/strings.h"

namespace web {
namespace {

using testing_support::TempDir;

// Names are compared exactly, so the tests also pin their spelling. A missing header gives a text
// no real value has, which reads well in a failure.
std::string header(const Context& c, const std::string& name) {
  for (const auto& [k, v] : c.responseHeaders) {
    if (k == name) return v;
  }
  return "(none)";
}

// Encodes every byte, even plain letters, so nothing in a temporary path can be taken for query
// syntax. A slash is 0x2F: the high half gives 2, the low half 15, hence %2F.
std::string pct(const std::string& s) {
  static const char* hex = "0123456789ABCDEF";
  std::string out;
  // Unsigned, since a byte above 0x7F could otherwise be negative and index before the table.
  for (unsigned char ch : s) {
    out += '%';
    out += hex[ch >> 4];
    out += hex[ch & 15];
  }
  return out;
}

// The query is appended as it is: the caller brings the question mark and the encoding, and an
// empty string means no query at all.
Context folders(const std::string& query) {
  Context c;
  c.method = "GET";
  c.target = "/folders" + query;
  Folders(c);
  return c;
}

// A folder name that JSON must escape, as the platform allows one.
#ifdef _WIN32
constexpr const char* kOddName = "a 'q' &s";  // '"' and '<' cannot be in a Windows name
// The raw string is the answer as sent, so the ampersand stands as an escape. The odd name starts
// with a and is therefore expected before b.
constexpr const char* kOddJson = R"({"folders":["a 'q' \u0026s","b"]})";
#else
constexpr const char* kOddName = "a \"q\" <s>";
constexpr const char* kOddJson = R"({"folders":["a \"q\" \u003cs\u003e","b"]})";
#endif

TEST(Folders, ListsSubfoldersOrAnswersAJsonError) {
  TempDir t;
  t.Write("b/x.png", "x");
  t.Write(std::string(kOddName) + "/x.png", "x");
  // A plain file next to the two folders; the expected list leaves it out.
  t.Write("file.png", "x");
  const struct {
    std::string label;
    std::string query;
    int status;
    std::string body;
    std::string where = {};  // the folder the answer names as asked about ("path"), when it does
  } rows[] = {
      {"a folder", "?path=" + pct(t.path()), 200, kOddJson, t.path()},
      {"with a trailing slash", "?path=" + pct(t.path() + "/"), 200, kOddJson, t.path()},
      {"an empty folder", "?path=" + pct(t / "b"), 200, R"({"folders":[]})", t / "b"},
      {"no path", "", 400, R"({"error":"path is missing"})"},
      {"empty path", "?path=", 400, R"({"error":"path is missing"})"},
      {"relative path", "?path=b", 400, R"({"error":"path is not absolute"})"},
      {"line feed", "?path=" + pct(t.path() + "\n"), 400, R"({"error":"path holds a control character"})"},
      {"delete", "?path=" + pct(t.path() + "\x7f"), 400, R"({"error":"path holds a control character"})"},
      {"missing folder", "?path=" + pct(t / "nope"), 404, R"({"error":"folder not found"})", t / "nope"},
      {"a file", "?path=" + pct(t / "file.png"), 400, R"({"error":"not a folder"})", t / "file.png"},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.label);
    Context c = folders(r.query);
    EXPECT_EQ(c.status, r.status);
    // The temporary path is known only at run time, so the row's closing brace is cut off and the
    // path added as a last member: {"folders":[]} becomes {"folders":[],"path":"..."}. Rows that
    // name no folder are compared as they stand. For the trailing slash row the path is expected
    // back without its slash.
    EXPECT_EQ(c.responseBody, r.body.empty() || r.body.back() != '}' || r.where.empty()
                                  ? r.body
                                  : r.body.substr(0, r.body.size() - 1) + ",\"path\":" + json::Quote(r.where) + "}");
    EXPECT_EQ(header(c, "Content-Type"), "application/json; charset=utf-8");
    // A refused request leaves one entry for the log, a good one none.
    EXPECT_EQ(c.errors.size(), r.status == 200 ? 0u : 1u);
  }
  // The log shows a control character escaped, never as a raw line break.
  Context c = folders("?path=%2Fa%0AError%20%2399%3A%20forged");
  // Must stop here on a wrong count, as the next line reads the first entry. The %0A in the query
  // decodes to a line feed.
  ASSERT_EQ(c.errors.size(), 1u);
  EXPECT_EQ(c.errors[0].find('\n'), std::string::npos) << c.errors[0];
}

TEST(Folders, UnreadableFolder) {
  // Windows has no mode bits that lock a folder; EffectiveUid is 0 there.
  if (util::EffectiveUid() == 0) GTEST_SKIP() << "root reads every folder";
  TempDir t;
  t.Write("locked/x/y.png", "x");
  // Locked after the files are written, and only for the one call below.
  std::filesystem::permissions(t / "locked", std::filesystem::perms::none);
  Context c = folders("?path=" + pct(t / "locked"));
  // Given back before the checks, so the folder can be entered and deleted again whatever they
  // find.
  std::filesystem::permissions(t / "locked", std::filesystem::perms::owner_all);
  EXPECT_EQ(c.status, 400);
  EXPECT_EQ(c.responseBody, R"({"error":"folder cannot be read"})");
}

TEST(App, PageAndFilesCarryTheirTypeAndPolicy) {
  const struct {
    const char* route;
    const char* name;
    const char* type;
  } rows[] = {
      {"/", "", "text/html; charset=utf-8"},
      {"/app/main.js", "main.js", "text/javascript; charset=utf-8"},
      {"/app/style.css", "style.css", "text/css; charset=utf-8"},
      {"/app/icon.svg", "icon.svg", "image/svg+xml"},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.route);
    Context c;
    c.params = {{"name", r.name}};
    // The route only picks the handler and labels the row; no routing happens, and the asset
    // handler learns the file from the name parameter.
    if (std::string(r.route) == "/") AppIndex(c);
    else AppAsset(c);
    EXPECT_EQ(c.status, 200);
    EXPECT_FALSE(c.responseBody.empty());
    EXPECT_EQ(header(c, "Content-Type"), r.type);
    EXPECT_EQ(header(c, "Content-Security-Policy"), kAppContentSecurityPolicy);
    EXPECT_EQ(header(c, "X-Content-Type-Options"), "nosniff");
  }
  // The page itself is embedded as index.html, yet it is not served under that name as an asset.
  // Names match by exact case, so Main.js is not main.js.
  for (const char* name : {"index.html", "nope.js", "..", "Main.js"}) {
    Context c;
    c.params = {{"name", name}};
    AppAsset(c);
    EXPECT_EQ(c.status, 404) << name;
    EXPECT_EQ(c.responseBody, "404 page not found");
  }
}

TEST(App, PageLoadsNothingInlineOrFromElsewhere) {
  // The policy forbids inline script and style; the page must not need them.
  const EmbeddedFile* page = FindAppFile("index.html");
  ASSERT_NE(page, nullptr);
  // Built from pointer and size, so the embedded data needs no NUL at its end.
  std::string html(reinterpret_cast<const char*>(page->data), page->size);
  EXPECT_EQ(html.find("style="), std::string::npos);
  EXPECT_EQ(html.find("<style"), std::string::npos);
  // Only the bare tag is banned; a script tag with a src attribute loads a file and may stay.
  EXPECT_EQ(html.find("<script>"), std::string::npos);
  // Looks for white space, a name starting with "on" and an equals sign, as in onclick=, with or
  // without space before the sign.
  EXPECT_FALSE(std::regex_search(html, std::regex(R"(\son[a-z]+\s*=)"))) << "an inline event handler";
  EXPECT_EQ(html.find("http"), std::string::npos);
  // Catches addresses that leave out the scheme, which the search for http would miss.
  EXPECT_EQ(html.find("//"), std::string::npos);
}

}  // namespace
}  // namespace web
