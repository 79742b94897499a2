/*
 * Checks which callers the web server lets in, from the text of the Origin and Host headers alone.
 * The first tests give IsLocalOrigin and IsLoopbackHost one string at a time; the later ones give
 * RefusalReason both headers and a policy. A value in the optional it returns means refused, and
 * its text is printed when a row fails. The policy carries the Host switch, the extra origins and
 * the callback that judges a loopback port.
 */
#include "web/access.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace web {
namespace {

// Shared by two tables: for IsLocalOrigin the text is a whole origin with its scheme, for
// IsLoopbackHost a bare Host value.
struct OriginCase {
  const char* in;
  bool want;
};

TEST(IsLocalOrigin, Table) {
  // The whole 127.x.x.x range counts as local, but only when spelled as four parts of at most 255:
  // 127.1 is refused although many resolvers read it as 127.0.0.1. One trailing slash is
  // tolerated, a path is not. User info before an @ fails on either side, so the text is never
  // matched by a prefix or suffix.
  const OriginCase cases[] = {
      {"http://localhost", true},
      {"http://localhost:3000", true},
      {"HTTP://LocalHost:3000", true},
      {"https://localhost", true},
      {"http://127.0.0.1:8080", true},
      {"https://127.0.0.2", true},
      {"http://127.255.255.254:1", true},
      {"http://[::1]:8080", true},
      {"http://[::1]", true},
      {"https://[0:0:0:0:0:0:0:1]:443", true},
      {"http://localhost:3000/", true},
      {"file://", true},
      {"file:///C:/app/index.html", true},
      {"evil.com", false},
      {"http://evil.com", false},
      {"https://evil.com:8080", false},
      {"http://localhost.evil.com", false},
      {"http://127.0.0.1.evil.com", false},
      {"http://evil.com#localhost", false},
      {"http://localhost@evil.com", false},
      {"http://evil.com@localhost", false},
      {"http://localhost/evil", false},
      {"http://localhost:", false},
      {"http://localhost:80x", false},
      {"http://128.0.0.1", false},
      {"http://127.0.0.256", false},
      {"http://127.0.0", false},
      {"http://127.1", false},
      {"http://0.0.0.0:8080", false},
      {"http://192.168.1.5", false},
      {"http://[::2]", false},
      {"http://[::ffff:127.0.0.1]", false},
      {"http://[::1", false},
      {"ws://localhost", false},
      {"chrome-extension://abc", false},
      {"null", false},
      {"", false},
      {"localhost", false},
  };
  for (const auto& c : cases) EXPECT_EQ(IsLocalOrigin(c.in, {}), c.want) << c.in;
}

TEST(IsLocalOrigin, OriginsAddedByFlag) {
  // An added origin is compared as a whole and without regard to case, scheme included: the https
  // entry does not open the http one.
  const std::vector<std::string> extra = {"https://app.example", ""};
  EXPECT_TRUE(IsLocalOrigin("https://app.example", extra));
  EXPECT_TRUE(IsLocalOrigin("HTTPS://APP.EXAMPLE", extra));
  EXPECT_FALSE(IsLocalOrigin("http://app.example", extra));
  EXPECT_FALSE(IsLocalOrigin("https://app.example.evil", extra));
  EXPECT_FALSE(IsLocalOrigin("", extra));  // an empty entry allows nothing
  // Added origins widen the built-in rule and do not replace it.
  EXPECT_TRUE(IsLocalOrigin("http://localhost:1", extra));
}

TEST(IsLoopbackHost, Table) {
  // No scheme here. An IPv6 address needs its brackets, since in a bare ::1 the colons could not
  // be told from the one before a port; a colon with no port after it fails.
  const OriginCase cases[] = {
      {"localhost", true},
      {"LOCALHOST:8080", true},
      {"localhost:8080", true},
      {"127.0.0.1", true},
      {"127.0.0.1:8080", true},
      {"127.9.8.7:1", true},
      {"[::1]", true},
      {"[::1]:8080", true},
      {"evil.com", false},
      {"evil.com:8080", false},
      {"localhost.evil.com", false},
      {"127.0.0.1.evil.com:8080", false},
      {"192.168.1.2:8080", false},
      {"0.0.0.0:8080", false},
      {"[::2]:8080", false},
      {"[::1]x", false},
      {"::1", false},
      {"localhost:", false},
      {"", false},
  };
  for (const auto& c : cases) EXPECT_EQ(IsLoopbackHost(c.in), c.want) << c.in;
}

TEST(RefusalReason, OriginThenHost) {
  using Opt = std::optional<std::string>;
  AccessPolicy loopback;  // checks the Host header
  // Turning the Host check off leaves the origin check working, which the last row shows.
  AccessPolicy open;
  open.checkHost = false;
  struct Row {
    const char* label;
    // nullopt means the header was not sent, which differs from sending it empty.
    Opt origin;
    Opt host;
    // A reference, so the policies must be declared before the rows and outlive them.
    const AccessPolicy& policy;
    bool refused;
  };
  // In a rebinding a foreign name resolves to a loopback address. The browser may then send no
  // Origin, as the page looks like its own site, and the Host header is what still shows the
  // foreign name. Either header alone is enough to refuse.
  const Row rows[] = {
      {"native client", std::nullopt, Opt("127.0.0.1:8080"), loopback, false},
      {"no headers at all", std::nullopt, std::nullopt, loopback, false},
      {"local page", Opt("http://localhost:3000"), Opt("localhost:8080"), loopback, false},
      {"foreign page", Opt("https://evil.com"), Opt("127.0.0.1:8080"), loopback, true},
      {"null origin", Opt("null"), Opt("127.0.0.1:8080"), loopback, true},
      {"rebinding", std::nullopt, Opt("evil.com:8080"), loopback, true},
      {"rebinding from a local-looking origin", Opt("http://localhost"), Opt("evil.com"), loopback, true},
      {"other host while listening widely", std::nullopt, Opt("192.168.1.2:8080"), open, false},
      {"foreign page while listening widely", Opt("https://evil.com"), Opt("192.168.1.2:8080"), open, true},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.label);
    auto why = RefusalReason(r.origin, r.host, r.policy);
    EXPECT_EQ(why.has_value(), r.refused) << why.value_or("");
  }
}

