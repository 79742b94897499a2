// WebSocket opening handshake checks.
#include "web/ws_handshake.h"

#include <string_view>
#include <vector>

#include "util/strings.h"
#include "web/access.h"

namespace web {
namespace {

// Every value of a header that may be repeated, in order.
std::vector<std::string> headerValues(const Context& c, std::string_view name) {
  std::vector<std::string> out;
  for (const auto& [k, v] : c.requestHeaders) {
    if (util::EqualFold(k, name)) out.push_back(v);
  }
  return out;
}

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// The non-empty comma-separated tokens of every value of a header.
std::vector<std::string> tokens(const Context& c, std::string_view name) {
  std::vector<std::string> out;
  for (const auto& value : headerValues(c, name)) {
    std::string_view rest = value;
    while (true) {
      size_t comma = rest.find(',');
      std::string_view tok = trim(rest.substr(0, comma));
      if (!tok.empty()) out.emplace_back(tok);
      if (comma == std::string_view::npos) break;
      rest.remove_prefix(comma + 1);
    }
  }
  return out;
}

bool hasToken(const Context& c, std::string_view name, std::string_view want) {
  for (const auto& t : tokens(c, name)) {
    if (util::EqualFold(t, want)) return true;
  }
  return false;
}

HandshakeCheck refuse(int status) {
  HandshakeCheck h;
  h.status = status;
  return h;
}

// The largest key the WebSocket stream takes: a base64-encoded 16-byte nonce.
constexpr size_t kMaxKeyLength = 24;

}  // namespace

HandshakeCheck CheckHandshake(const Context& c, unsigned httpVersion, const AccessPolicy& access) {
  if (httpVersion != 11) return refuse(400);
  if (!c.Header("Host")) return refuse(400);
  if (!hasToken(c, "Upgrade", "websocket")) return refuse(400);
  if (!hasToken(c, "Connection", "upgrade")) return refuse(400);
  if (c.Header("Sec-WebSocket-Version").value_or("") != "13") {
    HandshakeCheck h = refuse(400);
    h.headers.emplace_back("Sec-WebSocket-Version", "13");
    return h;
  }
  std::string key = c.Header("Sec-WebSocket-Key").value_or("");
  if (trim(key).empty()) return refuse(400);
  if (key.size() > kMaxKeyLength) return refuse(400);

  // Any web page could otherwise open the channel from the user's browser.
  std::string origin = c.Header("Origin").value_or("");
  if (origin.empty()) return refuse(403);
  if (!IsLocalOrigin(origin, access.extraOrigins)) return refuse(403);

  std::vector<std::string> protocols = tokens(c, "Sec-WebSocket-Protocol");
  if (protocols.size() > 1) return refuse(400);
  HandshakeCheck ok;
  if (!protocols.empty()) ok.subprotocol = protocols.front();
  return ok;
}

}  // namespace web
