// tcp_relay.h: TcpRelay, a relay on loopback in front of the RabbitMQ server for tests: it
// listens on a free port and forwards every connection to 127.0.0.1:5672, optionally ending
// TLS itself (a broker reached over amqps with a test certificate authority). stop() closes the
// listener and every relayed connection, so the broker looks gone to its clients. freeze() keeps
// every connection open but forwards nothing more either way: a broker that no longer answers.
//
//   TcpRelay relay;                                   // plain
//   TcpRelay tls_relay(server_identity);              // TLS in front
//   "amqp://guest:guest@127.0.0.1:" + std::to_string(relay.port()) + "/vhost"
//   relay.stop();                                     // the broker is unreachable from now on
//   relay.freeze();                                   // or: connected, and silent from now on
#pragma once

#include <chrono>
#include <memory>
#include <optional>

#include "tools/feed/feed_server.h"

namespace tallyglass::testing {

class TcpRelay {
 public:
  explicit TcpRelay(std::optional<feed::TlsIdentity> tls = std::nullopt);
  ~TcpRelay();
  TcpRelay(const TcpRelay&) = delete;
  TcpRelay& operator=(const TcpRelay&) = delete;

  unsigned short port() const;
  void stop();
  void freeze();
  // wait_dropped waits up to `timeout` until a byte has been read, either way, and dropped
  // since freeze(): a peer that is waiting for its answer.
  bool wait_dropped(std::chrono::milliseconds timeout) const;

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

}  // namespace tallyglass::testing
