// The only translation unit of the sources layer that includes Beast.
#include "sources/websocket_consumer.h"

#include "base/child_task.h"
#include "base/message_limit.h"
#include "sources/detail/read_ahead_stream.h"
#include "sources/event_batch.h"
#include "sources/message_events.h"
#include "sources/tcp_keepalive.h"
#include "sources/websocket_url.h"
#include "trust/openssl_trust.h"

#include <boost/asio/as_tuple.hpp>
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
#include <spdlog/spdlog.h>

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

constexpr std::string_view kPongText = R"({"type":"Pong"})";


std::string describe_close(const websocket::close_reason& reason) {
  if (reason.code == websocket::close_code::none) return "no close code";
  if (reason.reason.empty()) return fmt::format("code {}", reason.code);
  return fmt::format("code {}, reason \"{}\"", reason.code,
                     std::string_view(reason.reason.data(), reason.reason.size()));
}

bool is_end_of_stream(const boost::system::error_code& ec) {
  return ec == asio::error::eof || ec == ssl::error::stream_truncated;
}

// pong_not_taken gives the connection up for a pong that found no room in time.
Error pong_not_taken(std::chrono::steady_clock::duration pong_wait) {
  spdlog::warn("WebSocket pong blocked by the server, closing the connection");
  return Error(fmt::format("WebSocket pong not taken by the server within {:g} s",
                           std::chrono::duration<double>(pong_wait).count()));
}

// Handles the message in `buffer`, its event (if any) appended to `events`; answers a text
// ping.
template <class Stream>
asio::awaitable<void> handle_message(websocket::stream<Stream>& ws,
                                     const beast::flat_buffer& buffer,
                                     std::vector<AlertEvent>& events, MessageJournal* journal) {
  if (ws.got_binary()) {
    spdlog::debug("Received binary message (ignored)");
    co_return;
  }
  auto data = buffer.cdata();
  std::string_view text(static_cast<const char*>(data.data()), data.size());
  if (handle_server_text(text, events, kWebSocketMessageLines, journal) == MessageReply::Pong) {
    ws.text(true);
    // The pong waits for room within the stream's write limit. A failure to answer is ignored
    // here: a broken connection, or one closed for a pong that found no room, shows itself on
    // the next read.
    co_await ws.async_write(asio::buffer(kPongText), kTuple);
  }
}

// The connection's one long-lived reader: reads every message and handles it before reading
// the next. Ends when the signal is seen raised after a read (the message is then left
// unhandled), or with the error that ended the stream.
//
// After each asynchronous read it also takes the whole messages already buffered, with
// synchronous reads that never wait (see read_ahead_stream.h); a run is bounded by one read of
// the socket, and its events go over as one batch (event_batch.h). While the event channel is
// full the reader waits before reading on: the socket is then not read, and TCP pushes back on
// the server.
// The reader has a reader of the signal of its own (a copy): the connection's task waits on
// the signal meanwhile, and a reader is used by one task at a time.
//
// A pong (a text pong here, a pong frame inside a read) waits for room at most `pong_wait`: the
// stream's write limit then closes the socket, and the reader gives the connection up. While it
// waits, a raised signal is seen by the connection's task, whose close is bounded on its own.
template <class Stream>
asio::awaitable<Result<void>> read_messages(websocket::stream<Stream>& ws,
                                                const EventSender& sender,
                                                ShutdownReader signal, MessageJournal* journal,
                                                std::chrono::steady_clock::duration pong_wait) {
  beast::flat_buffer buffer;
  EventBatch batch(sender);  // every way out, an exception's too, sends the run's events first
  for (;;) {
    auto [ec, bytes] = co_await ws.async_read(buffer, kTuple);
    for (;;) {
      if (signal.is_raised()) co_return Result<void>{};
      if (ws.next_layer().write_stalled()) co_return pong_not_taken(pong_wait);
      if (ec == websocket::error::closed) {
        spdlog::info("Alert WS: received Close frame from server: {}",
                     describe_close(ws.reason()));
        co_return Error("Connection closed by server");
      }
      if (is_end_of_stream(ec)) co_return Error("WebSocket stream ended");
      if (ec) co_return Error("WebSocket receive error: " + ec.message());

      co_await handle_message(ws, buffer, batch.events(), journal);
      buffer.consume(buffer.size());
      if (!ws.next_layer().holds_whole_message()) break;
      ws.read(buffer, ec);
    }
    co_await batch.send(signal);
  }
}

