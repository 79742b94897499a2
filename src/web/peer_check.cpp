// The start-up self-test of the owner lookup and the Asio side of it.
#include "web/peer_check.h"

#include <boost/asio/io_context.hpp>

namespace web::peer {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

Endpoint ToEndpoint(const tcp::endpoint& ep) {
  Endpoint out;
  out.port = ep.port();
  asio::ip::address addr = ep.address();
  if (addr.is_v6() && addr.to_v6().is_v4_mapped()) addr = asio::ip::make_address_v4(asio::ip::v4_mapped, addr.to_v6());
  if (addr.is_v4()) {
    auto bytes = addr.to_v4().to_bytes();
    std::copy(bytes.begin(), bytes.end(), out.address.begin());
  } else {
    out.v6 = true;
    auto bytes = addr.to_v6().to_bytes();
    std::copy(bytes.begin(), bytes.end(), out.address.begin());
  }
  return out;
}

PeerUser FindPeerUser(tcp::socket& sock) {
  boost::system::error_code ec;
  tcp::endpoint local = sock.local_endpoint(ec);
  if (!ec) {
    tcp::endpoint remote = sock.remote_endpoint(ec);
    if (!ec) return FindPeerUser(sock.native_handle(), ToEndpoint(local), ToEndpoint(remote));
  }
  // Reached when either end could not be read; ec holds the error of the call that failed.
  return {PeerUser::Kind::Unknown, "the connection's ends are unknown: " + ec.message()};
}

util::Error CanNameOwners(const std::string& loopbackAddress, bool* connected) {
  if (connected) *connected = false;
  if (std::string why = PlatformLimitation(); !why.empty()) return util::Error::New(why);
  boost::system::error_code ec;
  asio::io_context ioc;
  auto addr = asio::ip::make_address(loopbackAddress, ec);
  tcp::acceptor acceptor(ioc);
  // Port 0 lets the system pick a free port, so the client must connect to
  // acceptor.local_endpoint(), not to ep.
  tcp::endpoint ep(addr, 0);
  // Each step runs only while ec is clear, so the first failure reaches the check below with its
  // own message.
  if (!ec) acceptor.open(ep.protocol(), ec);
  if (!ec) acceptor.bind(ep, ec);
  if (!ec) acceptor.listen(asio::socket_base::max_listen_connections, ec);
  tcp::socket client(ioc);
  // The system completes the connection from the listen queue, so this blocking connect returns
  // before accept is called and one thread can play both sides.
  if (!ec) client.connect(acceptor.local_endpoint(), ec);
  tcp::endpoint mine;
  if (!ec) mine = client.local_endpoint(ec);
  if (ec) return util::Error::New("the self-test connection failed: " + ec.message());
  // Another program may connect to this listener first; it is not the one to
  // ask about, and it must not decide the outcome.
  for (int tries = 0; tries < 64; ++tries) {
    tcp::socket server(ioc);
    acceptor.accept(server, ec);
    if (ec) return util::Error::New("the self-test connection failed: " + ec.message());
    tcp::endpoint theirs = server.remote_endpoint(ec);
    if (ec || theirs != mine) continue;
    // Set before the lookup, so the caller can tell a failed lookup from a connection that was
    // never made; Serve retries only the latter.
    if (connected) *connected = true;
    PeerUser user = FindPeerUser(server);
    if (user.kind == PeerUser::Kind::Ours) return {};
    if (user.kind == PeerUser::Kind::Other) {
      return util::Error::New("a connection of its own was reported as " + user.who + "'s");
    }
    // For an unknown owner, who carries the reason rather than a user's name.
    return util::Error::New(user.who);
  }
  return util::Error::New("the self-test connection was not accepted");
}

}  // namespace web::peer
