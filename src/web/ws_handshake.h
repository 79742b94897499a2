// The checks of a WebSocket opening handshake made before the connection is
// handed to the WebSocket stream, so that refusals get this service's answers.
// Free of Beast.
#pragma once

#include <string>

#include "web/context.h"

namespace web {

struct AccessPolicy;

struct HandshakeCheck {
  // 0 when the handshake may be accepted; else the status of the refusal
  // (400 or 403), answered with an empty body.
  int status = 0;
  // Headers of the refusal ("Sec-WebSocket-Version: 13" for a wrong or missing version).
  Headers headers;
  // The one subprotocol offered, to be echoed in the answer; empty when none.
  std::string subprotocol;
};

// Checks a GET request for "/ws" (`httpVersion` 11 for HTTP/1.1), in this order:
//  400: HTTP/1.1 with a Host header, "Upgrade" naming websocket and
//       "Connection" naming upgrade (tokens in any case), "Sec-WebSocket-Version"
//       exactly "13" (else also the version header), a non-empty
//       "Sec-WebSocket-Key" of at most 24 bytes (a base64 16-byte nonce);
//  403: an "Origin" header naming a local origin (IsLocalOrigin with
//       access.extraOrigins) — a missing or empty one is refused too;
//  400: at most one subprotocol offered in "Sec-WebSocket-Protocol".
[[nodiscard]] HandshakeCheck CheckHandshake(const Context& c, unsigned httpVersion, const AccessPolicy& access);

}  // namespace web
