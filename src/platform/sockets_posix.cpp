// Socket calls, POSIX side.
#include "platform/sockets.h"

#include <sys/socket.h>
#include <unistd.h>

namespace web::sockets {

void ShutdownBoth(Native s) { ::shutdown(static_cast<int>(s), SHUT_RDWR); }

void SendNoWait(Native s, const char* data, size_t n) {
  (void)::send(static_cast<int>(s), data, n, MSG_DONTWAIT | MSG_NOSIGNAL);
}

void Close(Native s) { ::close(static_cast<int>(s)); }

// SO_REUSEADDR only lets a new listener past the old connections' TIME_WAIT here.
bool SetListenAddressOption(Native s) {
  int on = 1;
  return ::setsockopt(static_cast<int>(s), SOL_SOCKET, SO_REUSEADDR, &on, sizeof on) == 0;
}

}  // namespace web::sockets