// Sends the close frame and waits for the server's answer (the closing handshake).
template <class Stream>
asio::awaitable<void> send_close(websocket::stream<Stream>& ws) {
  co_await ws.async_close(websocket::close_reason{}, kTuple);
}

// Waits for the task's end or the time limit, whichever comes first.
asio::awaitable<void> wait_at_most(const ChildTask<void>& task,
                                   std::chrono::steady_clock::duration limit) {
  asio::steady_timer timer(co_await asio::this_coro::executor, limit);
  co_await (task.wait() || timer.async_wait(kTuple));
}

// Waits for whichever comes first of the reader's end and the raised signal (looked at first);
// on the signal, closes the WebSocket politely, within kWebSocketCloseWait whatever the server
// does.
template <class Stream>
asio::awaitable<Result<void>> consume_until_end(websocket::stream<Stream>& ws,
                                                ChildTask<Result<void>>& reader,
                                                ShutdownReader& signal) {
  while (!signal.is_raised()) {
    co_await (wait_until_raised(signal) || reader.wait());
    if (signal.is_raised()) break;
    if (reader.done()) co_return reader.take();
  }

  // Shutdown. The reader is either still reading or has stopped on seeing the signal.
  spdlog::info("Shutdown signal received, closing WebSocket");
  // The close runs as a task of its own, so that the wait for the server's answer can be cut
  // short. Then the connection is dropped. Closing the socket ends every operation that waits
  // on it; but a close and a read can also wait on each other with no I/O left (the read met a
  // malformed frame and waits to send a close of its own, the close waits for the read to end),
  // and only a cancellation ends those: the close is cancelled here, the reader by its owner.
  auto closing = ChildTask<void>::spawn(co_await asio::this_coro::executor, send_close(ws));
  auto drop = [&ws](const ChildTask<void>& close) {
    boost::system::error_code ignored;
    beast::get_lowest_layer(ws).close(ignored);
    close.cancel();
  };
  auto answered = wait_at_most(closing, kWebSocketCloseWait);
  co_await run_then_join(closing, std::move(answered), drop);
  boost::system::error_code ignored;
  beast::get_lowest_layer(ws).close(ignored);  // ends a read the server left hanging
  co_return Result<void>{};
}

// Consumes an open WebSocket until the signal is raised or the reader ends. The reader borrows
// the stream, the sender and the signal: it is joined on every way out, exceptions included
// (a read cut short by cancellation closes the WebSocket, which is being dropped anyway).
template <class Stream>
asio::awaitable<Result<void>> consume(websocket::stream<Stream>& ws, const EventSender& sender,
                                      ShutdownReader& signal, MessageJournal* journal,
                                      std::chrono::steady_clock::duration pong_wait) {
  auto executor = co_await asio::this_coro::executor;  // the connection's strand
  ws.next_layer().limit_writes(pong_wait);
  auto reader = ChildTask<Result<void>>::spawn(
      executor, read_messages(ws, sender, signal, journal, pong_wait), "WebSocket receive error");
  auto body = consume_until_end(ws, reader, signal);
  co_return co_await run_then_join(reader, std::move(body));
}

// Steps of a connection up to the consuming loop; may be abandoned at any await.
template <class Stream>
asio::awaitable<Result<void>> open(websocket::stream<Stream>& ws,
                                                 const WebSocketUrl& url,
                                                 websocket::response_type& response) {
  auto executor = co_await asio::this_coro::executor;
  tcp::resolver resolver(executor);
  auto [resolve_error, endpoints] = co_await resolver.async_resolve(url.host, url.port, kTuple);
  if (resolve_error) {
    co_return Error(fmt::format("cannot resolve {}: {}", url.host, resolve_error.message()));
  }

  auto& socket = beast::get_lowest_layer(ws);
  auto [connect_error, endpoint] = co_await asio::async_connect(socket, endpoints, kTuple);
  if (connect_error) {
    co_return Error(
        fmt::format("cannot connect to {}:{}: {}", url.host, url.port, connect_error.message()));
  }

  if constexpr (!std::is_same_v<Stream, ReadAheadStream<tcp::socket>>) {
    auto [tls_error] =
        co_await ws.next_layer().next_layer().async_handshake(ssl::stream_base::client, kTuple);
    if (tls_error) co_return Error(fmt::format("TLS handshake failed: {}", tls_error.message()));
  }

  // The standard handshake headers only: Beast's User-Agent is removed.
  ws.set_option(websocket::stream_base::decorator(
      [](websocket::request_type& request) { request.erase(boost::beast::http::field::user_agent); }));
  auto [handshake_error] =
      co_await ws.async_handshake(response, url.host_header, url.target, kTuple);
  if (handshake_error) {
    if (response.result_int() != 0 && response.result_int() != 101) {
      co_return Error(fmt::format("{} (HTTP {} {})", handshake_error.message(),
                                  response.result_int(), std::string_view(response.reason())));
    }
    co_return Error(handshake_error.message());
  }
  ws.next_layer().start_frames();
  co_return Result<void>{};
}