// While owners can be found: a loopback page passes only when every server on
// its port is the service user's; pages allowed by name and other schemes are
// not asked about, and a port no browser writes fails.
TEST(RefusalReason, LoopbackPagesOfOtherUsers) {
  AccessPolicy p;
  // Port 5000 is one the callback below would turn down, so its row passes only if the name is
  // looked up first.
  p.extraOrigins = {"http://127.0.0.1:5000"};
  // Filled by the callback through a reference, to show which ports were asked about and not just
  // the outcome.
  std::vector<uint16_t> asked;
  p.loopbackPortIsOurs = [&](uint16_t port) {
    asked.push_back(port);
    return port == 3000 || port == 80 || port == 8080;
  };
  struct Row {
    const char* origin;
    bool refused;
    int askedPort;  // -1: not asked
  };
  // Without a port the scheme decides: http asks about 80, which the callback accepts, and https
  // about 443, which it does not. A leading zero, a number above 65535 and port 0 are refused
  // before the callback runs.
  const Row rows[] = {
      {"http://127.0.0.1:8080", false, 8080},
      {"http://127.0.0.2:8080", false, 8080},  // the owners decide, whatever the address
      {"http://127.0.0.1:08080", true, -1},
      {"http://127.0.0.1:123456", true, -1},
      {"http://127.0.0.1:0", true, -1},
      {"http://localhost:3000", false, 3000},
      {"http://[::1]:3000/", false, 3000},
      {"http://localhost", false, 80},
      {"https://localhost", true, 443},
      {"http://127.0.0.1:4000", true, 4000},
      {"http://127.0.0.1:5000", false, -1},
      {"file://", false, -1},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.origin);
    asked.clear();
    // No Host is passed, which by itself is not refused, so the outcome rests on the origin.
    auto why = RefusalReason(std::optional<std::string>(r.origin), std::nullopt, p);
    EXPECT_EQ(why.has_value(), r.refused) << why.value_or("");
    // The whole list is compared, so asking twice about one page would fail too.
    if (r.askedPort < 0) EXPECT_TRUE(asked.empty());
    else EXPECT_EQ(asked, std::vector<uint16_t>{static_cast<uint16_t>(r.askedPort)});
  }
}

}  // namespace
}  // namespace web
