/*
 * Feeds JSON request bodies to Bind and compares the record it fills, or checks that it reports an
 * error. One table is written with a placeholder key and run for both list records; the other
 * covers the record that adds a nested option. Both hold Bind to the same rules: null counts as
 * missing, unknown keys are skipped, and a wrong type or a control character fails the body.
 */
#include "web/bind.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace web {
namespace {

using Strings = std::vector<std::string>;

// The search goes on behind the inserted text, so a replacement that contains the searched text is
// not replaced again. The searched text must not be empty: it would match at each new position and
// the loop would never end.
std::string replaceAll(std::string s, const std::string& from, const std::string& to) {
  for (size_t at = s.find(from); at != std::string::npos; at = s.find(from, at + to.size())) s.replace(at, from.size(), to);
  return s;
}

struct ListCase {
  std::string body;
  std::optional<Strings> want;  // nullopt: binding fails
};

// The list records bind alike; each case runs against PathList ("paths") and
// IDList ("ids"), the key spelled per record where the body has "KEY".
TEST(Bind, ListRecords) {
  // A null inside a list becomes an empty string and keeps its place, while null for the whole
  // list leaves it empty. When a key comes twice in different case, the later list replaces the
  // earlier one and is not appended. A wrong type in one element fails the whole body, not just
  // that element.
  const ListCase cases[] = {
      {R"({"KEY":["a","b"]})", Strings{"a", "b"}},
      {R"({"KEY":[]})", Strings{}},
      {R"(  {"KEY":["a"]}  )", Strings{"a"}},
      // Only the first value counts; whatever follows is ignored.
      {R"({"KEY":["a"]} trailing garbage)", Strings{"a"}},
      {R"({"KEY":["a"]}{"KEY":["b"]})", Strings{"a"}},
      {R"({"KEY":["a"]}})", Strings{"a"}},
      // Keys: exact, else without regard to case; others ignored.
      {R"({"Key":["a"]})", Strings{"a"}},
      {R"({"KEYs":["a"]})", Strings{}},
      {R"({"other":1,"KEY":["a"],"more":{"x":[1]}})", Strings{"a"}},
      {R"({"KEY":["a"],"Key":["b"]})", Strings{"b"}},  // members apply in order
      // Null and missing leave the list empty.
      {R"({})", Strings{}},
      {R"({"KEY":null})", Strings{}},
      {"null", Strings{}},
      {" null ", Strings{}},
      {R"({"KEY":[null,"x"]})", Strings{"", "x"}},
      {R"({"KEY":["\u00e9 \"q\"","C:\\img"]})", Strings{"\xc3\xa9 \"q\"", "C:\\img"}},
      // Control characters never pass: a NUL would cut the name the file system sees.
      {R"({"KEY":["/etc/passwd\u0000.jpg"]})", std::nullopt},
      {R"({"KEY":["/some/folder\u0000"]})", std::nullopt},
      {R"({"KEY":["a\nb.png"]})", std::nullopt},
      {R"({"KEY":["ok","\u001b[31m"]})", std::nullopt},
      {R"({"KEY":["\u007f"]})", std::nullopt},
      // Failures.
      {"", std::nullopt},
      {"   \n", std::nullopt},
      {"not json", std::nullopt},
      {"{", std::nullopt},
      {R"({"KEY":["a")", std::nullopt},
      {R"({"KEY":["a",]})", std::nullopt},
      {"[]", std::nullopt},
      {R"(["a"])", std::nullopt},
      {R"("text")", std::nullopt},
      {"42", std::nullopt},
      {"true", std::nullopt},
      {R"({"KEY":"a"})", std::nullopt},
      {R"({"KEY":{}})", std::nullopt},
      {R"({"KEY":1})", std::nullopt},
      {R"({"KEY":true})", std::nullopt},
      {R"({"KEY":[1]})", std::nullopt},
      {R"({"KEY":["a",2]})", std::nullopt},
      {R"({"KEY":[["a"]]})", std::nullopt},
      {R"({"KEY":[{}]})", std::nullopt},
  };
  for (const auto& c : cases) {
    for (const std::string key : {"paths", "ids"}) {
      std::string capital = key;
      capital[0] = static_cast<char>(capital[0] - 'a' + 'A');
      // The opening quote belongs to the search, so only the start of a JSON string is touched.
      // For paths, "KEY" becomes "paths" and "Key" becomes "Paths", while "KEYs" becomes "pathss",
      // a key the record does not know.
      const std::string body = replaceAll(replaceAll(c.body, "\"KEY", "\"" + key), "\"Key", "\"" + capital);
      SCOPED_TRACE(body);
      util::Error err;
      Strings got;
      // The record's type selects the Bind to call, hence two branches; both copy their list to
      // one variable so the checks below are written once.
      if (key == "paths") {
        PathList r;
        err = Bind(body, r);
        got = r.Paths;
      } else {
        IDList r;
        err = Bind(body, r);
        got = r.IDs;
      }
      if (c.want) {
        EXPECT_TRUE(err.Ok()) << err.Message();
        EXPECT_EQ(got, *c.want);
      } else {
        // What a failed Bind leaves in the list is not compared, so callers should not count on
        // it.
        EXPECT_FALSE(err.Ok());
        EXPECT_NE(err.Message(), "");  // the reader's message goes to the log
      }
    }
  }
}