// One connection on the current strand: open it (abandoned at once when the signal is raised
// meanwhile, or when it takes longer than `timing.connect_timeout`), report it, consume it.
template <class Stream>
asio::awaitable<Result<void>> run_connection(websocket::stream<Stream>& ws,
                                             const WebSocketUrl& url, const EventSender& sender,
                                             ShutdownReader& signal, MessageJournal* journal,
                                             WebSocketTiming timing) {
  websocket::response_type response;
  asio::steady_timer deadline(co_await asio::this_coro::executor, timing.connect_timeout);
  auto first = co_await (wait_until_raised(signal) || open(ws, url, response) ||
                         deadline.async_wait(kTuple));
  if (first.index() == 0) co_return Result<void>{};
  if (first.index() == 2) co_return Error("WebSocket handshake timed out");
  if (auto& opened = std::get<1>(first); !opened) co_return std::move(opened);

  bool keepalive = set_tcp_keepalive(beast::get_lowest_layer(ws));
  spdlog::info("WebSocket connected (status: {} {}, TCP keepalive: {})", response.result_int(),
               std::string_view(response.reason()), keepalive ? "enabled" : "unavailable");
  sender.send(AlertEvent{AlertEvent::Connected{}});

  // A longer message fails the read ("message too big") and the connection, instead of holding
  // up to Beast's default of 16 MB per message.
  ws.read_message_max(kMaxMessageBytes);
  ws.control_callback([](websocket::frame_type kind, beast::string_view) {
    // Beast answers a ping itself, with a pong carrying the same payload.
    if (kind == websocket::frame_type::ping) {
      spdlog::info("Received WS ping, sending WS pong");
    } else if (kind == websocket::frame_type::pong) {
      spdlog::debug("Received WebSocket pong");
    }
  });
  co_return co_await consume(ws, sender, signal, journal, timing.pong_wait);
}

asio::awaitable<Result<void>> run_on_strand(std::string url_text, const EventSender& sender,
                                            ShutdownReader& signal, MessageJournal* journal,
                                            WebSocketTiming timing) {
  auto parsed = parse_websocket_url(url_text);
  if (!parsed) co_return parsed.error();
  const WebSocketUrl& url = *parsed;
  auto executor = co_await asio::this_coro::executor;

  if (!url.tls) {
    websocket::stream<ReadAheadStream<tcp::socket>> ws(executor);
    co_return co_await run_connection(ws, url, sender, signal, journal, timing);
  }

  ssl::context context(ssl::context::tls_client);
  if (auto loaded = trust::load_openssl_trust(context.native_handle()); !loaded) {
    co_return Error(fmt::format("TLS set-up failed: {}", loaded.error().full_text()));
  }
  websocket::stream<ReadAheadStream<ssl::stream<tcp::socket>>> ws(executor, context);
  if (auto expected = trust::expect_openssl_peer(ws.next_layer().next_layer().native_handle(), url.host);
      !expected) {
    co_return expected.error();
  }
  co_return co_await run_connection(ws, url, sender, signal, journal, timing);
}

}  // namespace

asio::awaitable<Result<void>> WebSocketConsumer::connect_and_consume(EventSender& sender,
                                                                     ShutdownReader& signal) {
  spdlog::info("Connecting to WebSocket: {}", redact_url(url_));
  // The connection's reader and its task share the stream: both run on the connection's
  // strand, and the connection is joined before the stream goes.
  auto connection = run_on_strand(url_, sender, signal, journal_.get(), timing_);
  co_return co_await run_on_own_strand(std::move(connection));
}

asio::awaitable<Result<void>> WebSocketConsumer::run(EventSender sender, ShutdownReader signal) {
  co_return co_await run_connections(kWebSocketLifecycle, *this, sender, signal);
}

}  // namespace tallyglass
