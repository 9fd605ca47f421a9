// The feed's only translation unit that includes Beast.
#include "tools/feed/feed_server.h"

#include "tools/feed/batching_socket.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_executor.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/write.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <fmt/format.h>

#include <atomic>
#include <exception>
#include <mutex>
#include <vector>

namespace tallyglass::feed {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = boost::beast::http;
namespace websocket = boost::beast::websocket;
namespace ssl = boost::asio::ssl;
using tcp = asio::ip::tcp;
using asio::use_awaitable;

namespace {

// Makes awaited operations return their error code in a tuple instead of throwing, so each caller
// decides what a failure means.
constexpr auto kTuple = asio::as_tuple(use_awaitable);

// Appends one unmasked frame, the form a server sends. The length takes one byte below 126,
// otherwise a marker of 126 or 127 followed by 2 or 8 bytes, high byte first. A payload of 300
// bytes gives 126, 1, 44, since 300 = 1 * 256 + 44.
void append_frame(std::string& out, std::uint8_t opcode, bool fin, std::string_view payload) {
  const std::uint64_t size = payload.size();
  out.push_back(static_cast<char>((fin ? 0x80 : 0x00) | (opcode & 0x0F)));
  if (size < 126) {
    out.push_back(static_cast<char>(size));
  } else if (size <= 0xFFFF) {
    out.push_back(static_cast<char>(126));
    out.push_back(static_cast<char>(size >> 8));
    out.push_back(static_cast<char>(size & 0xFF));
  } else {
    out.push_back(static_cast<char>(127));
    for (int shift = 56; shift >= 0; shift -= 8) {
      out.push_back(static_cast<char>((size >> shift) & 0xFF));
    }
  }
  out.append(payload);
}

// Gives for example "1000 bye", or "none" when the close frame carried no code.
std::string describe_close(const websocket::close_reason& reason) {
  if (reason.code == websocket::close_code::none) return "none";
  return fmt::format("{} {}", reason.code,
                     std::string_view(reason.reason.data(), reason.reason.size()));
}

// query_parameter returns the raw value of `name` in the target's query, if present.
std::optional<std::string_view> query_parameter(std::string_view target, std::string_view name) {
  // Walks the pairs from left to right and returns the first match. For "/a?x=1&api_key=k" it
  // passes over x and returns "k". A name without "=" yields an empty value, which differs from
  // nullopt, and percent escapes are not decoded. The result points into `target`, which must
  // outlive it.
  std::size_t question = target.find('?');
  if (question == std::string_view::npos) return std::nullopt;
  std::string_view query = target.substr(question + 1);
  while (!query.empty()) {
    std::size_t amp = query.find('&');
    std::string_view param = query.substr(0, amp);
    std::size_t eq = param.find('=');
    if (param.substr(0, eq) == name) {
      return eq == std::string_view::npos ? std::string_view{} : param.substr(eq + 1);
    }
    if (amp == std::string_view::npos) break;
    query.remove_prefix(amp + 1);
  }
  return std::nullopt;
}

// Lets the server list and drop sessions without knowing their stream type. The added method is
// the one to call from outside the session's strand.
class SessionBase : public FeedSession {
 public:
  virtual void drop_from_any_thread() = 0;
};

}  // namespace

// Everything the coroutines need, held by shared_ptr so that it outlives the FeedServer object
// while connections are still winding down. The mutex guards `sessions`; `port` and `stopped` are
// atomic because they are also read without it.
struct FeedServer::State : std::enable_shared_from_this<FeedServer::State> {
  State(asio::any_io_executor ex, FeedServerOptions opts, SessionScript s, PeerObserver o)
      : executor(std::move(ex)),
        options(std::move(opts)),
        script(std::move(s)),
        observer(std::move(o)),
        acceptor(asio::make_strand(executor)) {}

  // Connections run on separate strands, so on an executor with several threads the observer can
  // be called concurrently.
  void observe(PeerEvent::Kind kind, std::string text = {}) const {
    if (observer) observer(PeerEvent{kind, std::move(text)});
  }

