// One WebSocket connection of the event channel, served asynchronously on the
// server's I/O threads after its handshake has been checked. Free of Beast:
// the call that starts a session is in web/native.h.
#pragma once

#include <chrono>
#include <cstddef>
#include <string>

#include "web/ws_broadcast.h"

namespace web {

// Messages larger than this end the connection with kFrameTooLargeText.
inline constexpr size_t kReadMessageMax = 32u * 1024 * 1024;
// A client whose unsent messages add up to more than this is disconnected.
inline constexpr size_t kSendQueueLimit = 64u * 1024 * 1024;
inline constexpr const char* kFrameTooLargeText = "websocket: frame payload size exceeds limit";
inline constexpr const char* kSendQueueFullText = "websocket: send queue limit exceeded";
// Open WebSockets at most; a handshake past this is answered 503.
inline constexpr size_t kMaxWebSockets = 4096;

struct SessionOptions {
  std::string remoteAddr;   // "ip:port", for the log lines
  std::string subprotocol;  // echoed in the 101 answer when not empty
  std::string key;          // Sec-WebSocket-Key of the checked request
  size_t sendQueueLimit = kSendQueueLimit;
  ClientSet* clients = nullptr;  // the set to join (required)
  // A quiet peer is pinged after half of this and closed when nothing at all
  // came back by its end.
  std::chrono::seconds idleTimeout{60};
};

// WebSocket sessions that exist now (open, or in their opening or closing handshake).
size_t OpenWebSockets();

}  // namespace web
