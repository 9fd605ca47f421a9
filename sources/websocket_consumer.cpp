// The only translation unit of the sources layer that includes Beast.
#include "sources/websocket_consumer.h"

#include "sources/detail/read_ahead_stream.h"
#include "sources/server_message.h"
#include "sources/websocket_url.h"
#include "trust/openssl_trust.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/field.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <fmt/format.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <spdlog/spdlog.h>
#include <sys/socket.h>

#include <chrono>
#include <exception>
#include <memory>
#include <vector>

namespace tallyglass {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = boost::beast::websocket;
namespace ssl = boost::asio::ssl;
using tcp = asio::ip::tcp;
using asio::use_awaitable;
using namespace asio::experimental::awaitable_operators;
using namespace std::chrono_literals;

constexpr auto kTuple = asio::as_tuple(use_awaitable);

// How long a polite close waits for the server's answer before the socket is closed anyway.
constexpr auto kCloseWait = 2s;

constexpr std::string_view kPongText = R"({"type":"Pong"})";

// wait_until_raised completes once the signal reads raised. When every writer is gone and the
// signal is down it can never be raised: it then waits until cancelled.
asio::awaitable<void> wait_until_raised(ShutdownReader& signal) {
  while (!signal.is_raised()) {
    if (!co_await signal.changed() && !signal.is_raised()) {
      asio::steady_timer forever(co_await asio::this_coro::executor,
                                 asio::steady_timer::time_point::max());
      co_await forever.async_wait(use_awaitable);
    }
  }
}

std::string describe_close(const websocket::close_reason& reason) {
  if (reason.code == websocket::close_code::none) return "no close code";
  if (reason.reason.empty()) return fmt::format("code {}", reason.code);
  return fmt::format("code {}, reason \"{}\"", reason.code,
                     std::string_view(reason.reason.data(), reason.reason.size()));
}

bool is_end_of_stream(const boost::system::error_code& ec) {
  return ec == asio::error::eof || ec == ssl::error::stream_truncated;
}

// Handles one text message: decodes it and appends its event to `events`. Returns true when the
// message asks for a text pong.
bool handle_text(std::string_view text, std::vector<AlertEvent>& events) {
  auto message = decode_server_message(text);
  if (!message) {
    spdlog::warn("Failed to parse WebSocket message: {} - {}", message.error().what(), text);
    return false;
  }
  return std::visit(
      [&](auto& payload) -> bool {
        using T = std::decay_t<decltype(payload)>;
        if constexpr (std::is_same_v<T, AlertRow>) {
          events.push_back(AlertEvent{AlertEvent::Row{std::move(payload)}});
        } else if constexpr (std::is_same_v<T, NewsContext>) {
          spdlog::debug("Received NewsContext for {}", payload.symbol);
          events.push_back(AlertEvent{AlertEvent::News{std::move(payload)}});
        } else if constexpr (std::is_same_v<T, StatusReport>) {
          spdlog::debug("Received status: connected={}", payload.connected);
          if (payload.connected) {
            events.push_back(AlertEvent{AlertEvent::Connected{}});
          } else {
            events.push_back(AlertEvent{AlertEvent::Disconnected{}});
          }
        } else {
          static_assert(std::is_same_v<T, PingRequest>);
          spdlog::info("Received app-level ping, sending text pong");
          return true;
        }
        return false;
      },
      *message);
}

// Handles the message in `buffer`, its event (if any) appended to `events`; answers a text
// ping.
template <class Stream>
asio::awaitable<void> handle_message(websocket::stream<Stream>& ws,
                                     const beast::flat_buffer& buffer,
                                     std::vector<AlertEvent>& events) {
  if (ws.got_binary()) {
    spdlog::debug("Received binary message (ignored)");
    co_return;
  }
  auto data = buffer.cdata();
  std::string_view text(static_cast<const char*>(data.data()), data.size());
  if (handle_text(text, events)) {
    ws.text(true);
    // A failure to answer is ignored; a broken connection shows itself on the next read.
    co_await ws.async_write(asio::buffer(kPongText), kTuple);
  }
}

// The connection's one long-lived reader: reads every message and handles it before reading
// the next. Ends when the signal is seen raised after a read (the message is then left
// unhandled), or with the error that ended the stream.
//
// After each asynchronous read it also takes the whole messages already buffered, with
// synchronous reads that never wait (see read_ahead_stream.h). The events of such a run are
// sent together when it ends, so that the receiver is woken once per run rather than once per
// message; a run is bounded by one read of the socket.
template <class Stream>
asio::awaitable<ConnectionResult> read_messages(websocket::stream<Stream>& ws,
                                                const EventSender& sender,
                                                ShutdownReader& signal) {
  beast::flat_buffer buffer;
  std::vector<AlertEvent> events;
  // Every way out of the reader, an exception's too, sends the events of the run first.
  struct SendOnExit {
    const EventSender& sender;
    std::vector<AlertEvent>& events;
    ~SendOnExit() { sender.send_all(events); }
  } send_on_exit{sender, events};
  for (;;) {
    auto [ec, bytes] = co_await ws.async_read(buffer, kTuple);
    for (;;) {
      if (signal.is_raised()) co_return ConnectionResult::success();
      if (ec == websocket::error::closed) {
        spdlog::info("Alert WS: received Close frame from server: {}",
                     describe_close(ws.reason()));
        co_return ConnectionResult::failure("Connection closed by server");
      }
      if (is_end_of_stream(ec)) co_return ConnectionResult::failure("WebSocket stream ended");
      if (ec) co_return ConnectionResult::failure("WebSocket receive error: " + ec.message());

      co_await handle_message(ws, buffer, events);
      buffer.consume(buffer.size());
      if (!ws.next_layer().holds_whole_message()) break;
      ws.read(buffer, ec);
    }
    sender.send_all(events);
  }
}

// Consumes an open WebSocket until the signal is raised or the reader ends.
template <class Stream>
asio::awaitable<ConnectionResult> consume(websocket::stream<Stream>& ws, const EventSender& sender,
                                          ShutdownReader& signal) {
  auto executor = co_await asio::this_coro::executor;  // the connection's strand
  // The reader hands its end over through a channel whose wait can be raced safely.
  auto [end_sender, reader_end] = make_channel<ConnectionResult>(executor);
  asio::co_spawn(executor, read_messages(ws, sender, signal),
                 [end = std::move(end_sender)](std::exception_ptr error,
                                               ConnectionResult result) mutable {
                   if (error) {
                     try {
                       std::rethrow_exception(error);
                     } catch (const std::exception& e) {
                       result = ConnectionResult::failure(
                           fmt::format("WebSocket receive error: {}", e.what()));
                     } catch (...) {
                       result = ConnectionResult::failure("WebSocket receive error: unknown");
                     }
                   }
                   end.send(std::move(result));
                 });

  // The signal is looked at before whatever the reader has handed over.
  while (!signal.is_raised()) {
    co_await (wait_until_raised(signal) || reader_end.wait());
    if (signal.is_raised()) break;
    if (auto result = reader_end.try_receive()) co_return std::move(*result);
  }

  // Shutdown. The reader is either still reading or has stopped on seeing the signal.
  spdlog::info("Shutdown signal received, closing WebSocket");
  asio::steady_timer close_wait(executor, kCloseWait);
  co_await (ws.async_close(websocket::close_reason{}, kTuple) || close_wait.async_wait(kTuple));
  boost::system::error_code ignored;
  beast::get_lowest_layer(ws).close(ignored);  // ends a read the server left hanging
  co_await reader_end.wait();                  // the reader no longer uses the stream
  co_return ConnectionResult::success();
}

// Steps of a connection up to the consuming loop; may be abandoned at any await.
template <class Stream>
asio::awaitable<std::optional<std::string>> open(websocket::stream<Stream>& ws,
                                                 const WebSocketUrl& url,
                                                 websocket::response_type& response) {
  auto executor = co_await asio::this_coro::executor;
  tcp::resolver resolver(executor);
  auto [resolve_error, endpoints] = co_await resolver.async_resolve(url.host, url.port, kTuple);
  if (resolve_error) co_return fmt::format("cannot resolve {}: {}", url.host, resolve_error.message());

  auto& socket = beast::get_lowest_layer(ws);
  auto [connect_error, endpoint] = co_await asio::async_connect(socket, endpoints, kTuple);
  if (connect_error) {
    co_return fmt::format("cannot connect to {}:{}: {}", url.host, url.port, connect_error.message());
  }

  if constexpr (!std::is_same_v<Stream, ReadAheadStream<tcp::socket>>) {
    auto [tls_error] =
        co_await ws.next_layer().next_layer().async_handshake(ssl::stream_base::client, kTuple);
    if (tls_error) co_return fmt::format("TLS handshake failed: {}", tls_error.message());
  }

  // The standard handshake headers only: Beast's User-Agent is removed.
  ws.set_option(websocket::stream_base::decorator(
      [](websocket::request_type& request) { request.erase(boost::beast::http::field::user_agent); }));
  auto [handshake_error] =
      co_await ws.async_handshake(response, url.host_header, url.target, kTuple);
  if (handshake_error) {
    if (response.result_int() != 0 && response.result_int() != 101) {
      co_return fmt::format("{} (HTTP {} {})", handshake_error.message(), response.result_int(),
                            std::string_view(response.reason()));
    }
    co_return handshake_error.message();
  }
  ws.next_layer().start_frames();
  co_return std::nullopt;
}

// One connection on the current strand: open it (abandoned at once when the signal is raised
// meanwhile), report it, consume it.
template <class Stream>
asio::awaitable<ConnectionResult> run_connection(websocket::stream<Stream>& ws,
                                                 const WebSocketUrl& url, const EventSender& sender,
                                                 ShutdownReader& signal) {
  websocket::response_type response;
  auto first = co_await (wait_until_raised(signal) || open(ws, url, response));
  if (first.index() == 0) co_return ConnectionResult::success();
  if (auto& error = std::get<1>(first)) co_return ConnectionResult::failure(std::move(*error));

  bool keepalive = set_tcp_keepalive(beast::get_lowest_layer(ws));
  spdlog::info("WebSocket connected (status: {} {}, TCP keepalive: {})", response.result_int(),
               std::string_view(response.reason()), keepalive ? "enabled" : "unavailable");
  sender.send(AlertEvent{AlertEvent::Connected{}});

  ws.control_callback([](websocket::frame_type kind, beast::string_view) {
    // Beast answers a ping itself, with a pong carrying the same payload.
    if (kind == websocket::frame_type::ping) {
      spdlog::info("Received WS ping, sending WS pong");
    } else if (kind == websocket::frame_type::pong) {
      spdlog::debug("Received WebSocket pong");
    }
  });
  co_return co_await consume(ws, sender, signal);
}

asio::awaitable<ConnectionResult> run_on_strand(std::string url_text, const EventSender& sender,
                                                ShutdownReader& signal) {
  auto parsed = parse_websocket_url(url_text);
  if (auto* error = std::get_if<std::string>(&parsed)) co_return ConnectionResult::failure(*error);
  const auto& url = std::get<WebSocketUrl>(parsed);
  auto executor = co_await asio::this_coro::executor;

  if (!url.tls) {
    websocket::stream<ReadAheadStream<tcp::socket>> ws(executor);
    co_return co_await run_connection(ws, url, sender, signal);
  }

  ssl::context context(ssl::context::tls_client);
  if (auto loaded = trust::load_openssl_trust(context.native_handle()); !loaded) {
    co_return ConnectionResult::failure(
        fmt::format("TLS set-up failed: {}", loaded.error().full_text()));
  }
  websocket::stream<ReadAheadStream<ssl::stream<tcp::socket>>> ws(executor, context);
  if (auto expected = trust::expect_openssl_peer(ws.next_layer().next_layer().native_handle(), url.host);
      !expected) {
    co_return ConnectionResult::failure(expected.error().full_text());
  }
  co_return co_await run_connection(ws, url, sender, signal);
}

}  // namespace