  asio::any_io_executor executor;
  FeedServerOptions options;
  SessionScript script;
  PeerObserver observer;
  tcp::acceptor acceptor;
  std::optional<ssl::context> tls;
  std::atomic<std::uint16_t> port{0};
  std::atomic<bool> stopped{false};
  mutable std::mutex mutex;
  // Weak pointers, so that being listed does not keep a finished session alive.
  std::vector<std::weak_ptr<SessionBase>> sessions;  // the connections being served
};

namespace {

// Completion of a spawned task: an exception ends that task only and is reported as the end
// of its connection.
auto report_failure(std::shared_ptr<FeedServer::State> server) {
  // The handler owns a reference to the State, which is therefore still there when the task ends.
  return [server = std::move(server)](std::exception_ptr error) {
    if (!error) return;
    try {
      std::rethrow_exception(error);
    } catch (const std::exception& e) {
      server->observe(PeerEvent::Kind::Ended, std::string("error: ") + e.what());
    } catch (...) {
      server->observe(PeerEvent::Kind::Ended, "error: unknown");
    }
  };
}

// One WebSocket connection, over either the batching socket or TLS. The script's sends and
// read_loop take turns on the same strand, so the members need no lock. read_loop alone decides
// that the connection is over: it clears open_ and rings closed_bell_, which wait_closed, and
// through it close, wait for.
template <class Stream>
class Session : public SessionBase, public std::enable_shared_from_this<Session<Stream>> {
 public:
  Session(std::shared_ptr<FeedServer::State> server, Stream stream, std::string target)
      : server_(std::move(server)),
        ws_(std::move(stream)),
        target_(std::move(target)),
        closed_bell_(ws_.get_executor(), 1) {}

  websocket::stream<Stream>& ws() { return ws_; }
  const std::string& target() const override { return target_; }
  bool is_open() const override { return open_; }

  asio::awaitable<bool> send_text(std::string_view text) override {
    // The text or binary mode is a setting of the stream that applies to the next message, so it
    // is set before the write.
    ws_.text(true);
    auto [ec, n] = co_await ws_.async_write(asio::buffer(text), kTuple);
    co_return !ec;
  }

  asio::awaitable<bool> send_texts(std::span<const std::string> messages) override {
    // On a plain connection all the messages are framed into one buffer and leave in a single
    // write. Over TLS they go one by one, and the first failure ends the batch.
    if constexpr (std::is_same_v<Stream, BatchingSocket>) {
      frames_.clear();
      for (const std::string& message : messages) append_frame(frames_, 1, true, message);
      co_return co_await write_past_stream(frames_);
    } else {
      for (const std::string& message : messages) {
        if (!co_await send_text(message)) co_return false;
      }
      co_return true;
    }
  }

  asio::awaitable<bool> send_raw(std::string_view bytes) override {
    if constexpr (std::is_same_v<Stream, BatchingSocket>) {
      co_return co_await write_past_stream(bytes);
    } else {
      // Over TLS there is no path around the WebSocket stream, so raw bytes are not sent and the
      // caller is told so.
      co_return false;
    }
  }

  asio::awaitable<bool> send_binary(std::string_view bytes) override {
    ws_.binary(true);
    auto [ec, n] = co_await ws_.async_write(asio::buffer(bytes), kTuple);
    // Puts the stream back into text mode, the one the feed normally uses.
    ws_.text(true);
    co_return !ec;
  }

  asio::awaitable<bool> send_ping(std::string_view payload) override {
    // A control frame holds at most 125 bytes of payload, so a longer one is cut instead of
    // overflowing ping_data.
    payload = payload.substr(0, websocket::ping_data::static_capacity);
    websocket::ping_data data(payload.data(), payload.size());
    auto [ec] = co_await ws_.async_ping(data, kTuple);
    co_return !ec;
  }

  asio::awaitable<void> close(std::uint16_t code, std::string_view reason) override {
    websocket::close_reason cr;
    // Code 0 leaves the reason empty, which sends a close frame without a code.
    if (code != 0) cr = websocket::close_reason(static_cast<websocket::close_code>(code), reason);
    // The result is ignored: if the closing handshake fails, the reader sees the connection end
    // too, and that is what the next line waits for.
    co_await ws_.async_close(cr, kTuple);
    co_await wait_closed();
  }

  // Ends the TCP connection with no closing handshake. The pending read then fails, which ends
  // read_loop and wakes the waiters. Errors are ignored because the socket may already be closed.
  // Call it on the session's strand.
  void drop() override {
    boost::system::error_code ignored;
    beast::get_lowest_layer(ws_).shutdown(tcp::socket::shutdown_both, ignored);
    beast::get_lowest_layer(ws_).close(ignored);
  }

  void drop_from_any_thread() override {
    // The posted handler holds the session, so it cannot be destroyed before the drop has run.
    asio::post(ws_.get_executor(), [self = this->shared_from_this()] { self->drop(); });
  }

