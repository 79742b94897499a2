// The owner of a loopback connection's client socket, POSIX side: on Linux one
// exact lookup in the kernel's socket diagnostics (NETLINK_SOCK_DIAG).
#include "platform/peer_user.h"

#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#ifdef __linux__
#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/sock_diag.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#endif

namespace web::peer {
namespace {

using Kind = PeerUser::Kind;

PeerUser unknown(std::string why) { return {Kind::Unknown, std::move(why)}; }

#ifdef __linux__
class NetlinkSocket {
 public:
  NetlinkSocket() : fd_(::socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_SOCK_DIAG)) {}
  ~NetlinkSocket() {
    if (fd_ >= 0) ::close(fd_);
  }
  NetlinkSocket(const NetlinkSocket&) = delete;
  NetlinkSocket& operator=(const NetlinkSocket&) = delete;
  int fd() const { return fd_; }

 private:
  int fd_;
};

void putAddress(const Endpoint& ep, __be32 out[4]) { std::memcpy(out, ep.address.data(), ep.v6 ? 16 : 4); }

bool sameId(const inet_diag_sockid& a, const inet_diag_sockid& b, bool v6) {
  const size_t n = v6 ? 16 : 4;
  return a.idiag_sport == b.idiag_sport && a.idiag_dport == b.idiag_dport &&
         std::memcmp(a.idiag_src, b.idiag_src, n) == 0 && std::memcmp(a.idiag_dst, b.idiag_dst, n) == 0;
}

std::string systemError(const char* what, int err) { return std::string(what) + ": " + std::strerror(err); }

// Sends one socket-diagnostics request for TCP sockets; 0, or the errno.
// The kernel answers within the send; the receive limit only guards against
// one that never does.
int sendDiagRequest(const NetlinkSocket& nl, inet_diag_req_v2 req, bool dump) {
  timeval limit{1, 0};
  (void)::setsockopt(nl.fd(), SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  struct {
    nlmsghdr head;
    inet_diag_req_v2 req;
  } msg{};
  msg.head.nlmsg_len = sizeof msg;
  msg.head.nlmsg_type = SOCK_DIAG_BY_FAMILY;
  msg.head.nlmsg_flags = NLM_F_REQUEST | (dump ? NLM_F_DUMP : 0);
  msg.head.nlmsg_seq = 1;
  msg.req = req;
  msg.req.sdiag_protocol = IPPROTO_TCP;
  sockaddr_nl kernel{};
  kernel.nl_family = AF_NETLINK;
  if (::sendto(nl.fd(), &msg, sizeof msg, 0, reinterpret_cast<const sockaddr*>(&kernel), sizeof kernel) < 0) {
    return errno;
  }
  return 0;
}

// Below this port only the administrator may listen (net.ipv4.ip_unprivileged_port_start).
uint16_t firstUnprivilegedPort() {
  int n = 1024;
  if (std::FILE* f = std::fopen("/proc/sys/net/ipv4/ip_unprivileged_port_start", "re")) {
    if (std::fscanf(f, "%d", &n) != 1) n = 1024;
    std::fclose(f);
  }
  return static_cast<uint16_t>(n < 0 ? 0 : n > 65535 ? 65535 : n);
}

bool isLoopbackOrAny(const inet_diag_msg& m) {
  if (m.idiag_family == AF_INET) {
    const uint32_t a = ntohl(m.id.idiag_src[0]);
    return a == 0 || (a >> 24) == 127;
  }
  static const uint32_t any[4] = {0, 0, 0, 0};
  static const uint32_t one[4] = {0, 0, 0, htonl(1)};
  const bool mapped = m.id.idiag_src[0] == 0 && m.id.idiag_src[1] == 0 && m.id.idiag_src[2] == htonl(0xffff);
  return std::memcmp(m.id.idiag_src, any, 16) == 0 || std::memcmp(m.id.idiag_src, one, 16) == 0 ||
         (mapped && (ntohl(m.id.idiag_src[3]) >> 24) == 127);
}

// The owners of the sockets listening on `port` of one address family: 1 when
// all of them are ours, 0 when one is another user's, -1 when there is none or
// the system cannot be asked. (Two users may listen on one port at different
// loopback addresses; a page from either names only the port and the name.)
int listenersOurs(int family, uint16_t port) {
  NetlinkSocket nl;
  if (nl.fd() < 0) return -1;
  inet_diag_req_v2 req{};
  req.sdiag_family = static_cast<__u8>(family);
  req.idiag_states = 1u << 10;  // TCP_LISTEN
  if (sendDiagRequest(nl, req, true) != 0) return -1;
  bool ours = false;
  alignas(nlmsghdr) char buf[16384];
  for (;;) {
    ssize_t n = ::recv(nl.fd(), buf, sizeof buf, 0);
    if (n <= 0) return -1;  // an answer cut short may have hidden another user's
    size_t left = static_cast<size_t>(n);
    for (auto* h = reinterpret_cast<nlmsghdr*>(buf); NLMSG_OK(h, left); h = NLMSG_NEXT(h, left)) {
      if (h->nlmsg_type == NLMSG_DONE) return ours ? 1 : -1;
      if (h->nlmsg_type == NLMSG_ERROR) return -1;
      if (h->nlmsg_type != SOCK_DIAG_BY_FAMILY || h->nlmsg_len < NLMSG_LENGTH(sizeof(inet_diag_msg))) continue;
      const auto* m = static_cast<const inet_diag_msg*>(NLMSG_DATA(h));
      if (ntohs(m->id.idiag_sport) != port || !isLoopbackOrAny(*m)) continue;
      if (m->idiag_uid != ::geteuid()) return 0;
      ours = true;
    }
  }
}
#endif

}  // namespace

bool ListenerIsOurs(uint16_t port) {
#ifdef __linux__
  if (port != 0 && port < firstUnprivilegedPort()) return true;
  const int v4 = listenersOurs(AF_INET, port);
  if (v4 == 0) return false;
  const int v6 = listenersOurs(AF_INET6, port);
  return v6 != 0 && (v4 == 1 || v6 == 1);
#else
  (void)port;
  return false;
#endif
}

std::string OurUser() { return "uid " + std::to_string(::geteuid()); }

std::string PlatformLimitation() {
#ifdef __linux__
  return {};
#else
  return "this system has no socket diagnostics kerno knows how to ask";
#endif
}

PeerUser FindPeerUser(sockets::Native, const Endpoint& local, const Endpoint& remote) {
#ifdef __linux__
  if (local.v6 != remote.v6) return unknown("the connection's ends are of different address families");
  NetlinkSocket nl;
  if (nl.fd() < 0) return unknown(systemError("socket diagnostics", errno));
  inet_diag_req_v2 req{};  // one exact socket, not a dump
  req.sdiag_family = local.v6 ? AF_INET6 : AF_INET;
  req.idiag_states = ~0u;
  // The client's socket: its own end is the connection's remote end, and its
  // other end is ours.
  req.id.idiag_sport = htons(remote.port);
  req.id.idiag_dport = htons(local.port);
  putAddress(remote, req.id.idiag_src);
  putAddress(local, req.id.idiag_dst);
  req.id.idiag_cookie[0] = INET_DIAG_NOCOOKIE;
  req.id.idiag_cookie[1] = INET_DIAG_NOCOOKIE;
  if (int err = sendDiagRequest(nl, req, false)) return unknown(systemError("socket diagnostics", err));
  alignas(nlmsghdr) char buf[8192];
  ssize_t n = ::recv(nl.fd(), buf, sizeof buf, 0);
  if (n < 0) return unknown(systemError("socket diagnostics", errno));
  size_t left = static_cast<size_t>(n);
  for (auto* h = reinterpret_cast<nlmsghdr*>(buf); NLMSG_OK(h, left); h = NLMSG_NEXT(h, left)) {
    if (h->nlmsg_type == NLMSG_ERROR) {
      if (h->nlmsg_len < NLMSG_LENGTH(sizeof(nlmsgerr))) break;
      int err = -static_cast<const nlmsgerr*>(NLMSG_DATA(h))->error;
      if (err == ENOENT) return unknown("no such socket on this machine (closed, or in another network namespace)");
      return unknown(systemError("socket diagnostics", err));
    }
    if (h->nlmsg_type != SOCK_DIAG_BY_FAMILY || h->nlmsg_len < NLMSG_LENGTH(sizeof(inet_diag_msg))) continue;
    const auto* m = static_cast<const inet_diag_msg*>(NLMSG_DATA(h));
    // The lookup falls back on a listening socket of that port once the
    // client's socket is gone; only the very connection counts.
    if (!sameId(m->id, req.id, local.v6)) return unknown("the client's socket is gone");
    // A socket no process holds any more (closed, its data still in flight,
    // or in TIME_WAIT) reports uid 0 whoever made it.
    if (m->idiag_inode == 0) return unknown("the client's socket is no longer held by any process");
    if (m->idiag_uid == ::geteuid()) return {Kind::Ours, OurUser()};
    return {Kind::Other, "uid " + std::to_string(m->idiag_uid)};
  }
  return unknown("socket diagnostics gave no answer");
#else
  (void)local;
  (void)remote;
  return unknown(PlatformLimitation());
#endif
}

}  // namespace web::peer