bool set_tcp_keepalive(asio::ip::tcp::socket& socket) {
  boost::system::error_code ignored;
  socket.set_option(tcp::no_delay(true), ignored);

  int fd = socket.native_handle();
  int on = 1;
  int idle = 30;
  int interval = 10;
  return ::setsockopt(fd, SOL_SOCKET, SO_KEEPALIVE, &on, sizeof on) == 0 &&
         ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPIDLE, &idle, sizeof idle) == 0 &&
         ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPINTVL, &interval, sizeof interval) == 0;
}

asio::awaitable<ConnectionResult> WebSocketConsumer::connect_and_consume(EventSender& sender,
                                                                         ShutdownReader& signal) {
  spdlog::info("Connecting to WebSocket: {}", redact_api_key(url_));
  // The connection's reader and its task share the stream: both run on one strand.
  auto strand = asio::make_strand(co_await asio::this_coro::executor);
  co_return co_await asio::co_spawn(strand, run_on_strand(url_, sender, signal), use_awaitable);
}

namespace {
asio::awaitable<void> run_consumer(WebSocketConsumer consumer, EventSender sender,
                                   ShutdownReader signal) {
  co_await run_source_lifecycle(
      kWebSocketLogLines, signal,
      [&]() { return consumer.connect_and_consume(sender, signal); },
      [&]() { sender.send(AlertEvent{AlertEvent::Disconnected{}}); });
}
}  // namespace

asio::awaitable<void> WebSocketConsumer::run(EventSender sender, ShutdownReader signal) && {
  return run_consumer(std::move(*this), std::move(sender), std::move(signal));
}

}  // namespace tallyglass