  // Returns at once if the reader has already finished. The channel has room for one signal, so a
  // bell rung just before the wait begins is not lost.
  asio::awaitable<void> wait_closed() override {
    while (open_) co_await closed_bell_.async_receive(kTuple);
  }

  // The reader: records what the client sends until the connection is over.
  asio::awaitable<void> read_loop() {
    // Keeps the session alive for as long as the reader runs, which also keeps `this` valid in the
    // callback below.
    auto self = this->shared_from_this();
    // Beast calls this from inside a read, so pings, pongs and closes are seen only while the loop
    // below is reading.
    ws_.control_callback([this](websocket::frame_type kind, beast::string_view payload) {
      std::string text(payload.data(), payload.size());
      switch (kind) {
        case websocket::frame_type::ping: server_->observe(PeerEvent::Kind::Ping, text); break;
        case websocket::frame_type::pong: server_->observe(PeerEvent::Kind::Pong, text); break;
        case websocket::frame_type::close:
          // The payload of a close holds only the reason text, so the code is taken from the
          // stream.
          server_->observe(PeerEvent::Kind::Close, describe_close(ws_.reason()));
          break;
      }
    });
    beast::flat_buffer buffer;
    std::string why;
    for (;;) {
      // Completes once per whole message, with fragments already joined.
      auto [ec, n] = co_await ws_.async_read(buffer, kTuple);
      if (ec) {
        why = ec == websocket::error::closed ? "closed" : ec.message();
        break;
      }
      auto data = buffer.cdata();
      std::string text(static_cast<const char*>(data.data()), data.size());
      server_->observe(ws_.got_text() ? PeerEvent::Kind::Text : PeerEvent::Kind::Binary,
                       std::move(text));
      // Without this the next message would be appended to the one just reported.
      buffer.consume(buffer.size());
    }
    // Cleared before the bell rings, so that a woken waiter finds the loop condition false.
    open_ = false;
    closed_bell_.try_send(boost::system::error_code{});
    server_->observe(PeerEvent::Kind::Ended, why);
  }

 private:
  // write_past_stream hands bytes to the batching socket in one write, past the WebSocket
  // stream (plain connections). That is safe between whole messages: the script is the only
  // writer of messages, and the stream's own control frames (pongs, close) are copied into the
  // same buffer whole, so frames never interleave. Nothing is sent once a close has begun.
  asio::awaitable<bool> write_past_stream(std::string_view bytes) {
    if (!ws_.is_open()) co_return false;
    auto [ec, n] = co_await asio::async_write(ws_.next_layer(), asio::buffer(bytes), kTuple);
    co_return !ec;
  }

