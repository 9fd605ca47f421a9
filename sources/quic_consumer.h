// quic_consumer.h: QuicConsumer, the alert source that receives the alert server's messages over
// QUIC: after an authentication line on one bidirectional control stream, the server pushes each
// message on a unidirectional stream of its own as a 4-byte big-endian length and that many
// bytes of JSON. Reconnects 5 seconds after every failure until the shutdown signal is raised.
//
//   tallyglass::QuicConsumer consumer("quic://127.0.0.1:4433", api_key);   // no I/O
//   spdlog::info("Using QUIC consumer ({})", consumer.url());
//   co_await consumer.run(std::move(sender), reader);   // or through make_alert_source
//
// One connection runs on a strand of its own: the connection's packets, timers and the reading
// of its streams, with no thread of its own. Every wait races the shutdown signal, so a silent
// or slow server never delays a quit; once connected, a quit closes the connection with
// application error 0 and the reason "shutdown".
//
// Pongs keep the rule of alert_source.h: the pong line waits for room on the control stream
// (no more than max_control_backlog bytes the server has not acknowledged), and no further
// stream is read meanwhile. One that finds no room within kPongWait (unless the constructor is
// given another bound) has the connection given up with the WARN line "QUIC alert: control
// stream blocked by the server, closing the connection" and the error "control stream blocked
// by the server: N bytes not taken".
//
// A server stream whose message stops coming (no byte of it for kQuicStallLimit, unless the
// constructor is given another bound) is reset, with the WARN line "QUIC alert: stream N
// stalled: no data for 10s, resetting it"; its bytes give their credit back, and the streams
// behind it are read in their turn. So is a stream the server opened and sends nothing on
// while streams after it have arrived: it is passed over after as long, and stopped should it
// come later. Streams are still read one at a time, in the order the server opened them: the
// messages behind a stalled one wait at most that long, and keep their order.
//
// The authentication line is declared here for the tests.
#pragma once

#include "base/error.h"
#include "sources/alert_source.h"
#include "sources/event_stream.h"
#include "sources/message_journal.h"
#include "sources/shutdown_signal.h"
#include "sources/source_lifecycle.h"

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace tallyglass {

// How long the message on a server stream may go without a byte arriving before the stream is
// reset: a healthy server sends a message as a whole, and loss recovery resends a lost packet
// within a second or so.
inline constexpr std::chrono::seconds kQuicStallLimit{10};
// The application error code of that reset.
inline constexpr std::uint64_t kQuicStalledStreamCode = 0;
// The one application protocol offered.
inline constexpr std::string_view kQuicAlpn = "quorvanta-alerts";
// The longest authentication answer, without its line feed.
inline constexpr std::size_t kMaxQuicLine = 4096;
// The answer to a "Ping" message, written on the control stream.
inline constexpr std::string_view kQuicPongLine = "{\"action\":\"pong\"}\n";

// quic_auth_line is the authentication line for a key: {"action":"auth","api_key":"K"} and a
// line feed, the key written as a JSON string (a quote or backslash in it is escaped, so a key
// can never break the line or add members to it).
std::string quic_auth_line(std::string_view api_key);

// QuicConsumer holds the server's URL and the optional API key.
class QuicConsumer final : public AlertSource {
 public:
  // The constructor copies both and keeps the journal that every decoded message is handed to
  // (none: nothing is recorded); no I/O. `pong_wait` bounds the wait of each pong for room,
  // `stall_limit` how long a message may go without a byte arriving.
  QuicConsumer(std::string url, std::optional<std::string> api_key,
               std::shared_ptr<MessageJournal> journal = nullptr,
               std::chrono::steady_clock::duration pong_wait = kPongWait,
               std::chrono::steady_clock::duration stall_limit = kQuicStallLimit)
      : url_(std::move(url)),
        api_key_(std::move(api_key)),
        journal_(std::move(journal)),
        pong_wait_(pong_wait),
        stall_limit_(stall_limit) {}

  const std::string& url() const { return url_; }

  // run consumes the source: connections one after another, with the life cycle of
  // run_source_lifecycle, until the signal is seen raised. A failed connection does not end it
  // (it is reported, and another follows after the pause): run succeeds once the signal is
  // seen, and fails only with the error of an exception that ended the life cycle. Dropping
  // the sender at its end closes the event channel.
  boost::asio::awaitable<Result<void>> run(EventSender sender, ShutdownReader signal) override;

  // connect_and_consume runs one connection, from resolving to closing. Success only when the
  // shutdown signal was seen (while connecting, any change of it counts); every other ending
  // is an error naming the cause. The caller keeps sender and signal alive until it completes.
  boost::asio::awaitable<Result<void>> connect_and_consume(EventSender& sender,
                                                            ShutdownReader& signal);

 private:
  std::string url_;
  std::optional<std::string> api_key_;
  std::shared_ptr<MessageJournal> journal_;
  std::chrono::steady_clock::duration pong_wait_;
  std::chrono::steady_clock::duration stall_limit_;
};

}  // namespace tallyglass
