/*
 * Checks how Context::Query finds and decodes one parameter, with nothing set but the request
 * target. A missing parameter gives nullopt, one without a value an empty string.
 */
#include "web/context.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace web {
namespace {

TEST(ContextQuery, Table) {
  using Opt = std::optional<std::string>;
  // The name is decoded before it is compared: %61 is a, so p%61th matches path. A plus sign
  // becomes a space, the first of two equal names wins, and the fragment is cut off.
  const struct {
    const char* target;
    const char* name;
    Opt want;
  } cases[] = {
      {"/folders?path=/home/a", "path", Opt("/home/a")},
      {"/folders?path=%2Fhome%2Fa%20b", "path", Opt("/home/a b")},
      {"/folders?path=a+b", "path", Opt("a b")},
      {"/folders?path=%C3%A9t%C3%A9", "path", Opt("\xc3\xa9t\xc3\xa9")},
      {"/folders?x=1&path=%3Cscript%3E&path=second", "path", Opt("<script>")},
      {"/folders?path=", "path", Opt("")},
      {"/folders?path", "path", Opt("")},
      {"/folders?p%61th=/x", "path", Opt("/x")},
      {"/folders?path=100%", "path", Opt("100%")},    // a broken escape stays as it is
      {"/folders?path=%zz1", "path", Opt("%zz1")},
      {"/folders?path=%0A", "path", Opt("\n")},
      {"/folders?path=/a#frag", "path", Opt("/a")},
      {"/folders?paths=/a", "path", std::nullopt},
      {"/folders", "path", std::nullopt},
      {"/folders?", "path", std::nullopt},
  };
  for (const auto& c : cases) {
    Context ctx;
    ctx.target = c.target;
    EXPECT_EQ(ctx.Query(c.name), c.want) << c.target;
  }
}

}  // namespace
}  // namespace web
