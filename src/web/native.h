// The Beast side shared by the HTTP server and the event channel: the I/O
// threads every connection runs on, the pool for handlers that may wait, and
// the hand-over of a connection to a WebSocket session. Include only from
// web/*.cpp: it pulls in Asio.
#pragma once

#include <functional>
#include <string>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/thread_pool.hpp>

namespace web {

struct SessionOptions;

// The one io_context every connection runs on, HTTP and WebSocket alike (a
// socket keeps the I/O service it was opened on: Windows cannot move it to
// another completion port), run by a thread per core, at least two. Started
// on first use, never stopped.
boost::asio::io_context& IoContext();

// The pool that runs the handlers that touch the disk or may wait, so that an
// I/O thread never does.
boost::asio::thread_pool& Workers();
// The pool for handlers that may take seconds (Runs::Long).
boost::asio::thread_pool& LongWorkers();

// Takes `socket` over (it must be open on a strand of IoContext(), else it is
// closed and an error logged), answers the already-checked handshake with 101
// and serves the connection: "[ws] +++ ADDR", joining the set, the "." answer,
// "[ws] !!! ERROR" and, on every way out, leaving the set and "[ws] xxx ADDR".
// `pending` holds bytes read past the request (the first WebSocket bytes).
// Returns at once; `onEnd` is called once, when the connection has ended and
// its socket is closed.
void StartWebSocket(boost::asio::ip::tcp::socket socket, std::string pending, const SessionOptions& options,
                    std::function<void()> onEnd);

}  // namespace web
