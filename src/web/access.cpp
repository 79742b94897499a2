// Who may call the service.
#include "web/access.h"

#include "util/strings.h"

namespace web {

namespace {

bool isLoopbackIPv4(std::string_view s) {
  int parts = 0;
  size_t i = 0;
  int first = -1;
  // The bound includes the end so that an empty text or one after a final dot still gets a pass,
  // where the missing digits refuse it: "127.0.0." fails this way.
  while (i <= s.size()) {
    size_t j = i;
    int v = 0;
    while (j < s.size() && s[j] >= '0' && s[j] <= '9' && j - i < 3) v = v * 10 + (s[j++] - '0');
    // `v` comes from at most three digits. A fourth digit is left in place and fails the dot test
    // below.
    if (j == i || v > 255) return false;
    if (parts == 0) first = v;
    ++parts;
    if (j == s.size()) break;
    if (s[j] != '.') return false;
    i = j + 1;
  }
  // Short forms are refused: "127.1" has only two parts.
  return parts == 4 && first == 127;
}

// Splits "host[:port]" / "[v6][:port]" and tells whether the host is loopback.
bool hostIsLoopback(std::string_view hostport) {
  std::string_view host = hostport;
  if (!host.empty() && host[0] == '[') {
    size_t close = host.find(']');
    if (close == std::string_view::npos) return false;
    std::string_view rest = host.substr(close + 1);
    host = host.substr(1, close - 1);
    // After the bracket there may be nothing, or a colon with something behind it.
    if (!rest.empty() && (rest[0] != ':' || rest.size() == 1)) return false;
    // Just these two spellings of the IPv6 loopback address are known, and any other one is
    // refused.
    return host == "::1" || util::EqualFold(host, "0:0:0:0:0:0:0:1");
  }
  // Without brackets the last colon is taken to start a port. A bare "::1" therefore splits into
  // host ":" and port "1" and fails here, although IsLoopbackAddress accepts it.
  size_t colon = host.rfind(':');
  if (colon != std::string_view::npos) {
    std::string_view port = host.substr(colon + 1);
    if (port.empty()) return false;
    for (char c : port) {
      if (c < '0' || c > '9') return false;
    }
    host = host.substr(0, colon);
  }
  return util::EqualFold(host, "localhost") || isLoopbackIPv4(host);
}

}  // namespace

bool IsLocalOrigin(std::string_view origin, const std::vector<std::string>& extra) {
  for (const auto& e : extra) {
    // The configured origins come first and are compared whole, so they may have any scheme or
    // host. Empty entries are skipped, since one would match an empty Origin.
    if (!e.empty() && util::EqualFold(origin, e)) return true;
  }
  // The lower-case copy serves only the scheme tests. The rest is cut from the original at the
  // same offset, which works because ToLower keeps the length.
  std::string lower = util::ToLower(origin);
  if (lower.rfind("file://", 0) == 0) return true;
  std::string_view rest;
  if (lower.rfind("http://", 0) == 0) {
    rest = std::string_view(origin).substr(7);
  } else if (lower.rfind("https://", 0) == 0) {
    rest = std::string_view(origin).substr(8);
  } else {
    return false;
  }
  if (!rest.empty() && rest.back() == '/') rest.remove_suffix(1);
  // One final slash is tolerated above, but an origin carries no path and no user name, so text
  // with either is refused before the host is looked at.
  if (rest.find('/') != std::string_view::npos || rest.find('@') != std::string_view::npos) return false;
  return hostIsLoopback(rest);
}

bool IsLoopbackHost(std::string_view host) { return hostIsLoopback(host); }

bool IsLoopbackAddress(std::string_view address) {
  return address == "::1" || util::EqualFold(address, "localhost") || isLoopbackIPv4(address);
}

namespace {

// The port of an http(s) origin ("http://h:p", or the scheme's own), nullopt
// for other schemes or a port that is not a number.
std::optional<uint16_t> originPort(std::string_view origin) {
  const std::string lower = util::ToLower(origin);
  uint16_t port = 0;
  if (lower.rfind("http://", 0) == 0) port = 80;
  else if (lower.rfind("https://", 0) == 0) port = 443;
  else return std::nullopt;
  std::string_view rest = std::string_view(origin).substr(port == 80 ? 7 : 8);
  if (!rest.empty() && rest.back() == '/') rest.remove_suffix(1);
  const size_t close = rest.rfind(']');
  const size_t colon = rest.rfind(':');
  if (colon == std::string_view::npos || (close != std::string_view::npos && colon < close)) return port;
  uint32_t n = 0;
  const std::string_view digits = rest.substr(colon + 1);
  // Five digits at most keep `n` at or below 99999, far from overflow. "080" is refused for its
  // leading zero; a lone "0" passes here and is turned away by RefusalReason.
  if (digits.empty() || digits.size() > 5 || (digits.size() > 1 && digits[0] == '0')) return std::nullopt;
  for (char c : digits) {
    if (c < '0' || c > '9') return std::nullopt;
    n = n * 10 + static_cast<uint32_t>(c - '0');
  }
  if (n > 65535) return std::nullopt;
  return static_cast<uint16_t>(n);
}

// Repeats the match made in IsLocalOrigin, because that function's plain yes does not say whether
// a configured origin or a loopback one was found.
bool isExtra(std::string_view origin, const std::vector<std::string>& extra) {
  for (const auto& e : extra) {
    if (!e.empty() && util::EqualFold(origin, e)) return true;
  }
  return false;
}

}  // namespace

std::optional<std::string> RefusalReason(const std::optional<std::string>& origin,
                                         const std::optional<std::string>& host, const AccessPolicy& policy) {
  // A request without an Origin header skips both origin checks and is judged by its Host alone.
  if (origin && !IsLocalOrigin(*origin, policy.extraOrigins)) return "origin not allowed: " + *origin;
  if (origin && policy.loopbackPortIsOurs && !isExtra(*origin, policy.extraOrigins) &&
      util::ToLower(*origin).rfind("http", 0) == 0) {
    // Asked of kerno's own port as well: another user may listen on that port
    // at another loopback address. A port no browser would write fails.
    const auto port = originPort(*origin);
    if (!port || *port == 0) return "origin not allowed: " + *origin;
    if (!policy.loopbackPortIsOurs(*port)) {
      return "origin not allowed: " + *origin + " (the server on port " + std::to_string(*port) +
             " is not run by kerno's user, or none is)";
    }
  }
  // An absent Host passes even while checking is on; only one that is present and not loopback is
  // refused.
  if (policy.checkHost && host && !IsLoopbackHost(*host)) return "host not allowed: " + *host;
  return std::nullopt;
}

}  // namespace web
