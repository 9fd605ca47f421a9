// quic_server.h: QuicFeedServer, a QUIC alert server (ngtcp2 with GnuTLS) that runs a script per
// connection. The feed tool serves its demo and replay content with it; tests use it as a real
// peer whose every step they choose and whose observations they read.
//
//   tallyglass::feed::QuicFeedServer server(io.get_executor(), {.tls = identity},
//       [](tallyglass::feed::QuicSession& s) -> boost::asio::awaitable<void> {
//         auto auth = co_await s.read_line();                // {"action":"auth",...}
//         co_await s.send_control("{\"status\":\"ok\"}\n");
//         co_await s.send_message(R"({"type":"Ping"})");     // one unidirectional stream
//         co_await s.wait_closed();
//       });
//   if (auto error = server.start()) { ... }   // binds; server.port() is known
//
// Every new client is first sent a Retry (its address is checked before any state is kept).
// A packet of a connection the server does not know (ended, or of an earlier run with the same
// key) is answered with a stateless reset, so that its client learns at once that it is gone.
// The one application protocol is "quorvanta-alerts"; a client offering another is refused in
// the TLS handshake. The server writes no log; it reports through the observer.
#pragma once

#include "tools/feed/feed_server.h"

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tallyglass::feed {

struct QuicServerOptions {
  std::string host = "127.0.0.1";
  std::uint16_t port = 0;  // 0: a free port chosen by the system
  TlsIdentity tls;         // required
  std::string alpn = "quorvanta-alerts";
  // For tests of a server that stops taking the client's lines: the credit the client gets on
  // its control stream, never extended but by the script (QuicSession::grant_control). Unset
  // (the feed's way): 64 KiB, handed back as the client's bytes arrive.
  std::optional<std::uint64_t> frozen_control_window;
};

// QuicPeerEvent is one observation of the server about a client.
struct QuicPeerEvent {
  enum class Kind {
    Connected,  // handshake complete
    Line,       // a line on the control stream, without its line feed
    Closed,     // the client closed the connection; text: code and reason
    Ended,      // the connection is over; text: why
  };
  Kind kind;
  std::string text;
};

// QuicSession is one connection seen from its script. Sends report false once the connection
// can no longer be written to.
class QuicSession {
 public:
  virtual ~QuicSession() = default;
  // read_line returns the next line of the control stream, or nothing once the stream or the
  // connection has ended.
  virtual boost::asio::awaitable<std::optional<std::string>> read_line() = 0;
  // send_control writes bytes on the control stream as they stand; finish ends it.
  virtual boost::asio::awaitable<bool> send_control(std::string_view bytes, bool finish = false) = 0;
  // grant_control gives the client `bytes` more credit on its control stream at once: for a
  // server with a frozen control window that takes the client's lines slowly.
  virtual void grant_control(std::uint64_t bytes) = 0;
  // send_message opens a unidirectional stream, writes the 4-byte big-endian length and the
  // payload, and ends the stream.
  virtual boost::asio::awaitable<bool> send_message(std::string_view payload) = 0;
  // send_stream opens a unidirectional stream and writes the bytes as they stand, ending the
  // stream when `finish`, resetting it when `reset`.
  virtual boost::asio::awaitable<bool> send_stream(std::string_view bytes, bool finish = true,
                                                   bool reset = false) = 0;
  // open_streams opens `count` unidirectional streams without writing anything on them and
  // returns their ids in the order opened: the client learns of each only once write_stream
  // sends something on it (or ends it), so a test chooses the order in which they arrive.
  virtual boost::asio::awaitable<std::vector<std::int64_t>> open_streams(std::size_t count) = 0;
  // write_stream writes bytes on a stream from open_streams and sends them at once, ahead of
  // anything written on another stream later; ends the stream when `finish`, resets it after
  // the bytes when `reset`.
  virtual boost::asio::awaitable<bool> write_stream(std::int64_t stream_id, std::string_view bytes,
                                                    bool finish = true, bool reset = false) = 0;
  // on_sent calls `observer` with a message's number (0 for the first send_message or
  // send_stream of this connection, then 1, 2, ...) right after the datagram carrying its last
  // byte and its end has been handed to the socket; once per message, never for a resent one.
  virtual void on_sent(std::function<void(std::uint64_t message)> observer) = 0;
  // close sends the connection close with an application error code and reason.
  virtual void close(std::uint64_t app_error_code, std::string_view reason) = 0;
  // wait_closed completes when the connection is over.
  virtual boost::asio::awaitable<void> wait_closed() = 0;
  virtual bool is_open() const = 0;
};

using QuicSessionScript = std::function<boost::asio::awaitable<void>(QuicSession&)>;
using QuicPeerObserver = std::function<void(const QuicPeerEvent&)>;

class QuicFeedServer {
 public:
  QuicFeedServer(boost::asio::any_io_executor executor, QuicServerOptions options,
                 QuicSessionScript script, QuicPeerObserver observer = {});
  ~QuicFeedServer();
  QuicFeedServer(const QuicFeedServer&) = delete;
  QuicFeedServer& operator=(const QuicFeedServer&) = delete;

  // start binds the UDP socket and serves on the executor; an error text when the address or
  // the TLS identity cannot be used.
  [[nodiscard]] std::optional<std::string> start();
  std::uint16_t port() const;
  // stop closes the socket and drops every connection; safe from any thread.
  void stop();

  struct State;

 private:
  std::shared_ptr<State> state_;
  std::atomic<bool> stop_requested_{false};
};

}  // namespace tallyglass::feed
