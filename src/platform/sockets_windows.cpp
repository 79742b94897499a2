// Socket calls, Windows side.
#include <winsock2.h>

#include "platform/sockets.h"

namespace web::sockets {

void ShutdownBoth(Native s) { ::shutdown(static_cast<SOCKET>(s), SD_BOTH); }

// Windows has no per-call "don't wait": the socket is switched to non-blocking
// for the send. There is no SIGPIPE to avoid.
void SendNoWait(Native s, const char* data, size_t n) {
  u_long on = 1;
  if (::ioctlsocket(static_cast<SOCKET>(s), FIONBIO, &on) != 0) return;
  (void)::send(static_cast<SOCKET>(s), data, static_cast<int>(n), 0);
}

void Close(Native s) { ::closesocket(static_cast<SOCKET>(s)); }

// SO_REUSEADDR on Windows would let another program bind the same port and
// take connections meant for us; SO_EXCLUSIVEADDRUSE forbids that, and a
// listener may still bind over connections in TIME_WAIT.
bool SetListenAddressOption(Native s) {
  BOOL on = TRUE;
  return ::setsockopt(static_cast<SOCKET>(s), SOL_SOCKET, SO_EXCLUSIVEADDRUSE, reinterpret_cast<const char*>(&on),
                      sizeof on) == 0;
}

}  // namespace web::sockets
