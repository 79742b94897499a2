// The few socket calls made beside Asio, on the platform's own socket handles
// (a descriptor on POSIX systems, a SOCKET on Windows).
#pragma once

#include <cstddef>
#include <cstdint>

namespace web::sockets {

using Native = uintptr_t;

// Shuts both directions down, so that a blocked read or write on it wakes.
void ShutdownBoth(Native s);
// Sends what fits without ever blocking or raising SIGPIPE; errors are ignored.
void SendNoWait(Native s, const char* data, size_t n);
void Close(Native s);
// Before bind: a restarted service may take its port back at once, and no
// other program may take it while the service listens. False on failure.
bool SetListenAddressOption(Native s);

}  // namespace web::sockets
