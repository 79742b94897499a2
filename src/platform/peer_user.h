// Who is at the other end of a loopback TCP connection: the user owning the
// client's socket, as the system reports it (the kernel's socket diagnostics
// on Linux; the TCP table's owning process and its token on Windows).
#pragma once

#include <array>
#include <cstdint>
#include <string>

#include "platform/sockets.h"

namespace web::peer {

// One end of a TCP connection. An IPv4 address fills the first 4 bytes of
// `address`, in network order; `port` is in host order.
struct Endpoint {
  bool v6 = false;
  std::array<uint8_t, 16> address{};
  uint16_t port = 0;
};

struct PeerUser {
  enum class Kind { Ours, Other, Unknown };
  Kind kind = Kind::Unknown;
  // The user as the log names it ("uid 65534", "user S-1-5-21-…" with its
  // process) for Ours and Other; for Unknown, why the owner is not known.
  std::string who;
  // Only the service's own user may call it; an owner that cannot be found is refused.
  bool allowed() const { return kind == Kind::Ours; }
};

// The owner of the client's socket of the connection accepted as `s`, whose
// ends are `local` (the service's) and `remote` (the client's). One exact
// lookup, no waiting on the client. Unknown when the system has no socket of
// those ends (closed, in TIME_WAIT, or not on this machine), when no process
// holds it any more, or when the system cannot be asked.
PeerUser FindPeerUser(sockets::Native s, const Endpoint& local, const Endpoint& remote);

// Whether a server listening on loopback `port` is the service's own user's:
// some socket listening on that port (on a loopback or any address) belongs
// to that user. A port only the system's administrator may open counts as
// ours (who can open it can do anything kerno can); no listener does not.
bool ListenerIsOurs(uint16_t port);

// The service's own user as FindPeerUser names users.
std::string OurUser();

// Why this platform cannot name the owners of the connections kerno gets at
// all (wine sees only its own processes), or the empty text.
std::string PlatformLimitation();

}  // namespace web::peer
