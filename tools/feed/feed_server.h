// feed_server.h: FeedServer, a WebSocket (ws or wss) alert server that runs a script per
// connection. The feed tool uses it with its demo and replay scripts; tests use it as a real
// peer whose every step they choose (send a text, a binary message, a ping frame, a close
// frame, drop the connection, stay silent) and whose observations they read (texts, pongs and
// close frames the client sent).
//
//   tallyglass::feed::FeedServerOptions options{.host = "127.0.0.1", .port = 0};
//   tallyglass::feed::FeedServer server(io.get_executor(), options,
//       [](tallyglass::feed::FeedSession& session) -> boost::asio::awaitable<void> {
//         co_await session.send_text(R"({"type":"Ping"})");
//         co_await session.wait_closed();        // until the client goes away
//       });
//   if (auto error = server.start()) { ... }     // binds and listens; server.port() is known
//   ... io.run() on some thread ...
//   server.stop();
//
// Upgrades are checked before they are accepted: a request for another path is answered with
// 404, and with an API key configured, a request without the matching `api_key` query
// parameter with 401. The server writes no log; it reports what happens through the observer,
// a script that throws included (its connection is dropped, the others go on).
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace tallyglass::feed {

// TlsIdentity is the server's certificate chain and private key, both PEM text.
struct TlsIdentity {
  std::string certificate_chain_pem;
  std::string private_key_pem;
};

struct FeedServerOptions {
  std::string host = "127.0.0.1";         // address to listen on
  std::uint16_t port = 0;                 // 0: a free port chosen by the system
  std::string path = "/api/ws/alerts";    // the only path upgraded
  std::optional<std::string> api_key;     // when set, required as the api_key query parameter
  std::optional<TlsIdentity> tls;         // wss when set
};

// PeerEvent is one observation of the server about a client.
struct PeerEvent {
  enum class Kind {
    Accepted,  // upgrade accepted; text: the request target
    Refused,   // upgrade refused; text: the HTTP status code
    Text,      // text message from the client
    Binary,    // binary message from the client
    Ping,      // ping frame from the client; text: its payload
    Pong,      // pong frame from the client; text: its payload
    Close,     // close frame from the client; text: "none" or the code and reason
    Ended,     // the connection is over; text: why
    Failed,    // the script of a connection threw; text: the exception's message
  };
  Kind kind;
  std::string text;
};

// FeedSession is one accepted WebSocket connection, seen from its script. Sends report false
// when the connection can no longer be written to. A reader runs beside the script for the
// whole connection and answers the client's pings and close frame.
class FeedSession {
 public:
  virtual ~FeedSession() = default;

  virtual boost::asio::awaitable<bool> send_text(std::string_view text) = 0;
  // send_texts sends the messages in order, as one text message each. On a plain (ws)
  // connection they are framed here and handed to the socket in one write, which costs far
  // less than a WebSocket write per message; on wss they are written one by one.
  virtual boost::asio::awaitable<bool> send_texts(std::span<const std::string> messages) = 0;
  virtual boost::asio::awaitable<bool> send_binary(std::string_view bytes) = 0;
  // send_raw writes the bytes as they stand, past the WebSocket stream, in one write: frames
  // of the script's own making (see websocket_frame), several at once, split or malformed.
  // Plain (ws) connections only; false on wss.
  virtual boost::asio::awaitable<bool> send_raw(std::string_view bytes) = 0;
  // send_ping sends a WebSocket ping frame with the payload (at most 125 bytes).
  virtual boost::asio::awaitable<bool> send_ping(std::string_view payload) = 0;
  // close sends a close frame (code 0: without a code) and waits for the client's answer.
  virtual boost::asio::awaitable<void> close(std::uint16_t code, std::string_view reason) = 0;
  // drop closes the TCP connection without a close frame.
  virtual void drop() = 0;
  // wait_closed completes when the connection is over (closed by either side or lost).
  virtual boost::asio::awaitable<void> wait_closed() = 0;
  virtual bool is_open() const = 0;
  // target is the request target of the upgrade (path and query).
  virtual const std::string& target() const = 0;
};

// websocket_frame encodes one unmasked frame as a server sends it: `opcode` (1 text, 2 binary,
// 0 continuation, 8 close, 9 ping, 10 pong) with the final bit set when `fin`.
std::string websocket_frame(std::uint8_t opcode, bool fin, std::string_view payload);

using SessionScript = std::function<boost::asio::awaitable<void>(FeedSession&)>;
using PeerObserver = std::function<void(const PeerEvent&)>;

class FeedServer {
 public:
  // The script runs once per accepted connection; the observer (optional) may be called from
  // any thread of the executor.
  FeedServer(boost::asio::any_io_executor executor, FeedServerOptions options,
             SessionScript script, PeerObserver observer = {});
  ~FeedServer();
  FeedServer(const FeedServer&) = delete;
  FeedServer& operator=(const FeedServer&) = delete;

  // start binds and listens, then accepts connections on the executor. Returns an error text
  // when the address cannot be used or the TLS identity is unusable.
  [[nodiscard]] std::optional<std::string> start();
  // port is the port listened on (known after start).
  std::uint16_t port() const;
  // stop closes the listening socket and every open connection; safe from any thread.
  void stop();
  // session_count is the number of connections being served (upgraded, script not yet done).
  std::size_t session_count() const;

  struct State;

 private:
  std::shared_ptr<State> state_;
};

}  // namespace tallyglass::feed
