// Keeping other users of the machine out of a loopback listener: the
// connection's ends in the form the owner lookup takes, and the start-up
// self-test that tells whether this system can name owners at all.
#pragma once

#include <boost/asio/ip/tcp.hpp>
#include <string>

#include "util/error.h"
#include "platform/peer_user.h"

namespace web::peer {

// An Asio endpoint as the owner lookup takes it; an IPv4-mapped IPv6 address
// becomes the IPv4 address it stands for (that is the client socket's family).
Endpoint ToEndpoint(const boost::asio::ip::tcp::endpoint& ep);

// The owner of the client's socket of an accepted connection; Unknown when its
// ends cannot be read (the client already reset it).
PeerUser FindPeerUser(boost::asio::ip::tcp::socket& sock);

// Once, before serving on `loopbackAddress` ("127.0.0.1", "::1"): connects to
// a listener of its own there and asks who owns the client's end. Ok when that
// is the service's own user; otherwise why owners cannot be named here
// (PlatformLimitation, or the lookup's own reason). *connected tells whether
// the self-test connection itself was made: when it was not (no free port at
// that moment, which another user can bring about), nothing was learnt.
util::Error CanNameOwners(const std::string& loopbackAddress, bool* connected = nullptr);

}  // namespace web::peer
