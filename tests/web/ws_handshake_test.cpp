/*
 * Starts from a request that passes, drops or adds headers, and checks what CheckHandshake
 * decides. Status 0 lets the upgrade go on, 400 means the request is not a proper handshake, and
 * 403 means its Origin is not accepted. When several things are wrong the earlier check wins: the
 * version comes before Origin, and Origin before the subprotocols.
 */
#include "web/ws_handshake.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "web/access.h"

namespace web {
namespace {

// The baseline must pass every check, so that each refusal in the table comes from the headers its
// case changes.
Headers goodHeaders() {
  return {{"Host", "127.0.0.1:8080"},
          {"Upgrade", "websocket"},
          {"Connection", "Upgrade"},
          {"Sec-WebSocket-Key", "dGhlIHNhbXBsZSBub25jZQ=="},
          {"Sec-WebSocket-Version", "13"},
          {"Origin", "http://localhost:5173"}};
}

// Drops are applied to the baseline before the additions. To replace a header, a case names it in
// both lists; naming it only in add leaves two headers of that name.
Context request(const std::vector<std::string>& drop, const Headers& add) {
  Context c;
  c.method = "GET";
  c.path = "/ws";
  for (const auto& h : goodHeaders()) {
    bool dropped = false;
    // The comparison is exact, so a drop must be spelled as in goodHeaders; "upgrade" would remove
    // nothing.
    for (const auto& d : drop) dropped = dropped || d == h.first;
    if (!dropped) c.requestHeaders.push_back(h);
  }
  for (const auto& h : add) c.requestHeaders.push_back(h);
  return c;
}

TEST(CheckHandshakeTest, Table) {
  struct Case {
    const char* name;
    std::vector<std::string> drop;
    Headers add;
    // The HTTP version as major times ten plus minor: 11 is HTTP/1.1 and 10 is HTTP/1.0.
    unsigned version;
    int status;
    bool versionHeader;
    std::string subprotocol;
  };
  // A key is the base64 form of a 16-byte nonce, which takes 24 characters, so 25 is one too many.
  // A subprotocol is trimmed and taken only when it is the sole one offered. Two are refused,
  // whether in one header or spread over two, while a list with nothing between its commas counts
  // as no offer.
  const std::vector<Case> cases = {
      {"accepted", {}, {}, 11, 0, false, ""},
      {"header names and tokens in any case",
       {"Upgrade", "Connection"},
       {{"upgrade", "WebSocket"}, {"CONNECTION", "keep-alive, UPGRADE"}},
       11, 0, false, ""},
      {"Connection token in a second header", {"Connection"}, {{"Connection", "keep-alive"}, {"Connection", "upgrade"}}, 11, 0, false, ""},
      {"HTTP/1.0", {}, {}, 10, 400, false, ""},
      {"no Host", {"Host"}, {}, 11, 400, false, ""},
      {"no Upgrade", {"Upgrade"}, {}, 11, 400, false, ""},
      {"Upgrade to another protocol", {"Upgrade"}, {{"Upgrade", "h2c"}}, 11, 400, false, ""},
      {"no Connection", {"Connection"}, {}, 11, 400, false, ""},
      {"Connection without upgrade", {"Connection"}, {{"Connection", "keep-alive"}}, 11, 400, false, ""},
      {"no version", {"Sec-WebSocket-Version"}, {}, 11, 400, true, ""},
      {"version 12", {"Sec-WebSocket-Version"}, {{"Sec-WebSocket-Version", "12"}}, 11, 400, true, ""},
      {"version 13 with junk", {"Sec-WebSocket-Version"}, {{"Sec-WebSocket-Version", "13, 8"}}, 11, 400, true, ""},
      {"no key", {"Sec-WebSocket-Key"}, {}, 11, 400, false, ""},
      {"empty key", {"Sec-WebSocket-Key"}, {{"Sec-WebSocket-Key", ""}}, 11, 400, false, ""},
      {"key longer than a nonce", {"Sec-WebSocket-Key"}, {{"Sec-WebSocket-Key", std::string(25, 'A')}}, 11, 400, false, ""},
      {"no Origin", {"Origin"}, {}, 11, 403, false, ""},
      {"empty Origin", {"Origin"}, {{"Origin", ""}}, 11, 403, false, ""},
      {"foreign Origin", {"Origin"}, {{"Origin", "https://evil.example"}}, 11, 403, false, ""},
      {"Origin that is no URL", {"Origin"}, {{"Origin", "%%"}}, 11, 403, false, ""},
      {"file Origin", {"Origin"}, {{"Origin", "file://"}}, 11, 0, false, ""},
      {"version checked before Origin", {"Origin", "Sec-WebSocket-Version"}, {}, 11, 400, true, ""},
      {"Origin checked before subprotocols", {"Origin"}, {{"Sec-WebSocket-Protocol", "a, b"}}, 11, 403, false, ""},
      {"one subprotocol", {}, {{"Sec-WebSocket-Protocol", " kerno.v1 "}}, 11, 0, false, "kerno.v1"},
      {"two subprotocols", {}, {{"Sec-WebSocket-Protocol", "a, b"}}, 11, 400, false, ""},
      {"two subprotocol headers", {}, {{"Sec-WebSocket-Protocol", "a"}, {"Sec-WebSocket-Protocol", "b"}}, 11, 400, false, ""},
      {"empty subprotocol list", {}, {{"Sec-WebSocket-Protocol", " , "}}, 11, 0, false, ""},
  };
  for (const auto& c : cases) {
    HandshakeCheck h = CheckHandshake(request(c.drop, c.add), c.version, AccessPolicy{});
    EXPECT_EQ(h.status, c.status) << c.name;
    // A refusal over the version names the supported one, 13, in its only header. The other
    // outcomes must carry no headers, which the check below makes sure of.
    bool hasVersion = h.headers.size() == 1 && h.headers[0].first == "Sec-WebSocket-Version" && h.headers[0].second == "13";
    EXPECT_EQ(hasVersion, c.versionHeader) << c.name;
    if (!c.versionHeader) {
      EXPECT_TRUE(h.headers.empty()) << c.name;
    }
    EXPECT_EQ(h.subprotocol, c.subprotocol) << c.name;
  }
}

TEST(CheckHandshakeTest, AllowOriginFlagAddsAnOrigin) {
  AccessPolicy access;
  access.extraOrigins = {"https://app.example"};
  // The configured origin is in lower case and the request's in upper case, so the match ignores
  // case.
  EXPECT_EQ(CheckHandshake(request({"Origin"}, {{"Origin", "HTTPS://APP.EXAMPLE"}}), 11, access).status, 0);
  // Adding one origin does not open the service to others.
  EXPECT_EQ(CheckHandshake(request({"Origin"}, {{"Origin", "https://other.example"}}), 11, access).status, 403);
}

}  // namespace
}  // namespace web
