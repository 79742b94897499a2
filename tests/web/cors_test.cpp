/*
 * Checks how requests from other origins are judged and answered. OriginOfURL cuts an origin out
 * of a URL, IsCorsOrigin decides who may read answers, CrossSiteReadRefusal turns away reads by
 * foreign pages that send no Origin, and the last two functions write the headers for a preflight
 * and for an ordinary answer. The policy's extra origins join the local ones throughout.
 */
#include "web/cors.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace web {
namespace {

using Opt = std::optional<std::string>;

// Exact on the name's case, and works on any header list, a context's or a loose one.
std::string header(const Headers& h, const std::string& name) {
  for (const auto& [k, v] : h) {
    if (k == name) return v;
  }
  return "(none)";
}

TEST(OriginOfURL, Table) {
  const struct {
    const char* url;
    Opt want;
  } cases[] = {
      {"https://evil.com/page?x=1", Opt("https://evil.com")},
      {"https://evil.com", Opt("https://evil.com")},
      {"http://localhost:3000/", Opt("http://localhost:3000")},
      {"http://[::1]:3000/a#b", Opt("http://[::1]:3000")},
      {"http://127.0.0.1:8080?q", Opt("http://127.0.0.1:8080")},
      {"chrome-extension://abc/x", Opt("chrome-extension://abc")},
      {"file:///home/a.html", std::nullopt},  // no authority
      {"/relative/page", std::nullopt},
      {"://evil.com", std::nullopt},
      {"1http://evil.com", std::nullopt},
      {"", std::nullopt},
      {"about:blank", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(OriginOfURL(c.url), c.want) << c.url;
}

TEST(IsCorsOrigin, LocalAndAddedOriginsButNeverNull) {
  AccessPolicy policy;
  // The null entry is there to show that the list cannot allow it. Browsers send null for
  // sandboxed frames and other pages without an origin of their own, so it would stand for anyone.
  policy.extraOrigins = {"https://app.example", "null"};
  const struct {
    const char* origin;
    bool want;
  } cases[] = {
      {"http://localhost:3000", true}, {"http://127.0.0.1:5173", true}, {"http://[::1]:8000", true},
      {"https://app.example", true},   {"https://evil.com", false},     {"null", false},
      {"NULL", false},                 {"", false},
  };
  for (const auto& c : cases) EXPECT_EQ(IsCorsOrigin(c.origin, policy), c.want) << c.origin;
}

TEST(CrossSiteReadRefusal, Table) {
  AccessPolicy policy;
  policy.extraOrigins = {"https://app.example"};
  // The four facts are the Origin, Sec-Fetch-Site, Sec-Fetch-Mode and Referer values, nullopt when
  // not sent. The refused rows have no Origin, come from another site or another origin of the
  // same site, do not navigate, and carry a referer that is unreadable or not allowed. A missing
  // referer passes, and so does a client that sends no Sec-Fetch headers.
  const struct {
    const char* label;
    BrowserFacts facts;
    bool refused;
  } rows[] = {
      {"foreign <img>", {std::nullopt, Opt("cross-site"), Opt("no-cors"), Opt("https://evil.com/page")}, true},
      {"foreign no-cors fetch", {std::nullopt, Opt("Cross-Site"), Opt("no-cors"), Opt("https://evil.com/")}, true},
      {"foreign page of the same site", {std::nullopt, Opt("same-site"), Opt("no-cors"), Opt("http://localhost.evil:1/")},
       true},
      {"unreadable referer", {std::nullopt, Opt("cross-site"), Opt("no-cors"), Opt("garbage")}, true},
      {"link or frame of a foreign page",
       {std::nullopt, Opt("cross-site"), Opt("navigate"), Opt("https://evil.com/")}, false},
      {"local page's <img>", {std::nullopt, Opt("same-site"), Opt("no-cors"), Opt("http://localhost:3000/")}, false},
      {"added origin's <img>", {std::nullopt, Opt("cross-site"), Opt("no-cors"), Opt("https://app.example/app")},
       false},
      {"page hiding its referer", {std::nullopt, Opt("cross-site"), Opt("no-cors"), std::nullopt}, false},
      {"file:// page", {std::nullopt, Opt("cross-site"), Opt("no-cors"), std::nullopt}, false},
      {"same origin", {std::nullopt, Opt("same-origin"), Opt("cors"), Opt("https://evil.com/")}, false},
      {"typed into the address bar", {std::nullopt, Opt("none"), Opt("navigate"), std::nullopt}, false},
      {"native client", {std::nullopt, std::nullopt, std::nullopt, Opt("https://evil.com/")}, false},
      {"an Origin is judged by the origin check",
       {Opt("http://localhost:3000"), Opt("cross-site"), Opt("cors"), Opt("https://evil.com/")}, false},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.label);
    auto why = CrossSiteReadRefusal(r.facts, policy);
    EXPECT_EQ(why.has_value(), r.refused) << why.value_or("");
  }
  // Uses the first row, so that row must stay first. Its referer ends in /page, but the reason
  // names the origin alone.
  EXPECT_EQ(CrossSiteReadRefusal(rows[0].facts, policy).value_or(""),
            "cross-site request refused: referer https://evil.com");
}

TEST(AnswerPreflight, AllowedOriginsGet204WithTheirHeaders) {
  // No extra origins: localhost is allowed without them.
  AccessPolicy policy;
  Context c;
  c.method = "OPTIONS";
  // The last header is sent by browsers that ask before a public page reaches a private address;
  // it is answered with a matching allow header.
  c.requestHeaders = {{"Origin", "http://localhost:3000"}, {"Access-Control-Request-Method", "POST"},
                      {"Access-Control-Request-Headers", "content-type"},
                      {"Access-Control-Request-Private-Network", "true"}};
  // True means the answer is complete and no handler should run after it.
  ASSERT_TRUE(AnswerPreflight(c, policy));
  EXPECT_EQ(c.status, 204);
  EXPECT_EQ(c.responseBody, "");
  EXPECT_EQ(header(c.responseHeaders, "Access-Control-Allow-Methods"), "GET, POST");
  // The request spells it in small letters, the answer does not; header names compare without
  // regard to case.
  EXPECT_EQ(header(c.responseHeaders, "Access-Control-Allow-Headers"), "Content-Type");
  // In seconds: a browser may reuse this answer for ten minutes before it asks again.
  EXPECT_EQ(header(c.responseHeaders, "Access-Control-Max-Age"), "600");
  EXPECT_EQ(header(c.responseHeaders, "Access-Control-Allow-Private-Network"), "true");

  const struct {
    const char* label;
    const char* method;
    Opt origin;
  } passOver[] = {
      {"not OPTIONS", "POST", Opt("http://localhost:3000")},
      {"no Origin", "OPTIONS", std::nullopt},
      {"null", "OPTIONS", Opt("null")},
      {"foreign", "OPTIONS", Opt("https://evil.com")},
  };
  for (const auto& p : passOver) {
    Context o;
    o.method = p.method;
    // Without an origin the list stays empty, which is not the same as an Origin header with an
    // empty value.
    if (p.origin) o.requestHeaders = {{"Origin", *p.origin}};
    EXPECT_FALSE(AnswerPreflight(o, policy)) << p.label;
    // A request passed over keeps status 200, so the caller can go on and handle it as usual.
    EXPECT_EQ(o.status, 200) << p.label;
  }
}

TEST(AddCorsHeaders, AllowOnlyForAllowedOriginsVaryAlways) {
  AccessPolicy policy;
  policy.extraOrigins = {"https://app.example"};
  const struct {
    Opt origin;
    std::string allow;
  } cases[] = {
      {Opt("http://localhost:3000"), "http://localhost:3000"},
      {Opt("https://APP.example"), "https://APP.example"},  // echoed as the browser sent it
      {Opt("https://evil.com"), "(none)"},
      {Opt("null"), "(none)"},
      {std::nullopt, "(none)"},
  };
  for (const auto& c : cases) {
    Context ctx;
    // The name is in small letters on purpose: request headers must be found whatever their case.
    if (c.origin) ctx.requestHeaders = {{"origin", *c.origin}};
    // Starts with a Vary of its own, which has to be extended and neither lost nor sent twice.
    Headers h = {{"Content-Type", "image/png"}, {"Vary", "Accept"}};
    AddCorsHeaders(ctx, h, policy);
    EXPECT_EQ(header(h, "Access-Control-Allow-Origin"), c.allow) << c.origin.value_or("no origin");
    // Expected for refused and missing origins too: otherwise a cache could hand an answer made
    // for one origin to a page of another.
    EXPECT_EQ(header(h, "Vary"), "Accept, Origin");
    EXPECT_EQ(header(h, "Content-Type"), "image/png");
  }
  Context plain;
  Headers h;
  AddCorsHeaders(plain, h, policy);
  // Comparing the whole list shows that Vary is created when there was none and that no allow
  // header slips in without an origin.
  EXPECT_EQ(h, (Headers{{"Vary", "Origin"}}));
}

}  // namespace
}  // namespace web
