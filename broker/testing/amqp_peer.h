// amqp_peer.h: AmqpPeer, a small AMQP 0-9-1 server on loopback for the tests of what a real
// broker will not do on request: leave a method unanswered, refuse a declaration in a chosen way,
// drop every connection at once. Written from the protocol's framing and method table; it holds
// no queues and routes no messages. It logs in every client (any user and password), then
// answers each method as the test's script says, and records every method it got.
//
//   AmqpPeer peer([](const AmqpPeer::Method& m) {
//     if (m.name == "channel.open" && m.connection >= 2) return AmqpPeer::Reply::silent();
//     return AmqpPeer::Reply::ok();
//   });
//   ... connect to peer.url() ...
//   ASSERT_TRUE(peer.wait_for("channel.open", 2, 30s));
//   peer.drop_connections();
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace tallyglass::broker::testing {

class AmqpPeer {
 public:
  // Method is one method a client sent, after the login.
  struct Method {
    int connection = 0;  // 1 for the first connection accepted, 2 for the next, ...
    std::uint16_t channel = 0;
    std::uint16_t class_id = 0;
    std::uint16_t method_id = 0;
    std::string name;  // "channel.open", "queue.declare", ... ("10.40" for one not named here)
    // The first name argument: the exchange of exchange.declare, the queue of queue.declare,
    // queue.bind, queue.delete and basic.consume. Empty for other methods.
    std::string target;
    // The consumer tag of basic.consume.
    std::string tag;
    // The bits of exchange.declare and queue.declare: passive 1, durable 2, then exclusive 4 and
    // auto-delete 8 for a queue.
    std::uint8_t bits = 0;
    // The argument table of exchange.declare, queue.declare and basic.consume, as sent.
    std::string arguments;

    bool passive() const { return (bits & 1) != 0; }
    bool durable() const { return (bits & 2) != 0; }
    bool exclusive() const { return (bits & 4) != 0; }
  };

  // Reply is what the peer does with a method.
  struct Reply {
    enum class Kind {
      Ok,               // the method's usual answer (none for methods without one)
      Silent,           // nothing, ever
      CloseChannel,     // channel.close with `code` and `text`
      CloseConnection,  // connection.close with `code` and `text`
      Drop,             // the socket closed at once
    };
    Kind kind = Kind::Ok;
    std::uint16_t code = 0;
    std::string text;
    std::uint32_t consumer_count = 0;  // in queue.declare-ok

    static Reply ok() { return {}; }
    static Reply silent() { return {.kind = Kind::Silent}; }
    static Reply close_channel(std::uint16_t code, std::string text) {
      return {.kind = Kind::CloseChannel, .code = code, .text = std::move(text)};
    }
    static Reply close_connection(std::uint16_t code, std::string text) {
      return {.kind = Kind::CloseConnection, .code = code, .text = std::move(text)};
    }
  };

  using Script = std::function<Reply(const Method&)>;

  // The peer listens on a free loopback port from construction; an empty script answers
  // everything. The script runs on the peer's threads, one connection's methods in order.
  explicit AmqpPeer(Script script = {}, std::uint16_t heartbeat_seconds = 0);
  ~AmqpPeer();
  AmqpPeer(const AmqpPeer&) = delete;
  AmqpPeer& operator=(const AmqpPeer&) = delete;

  unsigned short port() const { return port_; }
  // url is amqp://guest:guest@127.0.0.1:<port>/ with the given URL tail ("?heartbeat=0").
  std::string url(const std::string& tail = "") const;

  // count is how many methods of that name came, over every connection.
  int count(const std::string& name) const;
  // wait_for waits until `count` methods of that name came; false when `timeout` passed first.
  bool wait_for(const std::string& name, int count, std::chrono::milliseconds timeout) const;
  std::vector<Method> methods() const;
  // connections counts the connections accepted so far.
  int connections() const;
  // wait_for_connections waits until `count` connections were accepted.
  bool wait_for_connections(int count, std::chrono::milliseconds timeout) const;
  // drop_connections closes every open connection at once, as a broker that went away.
  void drop_connections();

 private:
  struct Connection;
  void accept_loop();
  void serve(std::shared_ptr<Connection> connection);
  void record(Method method);

  Script script_;
  std::uint16_t heartbeat_seconds_;
  int listen_fd_ = -1;
  int stop_fd_ = -1;  // an eventfd: written once at the end
  unsigned short port_ = 0;
  mutable std::mutex mutex_;
  mutable std::condition_variable changed_;
  std::vector<Method> methods_;
  std::vector<std::shared_ptr<Connection>> open_;
  int accepted_ = 0;
  std::vector<std::thread> threads_;
  std::thread acceptor_;
};

}  // namespace tallyglass::broker::testing