  std::shared_ptr<FeedServer::State> server_;
  websocket::stream<Stream> ws_;
  std::string target_;
  std::string frames_;  // send_texts' frames, kept for their capacity
  bool open_ = true;  // used on the session's strand only
  // Declared after ws_ because the constructor takes its executor from ws_.
  asio::experimental::concurrent_channel<void(boost::system::error_code)> closed_bell_;
};

// Refuses an upgrade with `status`; the connection is closed afterwards.
template <class Stream>
asio::awaitable<void> refuse(Stream& stream, const http::request<http::string_body>& request,
                             http::status status, const FeedServer::State& server) {
  http::response<http::string_body> response(status, request.version());
  response.set(http::field::content_type, "text/plain");
  response.keep_alive(false);
  response.body() = std::string(http::obsolete_reason(status)) + "\n";
  // Sets Content-Length from the body, so the body must be filled in first.
  response.prepare_payload();
  // The write's result is dropped: the refusal is reported whether or not the client received it.
  co_await http::async_write(stream, response, kTuple);
  server.observe(PeerEvent::Kind::Refused, std::to_string(static_cast<unsigned>(status)));
}

// The life of one connection: read the upgrade request, check it, list the session, accept, start
// the reader, run the script, then wait for the end. The checks go in order, so a plain GET on a
// wrong path gets 400, not 404.
template <class Stream>
asio::awaitable<void> serve(std::shared_ptr<FeedServer::State> server, Stream stream) {
  beast::flat_buffer buffer;
  http::request<http::string_body> request;
  auto [read_error, n] = co_await http::async_read(stream, buffer, request, kTuple);
  if (read_error) {
    server->observe(PeerEvent::Kind::Ended, "request: " + read_error.message());
    co_return;
  }
  std::string target(request.target());
  std::string_view path = std::string_view(target).substr(0, target.find('?'));
  if (!websocket::is_upgrade(request)) {
    co_await refuse(stream, request, http::status::bad_request, *server);
    co_return;
  }
  if (path != server->options.path) {
    co_await refuse(stream, request, http::status::not_found, *server);
    co_return;
  }
  // A missing parameter compares unequal to the key, so it is refused just like a wrong one.
  if (server->options.api_key && query_parameter(target, "api_key") != *server->options.api_key) {
    co_await refuse(stream, request, http::status::unauthorized, *server);
    co_return;
  }

  // Plain connections gather their writes (see batching_socket.h).
  using SessionStream =
      std::conditional_t<std::is_same_v<Stream, tcp::socket>, BatchingSocket, Stream>;
  auto session =
      std::make_shared<Session<SessionStream>>(server, SessionStream(std::move(stream)), target);
  {
    // The check and the insertion share one lock. stop() sets `stopped` before taking it, so a
    // session is either in the list that stop() walks or sees the flag here and gives up.
    std::lock_guard lock(server->mutex);
    if (server->stopped) co_return;
    server->sessions.push_back(session);
  }
  // The session leaves the list on every way out of this coroutine.
  struct Unlist {
    FeedServer::State& server;
    const SessionBase* session;
    // Runs before `session` is released, since `unlist` is declared later. Entries whose session
    // is already gone are swept out as well.
    ~Unlist() {
      std::lock_guard lock(server.mutex);
      std::erase_if(server.sessions, [this](const std::weak_ptr<SessionBase>& weak) {
        auto listed = weak.lock();
        return !listed || listed.get() == session;
      });
    }
  } unlist{*server, session.get()};
  // Must be set before the accept, which builds the response it decorates.
  session->ws().set_option(websocket::stream_base::decorator([](websocket::response_type& r) {
    r.set(http::field::server, "tallyglass-feed");
  }));
  // The request has already been read from the socket, so it is handed over instead of being read
  // again.
  auto [accept_error] = co_await session->ws().async_accept(request, kTuple);
  if (accept_error) {
    server->observe(PeerEvent::Kind::Ended, "accept: " + accept_error.message());
    co_return;
  }
  server->observe(PeerEvent::Kind::Accepted, target);
  // Spawned on this connection's own strand, so reader and script interleave but never run in
  // parallel. It starts before the script because close and wait_closed rely on it to notice the
  // end.
  asio::co_spawn(co_await asio::this_coro::executor, session->read_loop(), report_failure(server));
  // A failing script ends its connection only, and is reported.
  std::optional<std::string> failure;
  try {
    // The script gets a plain reference, valid because this coroutine owns the session until after
    // the wait below.
    co_await server->script(*session);
  } catch (const std::exception& e) {
    failure = e.what();
  } catch (...) {
    failure = "unknown exception";
  }
  if (failure) {
    server->observe(PeerEvent::Kind::Failed, std::move(*failure));
    session->drop();
  }
  // A script that returns without closing leaves the connection open until the client goes or the
  // server stops. Leaving earlier would unlist a session that is still live, and stop() could no
  // longer reach it.
  co_await session->wait_closed();
}

// Does the TLS handshake, then follows the same path as a plain connection. A connection still in
// its handshake is not yet in the session list.
asio::awaitable<void> serve_tls(std::shared_ptr<FeedServer::State> server, tcp::socket socket) {
  ssl::stream<tcp::socket> stream(std::move(socket), *server->tls);
  auto [ec] = co_await stream.async_handshake(ssl::stream_base::server, kTuple);
  if (ec) {
    server->observe(PeerEvent::Kind::Ended, "TLS handshake failed: " + ec.message());
    co_return;
  }
  co_await serve(std::move(server), std::move(stream));
}

asio::awaitable<void> accept_loop(std::shared_ptr<FeedServer::State> server) {
  for (;;) {
    // Each connection runs on a strand of its own.
    tcp::socket socket(asio::make_strand(server->executor));
    // Errors come back as a value, so one failed accept does not end the loop.
    auto [ec] = co_await server->acceptor.async_accept(socket, kTuple);
    if (ec) {
      // Closing the acceptor in stop() completes the pending accept with operation_aborted, which
      // ends the loop.
      if (server->stopped || ec == asio::error::operation_aborted) co_return;
      continue;  // for instance too many open files: try the next one
    }
    boost::system::error_code ignored;
    // Turns off Nagle's delay so that small messages go out at once. A failure here is harmless to
    // the stream and ignored.
    socket.set_option(tcp::no_delay(true), ignored);
    // Taken before the socket is moved into the coroutine, which then runs on that connection's
    // strand.
    auto executor = socket.get_executor();
    if (server->tls) {
      asio::co_spawn(executor, serve_tls(server, std::move(socket)), report_failure(server));
    } else {
      asio::co_spawn(executor, serve(server, std::move(socket)), report_failure(server));
    }
  }
}

}  // namespace

// Builds a frame on its own, including ones a normal send would not produce. For example opcode 1,
// fin false and "ab" give the bytes 01 02 61 62, the start of a fragmented text message.
std::string websocket_frame(std::uint8_t opcode, bool fin, std::string_view payload) {
  std::string frame;
  append_frame(frame, opcode, fin, payload);
  return frame;
}

FeedServer::FeedServer(asio::any_io_executor executor, FeedServerOptions options,
                       SessionScript script, PeerObserver observer)
    : state_(std::make_shared<State>(std::move(executor), std::move(options), std::move(script),
                                     std::move(observer))) {}

// The coroutines hold the State themselves, so they can finish after this object is gone.
FeedServer::~FeedServer() { stop(); }

// Returns nullopt once listening, otherwise the reason. The certificate and key are loaded first,
// so a bad one is reported before any port is opened.
std::optional<std::string> FeedServer::start() {
  auto& s = *state_;
  if (s.options.tls) {
    try {
      ssl::context context(ssl::context::tls_server);
      context.use_certificate_chain(asio::buffer(s.options.tls->certificate_chain_pem));
      context.use_private_key(asio::buffer(s.options.tls->private_key_pem), ssl::context::pem);
      s.tls.emplace(std::move(context));
    } catch (const boost::system::system_error& e) {
      return fmt::format("cannot use the TLS certificate or key: {}", e.what());
    }
  }
  boost::system::error_code ec;
  // Accepts numeric addresses only; a host name such as "localhost" is reported as invalid.
  auto address = asio::ip::make_address(s.options.host, ec);
  if (ec) return fmt::format("invalid listen address '{}': {}", s.options.host, ec.message());
  tcp::endpoint endpoint(address, s.options.port);
  s.acceptor.open(endpoint.protocol(), ec);
  // Each step runs only if the ones before it succeeded, so `ec` keeps the first error. The option
  // must be set before bind to have an effect.
  if (!ec) s.acceptor.set_option(tcp::acceptor::reuse_address(true), ec);
  if (!ec) s.acceptor.bind(endpoint, ec);
  if (!ec) s.acceptor.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) {
    return fmt::format("cannot listen on {}:{}: {}", s.options.host, s.options.port, ec.message());
  }
  // Asks the socket rather than the options, because with port 0 the system picks a free one.
  s.port = s.acceptor.local_endpoint().port();
  // Runs on the acceptor's strand, the same one stop() posts the closing to, so the two never
  // touch the acceptor at once.
  asio::co_spawn(s.acceptor.get_executor(), accept_loop(state_), report_failure(state_));
  return std::nullopt;
}

// Stays 0 until start() has succeeded.
std::uint16_t FeedServer::port() const { return state_->port; }

// Counts sessions from just before their upgrade is accepted until their coroutine ends.
std::size_t FeedServer::session_count() const {
  std::lock_guard lock(state_->mutex);
  return state_->sessions.size();
}

void FeedServer::stop() {
  // Only the first call does the work, so an explicit stop() followed by the destructor is fine.
  // The flag is never cleared.
  if (state_->stopped.exchange(true)) return;
  // Strong references are gathered under the lock and used after it is released, so each session
  // stays alive until its drop has been posted.
  std::vector<std::shared_ptr<SessionBase>> sessions;
  {
    std::lock_guard lock(state_->mutex);
    for (auto& weak : state_->sessions) {
      if (auto session = weak.lock()) sessions.push_back(std::move(session));
    }
    state_->sessions.clear();
  }
  for (auto& session : sessions) session->drop_from_any_thread();
  // The handler owns the State because the FeedServer may be destroyed before it runs.
  asio::post(state_->acceptor.get_executor(), [state = state_] {
    boost::system::error_code ignored;
    state->acceptor.close(ignored);
  });
}

}  // namespace tallyglass::feed
