// websocket_consumer.h: WebSocketConsumer, the alert source that keeps one WebSocket (ws or
// wss) connection to the alert server, turns its messages into AlertEvent values and answers
// its pings, reconnecting 5 seconds after every failure until the shutdown signal is raised.
//
// How the main loop uses it (all on one io_context run by one thread per core):
//
//   auto [sender, receiver] = tallyglass::make_event_channel(io.get_executor());
//   auto [writer, reader] = tallyglass::make_shutdown_signal(io.get_executor());
//   tallyglass::WebSocketConsumer consumer(effective_url);   // no I/O
//   spdlog::info("Using WebSocket consumer");
//   boost::asio::co_spawn(io, std::move(consumer).run(std::move(sender), reader),
//                         [](std::exception_ptr) {});       // the result is not looked at
//   // the loop (on a strand): race receiver.wait() with the tick and the keys, then
//   if (auto event = receiver.try_receive()) { ... }   // one event per turn
//   if (receiver.at_end()) { ... }                      // the source task has ended
//   writer.raise();                                     // on a quit key
//   while (co_await receiver.receive()) {}              // waits for the source task: its end
//                                                       // drops the sender and ends the stream
//
// Everything the source does runs inside its own task; one connection runs on a strand of its
// own, where a single long-lived reader reads the WebSocket and handles each message at once.
// The task waits for whichever comes first of the reader's end and the shutdown signal, so a
// silent server never delays a shutdown, and no read is ever cancelled (cancelling a Beast read
// would close the WebSocket): on shutdown the task sends a close frame, which ends the read.
#pragma once

#include "sources/event_stream.h"
#include "sources/shutdown_signal.h"
#include "sources/source_lifecycle.h"

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>

#include <string>
#include <string_view>

namespace tallyglass {

// WebSocketConsumer holds the complete WebSocket URL, the API key included.
class WebSocketConsumer {
 public:
  // The constructor copies the URL (ws:// or wss://, with the key already appended); no I/O.
  explicit WebSocketConsumer(std::string url) : url_(std::move(url)) {}

  const std::string& url() const { return url_; }

  // run consumes the source: connections one after another, with the life cycle of
  // run_source_lifecycle, until the signal is seen raised. Never fails; dropping the sender at
  // its end closes the event channel.
  boost::asio::awaitable<void> run(EventSender sender, ShutdownReader signal) &&;

  // connect_and_consume runs one connection, from connecting to closing. Success only when the
  // shutdown signal was seen raised; every other ending is an error naming the cause. The
  // caller keeps sender and signal alive until it completes.
  boost::asio::awaitable<ConnectionResult> connect_and_consume(EventSender& sender,
                                                                ShutdownReader& signal);

 private:
  std::string url_;
};

// set_tcp_keepalive turns on TCP_NODELAY (a failure is ignored) and TCP keepalive with 30 s of
// idle time and 10 s between probes on a connected socket. True when keepalive was applied.
bool set_tcp_keepalive(boost::asio::ip::tcp::socket& socket);

// set_tcp_keepalive on a layered stream (TLS, WebSocket) applies to its TCP socket.
template <class Stream>
  requires requires(Stream& s) { s.lowest_layer(); }
bool set_tcp_keepalive(Stream& stream) {
  return set_tcp_keepalive(stream.lowest_layer());
}

}  // namespace tallyglass
