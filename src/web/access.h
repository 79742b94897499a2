// Who may call the service: the local-origin allow-list (cross-site requests
// and WebSocket handshakes) and the Host check against DNS rebinding.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace web {

struct AccessPolicy {
  // Origins added with the "allowOrigin" flag, compared without regard to case.
  std::vector<std::string> extraOrigins;
  // True while the service listens on loopback only; then the Host header must
  // name a loopback address or "localhost".
  bool checkHost = true;
  // Set while the owners of loopback sockets can be found: a page of a loopback
  // http(s) origin is let in only when this says every server on its port is
  // run by the service's own user (kerno's own port included: another user
  // may listen on it at another loopback address). Another user's server
  // could otherwise serve a page that the user's own browser then runs
  // against kerno.
  std::function<bool(uint16_t)> loopbackPortIsOurs;
};

// http/https on localhost, 127.0.0.0/8 or [::1] (any port), the file:// scheme,
// or one of `extra`.
bool IsLocalOrigin(std::string_view origin, const std::vector<std::string>& extra);
// A listening address on loopback: "localhost", a 127.0.0.0/8 address or "::1" (no port).
bool IsLoopbackAddress(std::string_view address);
// "localhost", a 127.0.0.0/8 address or [::1], each with or without a port.
bool IsLoopbackHost(std::string_view host);

// Why a request must be refused with 403, or nullopt when it may pass: an
// Origin header that is present and not local, or (when checking) a Host
// header that names no loopback address.
std::optional<std::string> RefusalReason(const std::optional<std::string>& origin,
                                         const std::optional<std::string>& host, const AccessPolicy& policy);

}  // namespace web
