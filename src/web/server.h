// The HTTP server: listeners, connections served asynchronously on the I/O
// threads, the request log line, the recovery stage, access checks, routing
// and file answers.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "util/error.h"
#include "web/access.h"
#include "web/router.h"
#include "web/services.h"

namespace web {

struct ServerOptions {
  // Addresses to listen on. For the loopback default, "::1" is used where available.
  std::vector<std::string> hosts{"127.0.0.1", "::1"};
  int64_t port = 8080;
  // HTTP connections open at once. Past it the longest-idle one (waiting for
  // its next request) is closed to make room; a new connection is answered
  // 503 and closed only when every one is in the middle of a request.
  // Connections that became WebSockets are not counted.
  int maxConnections = 10000;
  // Time to receive one request (header and body) once its first byte arrived.
  std::chrono::seconds readTimeout{60};
  // Time a keep-alive connection may wait for its next request. Front ends
  // poll, so minutes rather than seconds.
  std::chrono::seconds idleTimeout{300};
  // Called once every listener is bound, with the actual port (tests, port 0).
  std::function<void(uint16_t)> onListening;
};

// Binds every host and serves `router` until the process ends, checking each
// request against services.access and handing connections that become
// WebSockets to services.clients (both must live as long as the process).
// Returns only with the error that stopped listening (a port out of range, in
// use, ...).
util::Error Serve(const Router& router, const Services& services, const ServerOptions& options);

// Runs one request through the access checks of `access`, the router and the
// recovery stage, filling ctx's answer (no network I/O; the HTTP engine
// without its socket). The server makes the same checks on the header, before
// any body.
void Dispatch(const Router& router, const AccessPolicy& access, class Context& ctx);

// The verbose mode's start-up lines for the routes of `router`, in the order
// they were added: "[HTTP-debug] GET    /info\n", the method padded to six.
std::string DebugRouteLines(const Router& router);

// Request log line: time, status, latency, client, method, path; then "Error #%02d: %s" lines.
std::string RequestLogLines(const Context& ctx, double latencySeconds);

}  // namespace web
