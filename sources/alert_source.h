// alert_source.h: the contract every alert source keeps (WebSocket, QUIC, broker), and the
// factory that builds the source of the chosen kind. The main loop knows sources only through
// this header.
//
//   auto source = co_await tallyglass::make_alert_source(tallyglass::WebSocketSettings{url});
//   if (!source) return Error::wrap(..., source.error());   // a construction failure ends the run
//   auto task = tallyglass::ChildTask<Result<void>>::spawn(
//       source_strand, tallyglass::run_alert_source(std::move(*source), std::move(sender), reader));
//   ...
//   writer.raise();                  // the source stops on the signal
//   Result<void> end = co_await task.join();
//
// The contract:
// - A source is built with its settings; it logs its start line when built. Only the broker
//   source does I/O while being built (it opens its connection), and only its construction can
//   fail. The building can be cancelled (an interrupt while the broker is slow to answer): it
//   then ends at once, and the main loop waits for that end.
// - The main loop runs the source (its building included) on a strand of its own, beside the
//   loop's strand, so that decoding and crypto never wait for a frame to be drawn.
// - `run` takes the source's sending end of the event channel and a reader of the shutdown
//   signal. It sends `Connected` once per established connection, the rows, news and status
//   events of that connection in arrival order, and `Disconnected` with the failure's text as
//   its reason (the broker: `Error` with that text first) after every failed attempt; then it waits 5 seconds, or less
//   when the signal changes, and tries again, for ever.
// - It stops only when it sees the shutdown signal raised: on a raised signal it closes its
//   connection politely and returns success. `run` ends with an error only when the source
//   cannot go on at all (the broker's one-time queue set-up); such an error is logged by the
//   main loop, not by the source. Dropping the sender when `run` ends ends the channel.
// - A source never touches the terminal and shares nothing with the main loop beyond the
//   channel and the signal; sends on a channel whose receiver is gone are ignored. A message it
//   cannot read is logged and skipped; it never ends a connection.
// - The channel is bounded: a source that finds it full waits before taking more from its peer
//   (rows and news through send_all_when_room; the broker holds deliveries unacknowledged), so
//   that a screen that falls behind pushes back on the peer instead of filling memory. Only the
//   connection's own state events (Connected, Disconnected, Error) are sent without waiting. A
//   source waiting for room still stops at once on the shutdown signal.
// - Every task a source starts is owned: joined, or cancelled and then joined, before `run`
//   returns (ChildTask), on every way out.
// - Pongs (the WebSocket's text pong and pong frames, the QUIC pong line; the broker has none)
//   keep one rule: a pong waits for room, where the transport's flow control pushes back (TCP,
//   or the QUIC control stream's bytes not yet acknowledged), so that nothing piles up; the
//   source reads no further meanwhile, which pushes back on the server in turn. The wait is
//   bounded by kPongWait and races the shutdown signal: when the bound runs out, the connection
//   is given up with a WARN line, as a failed connection, and the life cycle connects again.
//   A server that takes its pongs slowly thus loses nothing, and one that takes none holds the
//   connection no longer than the bound.
#pragma once

#include "base/error.h"
#include "sources/event_stream.h"
#include "sources/message_journal.h"
#include "sources/shutdown_signal.h"

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <variant>

namespace tallyglass {

// kPongWait is how long a pong may wait for room before its connection is given up (see the
// banner); as long as a connection attempt may take.
inline constexpr std::chrono::seconds kPongWait{10};

// AlertSource is one alert source; see the banner for what every source keeps to.
class AlertSource {
 public:
  virtual ~AlertSource() = default;

  // run runs the source until the shutdown signal is seen raised (see the banner). The source
  // object outlives the call.
  virtual boost::asio::awaitable<Result<void>> run(EventSender sender, ShutdownReader signal) = 0;
};

// Every kind of settings may carry a journal (message_journal.h), which the source hands each
// message it received and decoded; none by default.

// WebSocketSettings: the WebSocket URL with the API key already attached.
struct WebSocketSettings {
  std::string url;
  std::shared_ptr<MessageJournal> journal;
};

// QuicSettings: the quic://host:port URL and the API key, when one is configured.
struct QuicSettings {
  std::string url;
  std::optional<std::string> api_key;
  std::shared_ptr<MessageJournal> journal;
};

// BrokerSettings: the broker URL, the alerts exchange, the consumer's name and its prefetch,
// and the period of the binding maintenance.
struct BrokerSettings {
  std::string url;
  std::string exchange;
  std::string consumer_id = "terminal";
  std::uint16_t prefetch_count = 0;
  std::chrono::seconds binding_check_period{300};  // kDefaultBindingCheckPeriod
  std::shared_ptr<MessageJournal> journal;
};

// SourceSettings are the settings of the one source a run uses.
using SourceSettings = std::variant<QuicSettings, WebSocketSettings, BrokerSettings>;

// make_alert_source builds the source of the kind the settings name and logs its start line
// ("Using WebSocket consumer"). A failure is the error the run ends with.
boost::asio::awaitable<Result<std::unique_ptr<AlertSource>>> make_alert_source(
    SourceSettings settings);

// run_alert_source runs a source it owns until it stops: the task the main loop spawns.
boost::asio::awaitable<Result<void>> run_alert_source(std::unique_ptr<AlertSource> source,
                                                      EventSender sender, ShutdownReader signal);

}  // namespace tallyglass
