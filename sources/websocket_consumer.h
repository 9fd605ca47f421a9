// websocket_consumer.h: WebSocketConsumer, the alert source that keeps one WebSocket (ws or
// wss) connection to the alert server, turns its messages into AlertEvent values and answers
// its pings, reconnecting 5 seconds after every failure until the shutdown signal is raised.
// It keeps the contract of alert_source.h; the app builds it through make_alert_source.
//
//   tallyglass::WebSocketConsumer consumer(effective_url);   // no I/O
//   co_await consumer.run(std::move(sender), reader);        // until the signal is raised
//
// Everything the source does runs inside its own task; one connection runs on a strand of its
// own, where a single long-lived reader reads the WebSocket and handles each message at once.
// The task waits for whichever comes first of the reader's end and the shutdown signal, so a
// silent server never delays a shutdown. On shutdown the task sends a close frame and waits
// 250 ms at most for the server's answer; then it drops the connection, whatever the server
// does (never answers, answers with a malformed frame, floods). The reader is joined on every
// way out of the connection.
//
// Connecting (TCP, TLS and the upgrade together) has a time limit, 10 seconds unless the
// constructor is given another: an attempt that takes longer fails with "WebSocket handshake
// timed out" and the source tries again after its pause, as after any failure.
//
// Pongs keep the rule of alert_source.h: a text pong, or the pong frame that answers a ping
// frame, waits for TCP to take it, and the reader reads no further meanwhile; one that finds no
// room within kPongWait (unless the constructor is given another bound) closes the connection
// with the WARN line "WebSocket pong blocked by the server, closing the connection", and the
// attempt fails with "WebSocket pong not taken by the server within 10 s".
#pragma once

#include "base/error.h"
#include "sources/alert_source.h"
#include "sources/event_stream.h"
#include "sources/message_journal.h"
#include "sources/shutdown_signal.h"
#include "sources/source_lifecycle.h"
#include "sources/tcp_keepalive.h"

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <memory>
#include <string>

namespace tallyglass {

// kWebSocketConnectTimeout is how long one attempt may take to connect: TCP, TLS and the
// upgrade together.
inline constexpr std::chrono::seconds kWebSocketConnectTimeout{10};

// kWebSocketCloseWait is how long a close waits for the server's answer before the connection
// is dropped.
inline constexpr std::chrono::milliseconds kWebSocketCloseWait{250};

// WebSocketTiming holds the bounds of a connection's waits on its server.
struct WebSocketTiming {
  std::chrono::steady_clock::duration connect_timeout = kWebSocketConnectTimeout;
  std::chrono::steady_clock::duration pong_wait = kPongWait;
};

// WebSocketConsumer holds the complete WebSocket URL, the API key included.
class WebSocketConsumer final : public AlertSource {
 public:
  // The constructor copies the URL (ws:// or wss://, with the key already appended) and keeps
  // the journal that every decoded message is handed to (none: nothing is recorded); no I/O.
  // `connect_timeout` bounds each attempt's connecting, `pong_wait` the wait of each pong.
  explicit WebSocketConsumer(std::string url, std::shared_ptr<MessageJournal> journal = nullptr,
                             std::chrono::steady_clock::duration connect_timeout = kWebSocketConnectTimeout,
                             std::chrono::steady_clock::duration pong_wait = kPongWait)
      : url_(std::move(url)),
        journal_(std::move(journal)),
        timing_{.connect_timeout = connect_timeout, .pong_wait = pong_wait} {}

  const std::string& url() const { return url_; }

  // run consumes the source: connections one after another, with the life cycle of
  // run_source_lifecycle, until the signal is seen raised. Fails only when the life cycle
  // itself failed (an exception); dropping the sender at its end closes the event channel.
  boost::asio::awaitable<Result<void>> run(EventSender sender, ShutdownReader signal) override;

  // connect_and_consume runs one connection, from connecting to closing. Success only when the
  // shutdown signal was seen raised; every other ending is an error naming the cause, "WebSocket
  // handshake timed out" when connecting took longer than the time limit. The caller keeps
  // sender and signal alive until it completes.
  boost::asio::awaitable<Result<void>> connect_and_consume(EventSender& sender,
                                                           ShutdownReader& signal);

 private:
  std::string url_;
  std::shared_ptr<MessageJournal> journal_;
  WebSocketTiming timing_;
};

}  // namespace tallyglass
