// The owner of a loopback connection's client socket, Windows side: the TCP
// table's row of the client's end names its process, whose token names its user.
#include <winsock2.h>
#include <ws2tcpip.h>
#include <windows.h>
#include <iphlpapi.h>
#include <sddl.h>

#include <cstring>
#include <optional>
#include <vector>

#include "platform/peer_user.h"

namespace web::peer {
namespace {

using Kind = PeerUser::Kind;

PeerUser unknown(std::string why) { return {Kind::Unknown, std::move(why)}; }

class Handle {
 public:
  explicit Handle(HANDLE h = nullptr) : h_(h) {}
  ~Handle() {
    if (h_) CloseHandle(h_);
  }
  Handle(const Handle&) = delete;
  Handle& operator=(const Handle&) = delete;
  HANDLE get() const { return h_; }
  HANDLE* put() { return &h_; }

 private:
  HANDLE h_;
};

// Ports sit in network order in the low 16 bits; the rest may be anything.
uint16_t portOf(DWORD field) { return ntohs(static_cast<u_short>(field & 0xffff)); }

// One of the system's TCP tables of connections with their owning processes.
std::optional<std::vector<char>> tcpTable(ULONG family) {
  std::vector<char> buf(16 * 1024);
  // Connections come and go between the calls: ask again with the size it needs.
  for (int tries = 0; tries < 8; ++tries) {
    DWORD size = static_cast<DWORD>(buf.size());
    DWORD rc = GetExtendedTcpTable(buf.data(), &size, FALSE, family, TCP_TABLE_OWNER_PID_CONNECTIONS, 0);
    if (rc == NO_ERROR) return buf;
    if (rc != ERROR_INSUFFICIENT_BUFFER) return std::nullopt;
    buf.resize(size + 4096);
  }
  return std::nullopt;
}

// The process owning the client's socket (its end is `remote`, its peer `local`):
// nullopt when the table cannot be read or has no such row, 0 when it names none.
std::optional<DWORD> owningPid(const Endpoint& local, const Endpoint& remote) {
  if (!local.v6) {
    auto buf = tcpTable(AF_INET);
    if (!buf) return std::nullopt;
    const auto* table = reinterpret_cast<const MIB_TCPTABLE_OWNER_PID*>(buf->data());
    DWORD localAddr, remoteAddr;
    std::memcpy(&remoteAddr, remote.address.data(), 4);
    std::memcpy(&localAddr, local.address.data(), 4);
    for (DWORD i = 0; i < table->dwNumEntries; ++i) {
      const MIB_TCPROW_OWNER_PID& row = table->table[i];
      if (row.dwLocalAddr == remoteAddr && portOf(row.dwLocalPort) == remote.port && row.dwRemoteAddr == localAddr &&
          portOf(row.dwRemotePort) == local.port) {
        return row.dwOwningPid;
      }
    }
    return std::nullopt;
  }
  auto buf = tcpTable(AF_INET6);
  if (!buf) return std::nullopt;
  const auto* table = reinterpret_cast<const MIB_TCP6TABLE_OWNER_PID*>(buf->data());
  for (DWORD i = 0; i < table->dwNumEntries; ++i) {
    const MIB_TCP6ROW_OWNER_PID& row = table->table[i];
    if (std::memcmp(row.ucLocalAddr, remote.address.data(), 16) == 0 && portOf(row.dwLocalPort) == remote.port &&
        std::memcmp(row.ucRemoteAddr, local.address.data(), 16) == 0 && portOf(row.dwRemotePort) == local.port) {
      return row.dwOwningPid;
    }
  }
  return std::nullopt;
}

// The user of a process's token, as the bytes of a TOKEN_USER; empty on failure.
std::vector<char> tokenUser(HANDLE process) {
  Handle token;
  if (!OpenProcessToken(process, TOKEN_QUERY, token.put())) return {};
  DWORD size = 0;
  (void)GetTokenInformation(token.get(), TokenUser, nullptr, 0, &size);  // asks for the size
  if (size == 0) return {};
  std::vector<char> buf(size);
  if (!GetTokenInformation(token.get(), TokenUser, buf.data(), size, &size)) return {};
  return buf;
}

PSID sidOf(const std::vector<char>& user) { return reinterpret_cast<const TOKEN_USER*>(user.data())->User.Sid; }

std::string sidText(PSID sid) {
  char* text = nullptr;
  if (!ConvertSidToStringSidA(sid, &text)) return "an unnamed user";
  std::string out = text;
  LocalFree(text);
  return out;
}

const std::vector<char>& ourTokenUser() {
  static const std::vector<char> user = tokenUser(GetCurrentProcess());
  return user;
}

}  // namespace

std::string OurUser() {
  const auto& user = ourTokenUser();
  return user.empty() ? "this process's user" : "user " + sidText(sidOf(user));
}

bool ListenerIsOurs(uint16_t port) {
  // Every process listening on that port must be of our user, and one must be.
  const auto& ours = ourTokenUser();
  if (ours.empty()) return false;
  bool any = false;
  auto check = [&](DWORD pid) {
    if (pid == GetCurrentProcessId()) return true;
    Handle proc(OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, pid));
    if (!proc.get()) return false;
    std::vector<char> theirs = tokenUser(proc.get());
    return !theirs.empty() && EqualSid(sidOf(ours), sidOf(theirs));
  };
  for (ULONG family : {static_cast<ULONG>(AF_INET), static_cast<ULONG>(AF_INET6)}) {
    std::vector<char> buf(16 * 1024);
    DWORD rc = 0;
    for (int attempt = 0; attempt < 4; ++attempt) {
      DWORD size = static_cast<DWORD>(buf.size());
      rc = GetExtendedTcpTable(buf.data(), &size, FALSE, family, TCP_TABLE_OWNER_PID_LISTENER, 0);
      if (rc != ERROR_INSUFFICIENT_BUFFER) break;
      buf.resize(size + 4096);
    }
    if (rc != NO_ERROR) return false;
    if (family == AF_INET) {
      const auto* table = reinterpret_cast<const MIB_TCPTABLE_OWNER_PID*>(buf.data());
      for (DWORD i = 0; i < table->dwNumEntries; ++i) {
        if (portOf(table->table[i].dwLocalPort) != port) continue;
        if (!check(table->table[i].dwOwningPid)) return false;
        any = true;
      }
    } else {
      const auto* table = reinterpret_cast<const MIB_TCP6TABLE_OWNER_PID*>(buf.data());
      for (DWORD i = 0; i < table->dwNumEntries; ++i) {
        if (portOf(table->table[i].dwLocalPort) != port) continue;
        if (!check(table->table[i].dwOwningPid)) return false;
        any = true;
      }
    }
  }
  return any;
}

