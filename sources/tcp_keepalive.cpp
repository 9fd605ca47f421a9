/*
 * Asks for immediate sends, then sets up keepalive probing with direct setsockopt calls on the
 * socket's native handle.
 */
#include "sources/tcp_keepalive.h"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

namespace tallyglass {

bool set_tcp_keepalive(boost::asio::ip::tcp::socket& socket) {
  boost::system::error_code ignored;
  socket.set_option(boost::asio::ip::tcp::no_delay(true), ignored);

  int fd = socket.native_handle();
  int on = 1;
  int idle = 30;
  int interval = 10;
  // The chain stops at the first call that fails; options set before it stay set.
  return ::setsockopt(fd, SOL_SOCKET, SO_KEEPALIVE, &on, sizeof on) == 0 &&
         ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPIDLE, &idle, sizeof idle) == 0 &&
         ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPINTVL, &interval, sizeof interval) == 0;
}

}  // namespace tallyglass
