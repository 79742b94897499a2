#include "web/json.h"

#include <gtest/gtest.h>

#include <string>

namespace web {
namespace {

TEST(JsonQuote, EscapesLikeAnHtmlSafeEncoder) {
  struct Case {
    std::string in;
    const char* want;
  };
  // The control-character case passes its length, 4, because its first byte is NUL and would
  // otherwise end the string.
  const Case cases[] = {
      {"", R"("")"},
      {"/p/img/a.png", R"("/p/img/a.png")"},
      {"C:\\img\\a.png", R"("C:\\img\\a.png")"},
      {"say \"hi\"", R"("say \"hi\"")"},
      {"a\nb\rc\td", R"("a\nb\rc\td")"},
      {std::string("\0\x01\x1f\x7f", 4), "\"\\u0000\\u0001\\u001f\x7f\""},
      {"<b>&amp;", R"("\u003cb\u003e\u0026amp;")"},
      {"/caf\xc3\xa9/\xe6\x97\xa5\xf0\x9f\x98\x80.png", "\"/caf\xc3\xa9/\xe6\x97\xa5\xf0\x9f\x98\x80.png\""},
      {"\xe2\x80\xa8\xe2\x80\xa9", R"("\u2028\u2029")"},
      {"bad\xff\xc3(", R"("bad\ufffd\ufffd(")"},
      {"\xed\xa0\x80", R"("\ufffd\ufffd\ufffd")"},  // an encoded surrogate is invalid
      {"/'single'", R"("/'single'")"},
  };
  for (const auto& c : cases) EXPECT_EQ(json::Quote(c.in), c.want) << c.in;
}

}  // namespace
}  // namespace web
