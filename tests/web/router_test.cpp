#include "web/router.h"

#include <gtest/gtest.h>

#include <string>

#include "web/context.h"
#include "task/task_manager.h"
#include "web/access.h"
#include "web/routes.h"
#include "web/ws_broadcast.h"

namespace web {
namespace {

// A router whose handlers write their route's name into the context's body.
Router labelled() {
  Router r;
  auto named = [](const char* name) { return [name](Context& c) { c.responseBody = name; }; };
  r.Add("GET", "/info", named("info"));
  r.Add("POST", "/include", named("include"));
  r.Add("POST", "/remove", named("remove"));
  r.Add("GET", "/images", named("images"));
  r.Add("GET", "/image/:id/:type", named("image"));
  r.Add("GET", "/dir/", named("dir"));
  return r;
}

std::string matched(const Match& m) {
  Context c;
  (*m.handler)(c);
  return c.responseBody;
}

TEST(Router, Find) {
  const Router r = labelled();
  struct Case {
    const char* method;
    const char* path;
    Match::Kind kind;
    std::string want;  // Found: the route's name; Redirect: the location
    int status;        // Redirect
  };
  using K = Match::Kind;
  const Case cases[] = {
      {"GET", "/info", K::Found, "info", 0},
      {"POST", "/include", K::Found, "include", 0},
      {"GET", "/image/7/original", K::Found, "image", 0},
      {"GET", "/dir/", K::Found, "dir", 0},
      // Case counts; wrong methods are plain misses.
      {"GET", "/Info", K::NotFound, "", 0},
      {"GET", "/INFO", K::NotFound, "", 0},
      {"POST", "/info", K::NotFound, "", 0},
      {"GET", "/include", K::NotFound, "", 0},
      {"HEAD", "/info", K::NotFound, "", 0},
      {"get", "/info", K::NotFound, "", 0},
      // Only exact paths.
      {"GET", "/infox", K::NotFound, "", 0},
      {"GET", "/inf", K::NotFound, "", 0},
      {"GET", "//info", K::NotFound, "", 0},
      {"GET", "/info/x", K::NotFound, "", 0},
      {"GET", "/", K::NotFound, "", 0},
      {"GET", "", K::NotFound, "", 0},
      {"GET", "info", K::NotFound, "", 0},
      // A parameter is exactly one non-empty segment.
      {"GET", "/image/7", K::NotFound, "", 0},
      {"GET", "/image//original", K::NotFound, "", 0},
      {"GET", "/image/7/original/x", K::NotFound, "", 0},
      {"GET", "/image/7/original/extra/", K::NotFound, "", 0},
      // The trailing-slash redirect, only towards a route of the same method.
      {"GET", "/info/", K::Redirect, "/info", 301},
      {"POST", "/remove/", K::Redirect, "/remove", 307},
      {"POST", "/include/", K::Redirect, "/include", 307},
      {"GET", "/image/7/thumbnail/", K::Redirect, "/image/7/thumbnail", 301},
      {"GET", "/dir", K::Redirect, "/dir/", 301},
      {"POST", "/info/", K::NotFound, "", 0},
      {"GET", "/remove/", K::NotFound, "", 0},
      {"PUT", "/remove/", K::NotFound, "", 0},
      {"GET", "/info//", K::NotFound, "", 0},
      {"GET", "/Info/", K::NotFound, "", 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.method) + " " + c.path);
    Match m = r.Find(c.method, c.path);
    ASSERT_EQ(m.kind, c.kind);
    if (c.kind == K::Found) {
      EXPECT_EQ(matched(m), c.want);
    }
    if (c.kind == K::Redirect) {
      EXPECT_EQ(m.location, c.want);
      EXPECT_EQ(m.status, c.status);
    }
  }
}

TEST(Router, NamedParameters) {
  const Router r = labelled();
  Match m = r.Find("GET", "/image/42/compressed");
  ASSERT_EQ(m.kind, Match::Kind::Found);
  EXPECT_EQ(m.params, (Params{{"id", "42"}, {"type", "compressed"}}));
  // Segments split on the raw "/", then decode: an escaped slash stays inside
  // its parameter, so a path can stand in for an ID.
  m = r.Find("GET", "/image/..%2F/x.png");
  ASSERT_EQ(m.kind, Match::Kind::Found);
  EXPECT_EQ(m.params, (Params{{"id", "../"}, {"type", "x.png"}}));
  m = r.Find("GET", "/image/%2Fphotos%2Fa%20b.png/original");
  ASSERT_EQ(m.kind, Match::Kind::Found);
  EXPECT_EQ(m.params, (Params{{"id", "/photos/a b.png"}, {"type", "original"}}));
  EXPECT_EQ(r.Find("GET", "/image/%zz/original").kind, Match::Kind::BadEscape);
  EXPECT_EQ(r.Find("GET", "/image/1/x%2").kind, Match::Kind::BadEscape);
}

// A redirect's Location is the raw path: decoded CR/LF can never reach a header.
TEST(Router, RedirectKeepsTheRawPath) {
  const Router r = labelled();
  Match m = r.Find("GET", "/image/x/y%0d%0aX-Injected:%20yes/");
  ASSERT_EQ(m.kind, Match::Kind::Redirect);
  EXPECT_EQ(m.location, "/image/x/y%0d%0aX-Injected:%20yes");
}

// The service's own table: every route is reachable with its method only.
TEST(MakeRouter, ServiceRoutes) {
  task::TaskManager registry{task::Paths{}, 1};
  const AccessPolicy access;
  ClientSet clients;
  const Router r = MakeRouter(Services{registry, access, clients});
  const std::pair<const char*, const char*> routes[] = {
      {"GET", "/ws"},       {"GET", "/info"},     {"POST", "/include"},      {"POST", "/remove"},
      {"POST", "/restore"}, {"POST", "/compress"}, {"POST", "/cancel"},  {"GET", "/images"},
      {"GET", "/image/1/original"},
  };
  for (const auto& [method, path] : routes) {
    SCOPED_TRACE(std::string(method) + " " + path);
    EXPECT_EQ(r.Find(method, path).kind, Match::Kind::Found);
    EXPECT_EQ(r.Find(std::string(method) == "GET" ? "POST" : "GET", path).kind, Match::Kind::NotFound);
  }
}

}  // namespace
}  // namespace web