// The option is an object inside the body, and its keys follow the same rule on case as the outer
// ones.
TEST(Bind, IdsAndOption) {
  struct Case {
    const char* body;
    bool ok;
    Strings ids;
    const char* outputDir;
    const char* format;
  };
  // In the failing rows the last three values are never read. A null or missing option, or a null
  // field in it, is expected as empty strings; an option of another type, or a field that is not a
  // string, is an error.
  const Case cases[] = {
      {R"({"ids":["1","2"],"option":{"outputDir":"/out","format":"webp_lossy"}})", true, {"1", "2"}, "/out",
       "webp_lossy"},
      {R"({"option":{"OUTPUTDIR":"D:\\out","Format":"webp_lossless"}})", true, {}, "D:\\out", "webp_lossless"},
      {R"({"Option":{"format":""},"IDS":["x"]})", true, {"x"}, "", ""},
      {R"({"ids":["1"]})", true, {"1"}, "", ""},
      {R"({"ids":["1"],"option":null})", true, {"1"}, "", ""},
      {R"({"option":{"outputDir":null,"format":null,"other":5}})", true, {}, "", ""},
      {"null", true, {}, "", ""},
      {R"({"option":"webp"})", false, {}, "", ""},
      {R"({"option":[]})", false, {}, "", ""},
      {R"({"option":{"format":1}})", false, {}, "", ""},
      {R"({"option":{"outputDir":["/a"]}})", false, {}, "", ""},
      {R"({"ids":"1"})", false, {}, "", ""},
      {R"({"ids":[1]})", false, {}, "", ""},
      {R"({"option":{"outputDir":"/home/u/.bashrc\u0000"}})", false, {}, "", ""},
      {R"({"option":{"format":"webp_lossy\r\n"}})", false, {}, "", ""},
      {"", false, {}, "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    IDsAndOption r;
    util::Error err = Bind(c.body, r);
    // Ends the test on a mismatch, because the fields below mean something only after a successful
    // Bind.
    ASSERT_EQ(err.Ok(), c.ok) << err.Message();
    if (!c.ok) continue;
    EXPECT_EQ(r.IDs, c.ids);
    // Even a body of plain null must leave an option object in place, so handlers can read its
    // fields without a check. The next lines do just that.
    ASSERT_NE(r.Option, nullptr);
    EXPECT_EQ(r.Option->OutputDir, c.outputDir);
    EXPECT_EQ(r.Option->Format, c.format);
  }
}

}  // namespace
}  // namespace web