std::string PlatformLimitation() {
  // Wine knows the owning process only of connections made by programs under
  // wine; a Linux program's connection has none, so no owner could ever be
  // named for the browsers and programs that call kerno there.
  HMODULE ntdll = GetModuleHandleW(L"ntdll.dll");
  if (ntdll && GetProcAddress(ntdll, "wine_get_version")) {
    return "wine does not report which process owns a connection made by a Linux program";
  }
  return {};
}

PeerUser FindPeerUser(sockets::Native, const Endpoint& local, const Endpoint& remote) {
  if (local.v6 != remote.v6) return unknown("the connection's ends are of different address families");
  std::optional<DWORD> pid = owningPid(local, remote);
  if (!pid) return unknown("no such connection in the system's TCP table");
  if (*pid == 0) return unknown("the system's TCP table names no process for the connection");
  const std::string process = "process " + std::to_string(*pid);
  if (*pid == GetCurrentProcessId()) return {Kind::Ours, OurUser()};
  Handle proc(OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, *pid));
  if (!proc.get()) return unknown(process + " cannot be inspected (error " + std::to_string(GetLastError()) + ")");
  // The open handle keeps the id from going to a new process: if the row still
  // names it, the process holding the connection is this one.
  if (owningPid(local, remote) != pid) return unknown(process + " let go of the connection");
  const auto& ours = ourTokenUser();
  std::vector<char> theirs = tokenUser(proc.get());
  if (ours.empty() || theirs.empty()) return unknown("the user of " + process + " cannot be read");
  if (EqualSid(sidOf(ours), sidOf(theirs))) return {Kind::Ours, OurUser()};
  return {Kind::Other, "user " + sidText(sidOf(theirs)) + " (" + process + ")"};
}

}  // namespace web::peer
