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
// The pure pieces (the authentication line, the line reader, the UTF-8 check) are declared
// here for the tests.
#pragma once

#include "base/error.h"
#include "sources/alert_source.h"
#include "sources/event_stream.h"
#include "sources/message_journal.h"
#include "sources/shutdown_signal.h"
#include "sources/source_lifecycle.h"

#include <boost/asio/awaitable.hpp>

#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace tallyglass {

class QuicClientConnection;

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

// LineReader collects one line, byte by byte, up to its line feed.
class LineReader {
 public:
  enum class Status { NeedMore, Line, TooLarge };
  // feed takes bytes from the front of `input` up to and including the first line feed and
  // sets `used` to how many it took. Line: the line is complete (see line()). TooLarge: the
  // line has grown past kMaxQuicLine bytes.
  Status feed(std::string_view input, std::size_t& used);
  // line is the line without its line feed (a carriage return stays).
  std::string& line() { return line_; }

 private:
  std::string line_;
};

// utf8_error returns why a text is not well-formed UTF-8, or nothing when it is.
std::optional<std::string> utf8_error(std::string_view text);

// ReadLineResult is the outcome of read_line.
struct ReadLineResult {
  enum class Kind { Line, Error, Shutdown };
  Kind kind;
  std::string text;  // the line, or the error's message
};

// read_line reads one line from the connection's control stream ("read_line failed: {}",
// "Response too large", or a UTF-8 error), or stops when the shutdown signal is raised.
boost::asio::awaitable<ReadLineResult> read_line(QuicClientConnection& connection,
                                                 ShutdownReader& signal);

// QuicConsumer holds the server's URL and the optional API key.
class QuicConsumer final : public AlertSource {
 public:
  // The constructor copies both and keeps the journal that every decoded message is handed to
  // (none: nothing is recorded); no I/O.
  QuicConsumer(std::string url, std::optional<std::string> api_key,
               std::shared_ptr<MessageJournal> journal = nullptr)
      : url_(std::move(url)), api_key_(std::move(api_key)), journal_(std::move(journal)) {}

  const std::string& url() const { return url_; }

  // run consumes the source: connections one after another, with the life cycle of
  // run_source_lifecycle, until the signal is seen raised. Never fails; dropping the sender at
  // its end closes the event channel.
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
};

}  // namespace tallyglass
