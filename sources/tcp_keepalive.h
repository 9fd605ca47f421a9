// tcp_keepalive.h: the TCP options of a source's connection: TCP_NODELAY, and keepalive with
// 30 s of idle time and 10 s between probes, so that a dead peer shows itself without timers
// of the source's own.
//
//   bool keepalive = tallyglass::set_tcp_keepalive(boost::beast::get_lowest_layer(ws));
#pragma once

#include <boost/asio/ip/tcp.hpp>

namespace tallyglass {

// set_tcp_keepalive turns on TCP_NODELAY (a failure is ignored) and TCP keepalive on a
// connected socket. True when keepalive was applied.
bool set_tcp_keepalive(boost::asio::ip::tcp::socket& socket);

// set_tcp_keepalive on a layered stream (TLS, WebSocket) applies to its TCP socket.
template <class Stream>
  requires requires(Stream& s) { s.lowest_layer(); }
bool set_tcp_keepalive(Stream& stream) {
  return set_tcp_keepalive(stream.lowest_layer());
}

}  // namespace tallyglass
