// The HTTP engine without its socket: access checks, routing answers, the
// recovery stage and the request log lines.
#include "web/server.h"

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>

#include "web/access.h"
#include "web/context.h"

namespace web {
namespace {

// A small table for the dispatch and route listing tests. The /boom handler sets a header before
// it throws, so that a 500 answer can be checked for leftovers of the half-finished response.
Router testRouter() {
  Router r;
  r.Add("GET", "/info", [](Context& c) { c.JSON(200, R"({"ack":true})"); });
  r.Add("POST", "/remove", [](Context& c) { c.JSON(200, R"({"success":true})"); });
  r.Add("GET", "/boom", [](Context& c) {
    c.SetHeader("X-Half", "done");
    throw std::runtime_error("handler failed");
  });
  return r;
}

// Builds a request as Dispatch expects it: target keeps the query, path stops before it.
// "/info/?a=1" gives the path "/info/"; without a "?" find returns npos and substr takes the whole
// target.
Context request(std::string method, std::string target, Headers headers = {}) {
  Context c;
  c.method = std::move(method);
  c.target = target;
  c.path = target.substr(0, target.find('?'));
  c.requestHeaders = std::move(headers);
  return c;
}

// Looks a response header up by its exact spelling and returns the first match. "(none)" stands
// for an absent header, which keeps it apart from one that is present but empty.
std::string header(const Context& c, const std::string& name) {
  for (const auto& [k, v] : c.responseHeaders) {
    if (k == name) return v;
  }
  return "(none)";
}

// Runs each request through Dispatch, which writes its answer into the same Context. The cases
// also fix the order of the stages: a foreign origin asking for /nope gets 403 and not 404, so
// access is decided before routing.
TEST(Dispatch, Answers) {
  const Router r = testRouter();
  struct Case {
    const char* label;
    Context req;
    int status;
    std::string body;
    std::string contentType;
    std::string location;
  };
  const std::string json = "application/json; charset=utf-8";
  // OPTIONS has no route here, so the outcome depends on Origin: a local one is answered with 204,
  // a foreign one or "null" with 403, and without the header the request falls through to the
  // router's 404. For cross-site reads the mode decides: "no-cors" is refused while "navigate" is
  // let through.
  Case cases[] = {
      {"found", request("GET", "/info"), 200, R"({"ack":true})", json, "(none)"},
      {"no route", request("GET", "/nope"), 404, "404 page not found", "text/plain", "(none)"},
      {"wrong method", request("POST", "/info"), 404, "404 page not found", "text/plain", "(none)"},
      {"redirect GET", request("GET", "/info/"), 301, "", "(none)", "/info"},
      {"redirect keeps the query", request("GET", "/info/?a=1"), 301, "", "(none)", "/info?a=1"},
      {"redirect POST", request("POST", "/remove/"), 307, "", "(none)", "/remove"},
      {"local origin", request("GET", "/info", {{"Origin", "http://localhost:3000"}, {"Host", "localhost:8080"}}),
       200, R"({"ack":true})", json, "(none)"},
      {"foreign origin", request("GET", "/info", {{"origin", "https://evil.com"}}), 403, "", "(none)", "(none)"},
      {"foreign origin before routing", request("GET", "/nope", {{"Origin", "https://evil.com"}}), 403, "",
       "(none)", "(none)"},
      {"foreign host", request("POST", "/remove", {{"Host", "evil.com"}}), 403, "", "(none)", "(none)"},
      {"failing handler", request("GET", "/boom"), 500, "", "(none)", "(none)"},
      // Browser rules: preflights of allowed origins, cross-site reads told by fetch-metadata.
      {"preflight from a local page", request("OPTIONS", "/remove", {{"Origin", "http://localhost:3000"}}), 204, "",
       "(none)", "(none)"},
      {"OPTIONS from a native client", request("OPTIONS", "/remove"), 404, "404 page not found", "text/plain",
       "(none)"},
      {"preflight from a foreign page", request("OPTIONS", "/remove", {{"Origin", "https://evil.com"}}), 403, "",
       "(none)", "(none)"},
      {"preflight from a sandboxed frame", request("OPTIONS", "/remove", {{"Origin", "null"}}), 403, "", "(none)",
       "(none)"},
      {"foreign <img>", request("GET", "/info", {{"Sec-Fetch-Site", "cross-site"}, {"Sec-Fetch-Mode", "no-cors"},
                                                 {"Referer", "https://evil.com/page"}}),
       403, "", "(none)", "(none)"},
      {"foreign <img> of a path nobody routes", request("GET", "/nope", {{"Sec-Fetch-Site", "cross-site"},
                                                                        {"Sec-Fetch-Mode", "no-cors"},
                                                                        {"Referer", "https://evil.com/"}}),
       403, "", "(none)", "(none)"},
      {"link followed from a foreign page",
       request("GET", "/info", {{"Sec-Fetch-Site", "cross-site"}, {"Sec-Fetch-Mode", "navigate"},
                                {"Referer", "https://evil.com/"}}),
       200, R"({"ack":true})", json, "(none)"},
      {"<img> on a local page", request("GET", "/info", {{"Sec-Fetch-Site", "same-site"}, {"Sec-Fetch-Mode", "no-cors"},
                                                          {"Referer", "http://localhost:3000/"}}),
       200, R"({"ack":true})", json, "(none)"},
  };
  // The default policy, with no extra origins added, already accepts pages on localhost.
  const AccessPolicy access;
  // Taken by non-const reference because Dispatch fills in the response fields of the case's own
  // request.
  for (auto& c : cases) {
    SCOPED_TRACE(c.label);
    Dispatch(r, access, c.req);
    EXPECT_EQ(c.req.status, c.status);
    EXPECT_EQ(c.req.responseBody, c.body);
    EXPECT_EQ(header(c.req, "Content-Type"), c.contentType);
    EXPECT_EQ(header(c.req, "Location"), c.location);
    if (c.status == 204) {
      EXPECT_EQ(header(c.req, "Access-Control-Allow-Methods"), "GET, POST");
      EXPECT_EQ(header(c.req, "Access-Control-Allow-Headers"), "Content-Type");
    }
    if (c.status == 403) {
      ASSERT_EQ(c.req.errors.size(), 1u);  // the reason goes to the log only
    }
    if (c.status == 500) {
      EXPECT_EQ(header(c.req, "X-Half"), "(none)");  // nothing half-built leaks out
    }
  }
}

// The verbose mode lists the routes of the router it serves, in the order added.
TEST(DebugRouteLines, OneLinePerRoute) {
  // The method is padded to a fixed width so that the paths line up: GET is followed by four
  // spaces, POST by three.
  EXPECT_EQ(DebugRouteLines(testRouter()),
            "[HTTP-debug] GET    /info\n"
            "[HTTP-debug] POST   /remove\n"
            "[HTTP-debug] GET    /boom\n");
  // A router without routes gives no text at all, not even an empty line.
  EXPECT_EQ(DebugRouteLines(Router{}), "");
}

// The log text is one request line followed by one numbered line for each recorded error, in the
// order they were added.
TEST(RequestLogLines, ErrorsUnderTheRequestLine) {
  Context c = request("POST", "/include?x=1");
  c.status = 400;
  c.remoteAddr = "[::1]:50000";
  // Ten errors take the counter from #01 to #10, which covers both the zero padding and a number
  // that fills its two digits.
  for (int i = 1; i <= 10; ++i) c.Error("reason " + std::to_string(i));
  // The duration is passed in seconds and printed in milliseconds, so 0.0025 must appear as
  // 2.500ms.
  const std::string text = RequestLogLines(c, 0.0025);
  const std::string first = text.substr(0, text.find('\n'));
  EXPECT_NE(first.find("| 400 |"), std::string::npos) << first;
  EXPECT_NE(first.find("::1"), std::string::npos) << first;
  EXPECT_NE(first.find("POST"), std::string::npos) << first;
  EXPECT_NE(first.find("\"/include?x=1\""), std::string::npos) << first;
  EXPECT_NE(first.find("2.500ms"), std::string::npos) << first;
  // The extra 1 skips the newline that ends the request line, leaving the error lines alone.
  std::string rest = text.substr(first.size() + 1);
  std::string want;
  for (int i = 1; i <= 10; ++i) {
    char head[16];
    // The longest head, "Error #10: ", has 11 characters, so with its terminator it fits the
    // 16-byte buffer.
    std::snprintf(head, sizeof head, "Error #%02d: ", i);
    want += head + std::string("reason ") + std::to_string(i) + "\n";
  }
  EXPECT_EQ(rest, want);

  Context quiet = request("GET", "/info");
  quiet.remoteAddr = "127.0.0.1:1";
  const std::string one = RequestLogLines(quiet, 0.0);
  // The first newline is also the last character, so a request without errors takes a single line.
  EXPECT_EQ(one.find('\n'), one.size() - 1) << one;
}

}  // namespace
}  // namespace web
