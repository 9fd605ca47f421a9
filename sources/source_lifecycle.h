// source_lifecycle.h: the life cycle shared by the WebSocket and QUIC sources: run one
// connection after another until the shutdown signal is seen, with a fixed 5-second pause
// after every failed connection.
//
//   co_await tallyglass::run_source_lifecycle(
//       tallyglass::kWebSocketLogLines, signal,
//       [&]() { return consumer.connect_and_consume(sender, signal); },
//       [&]() { sender.send(tallyglass::AlertEvent{tallyglass::AlertEvent::Disconnected{}}); });
//
// Each round: if the signal is raised, log the stop line (INFO) and stop. Otherwise run one
// connection. A connection that ended with success has seen the signal: stop without a log
// line. A connection that failed: log the error line (ERROR) with its message, report the loss,
// then wait 5 seconds (log the reconnect line, INFO, and go round again) unless the signal
// changes first (raised: stop silently; not raised: go round again at once).
#pragma once

#include "sources/shutdown_signal.h"

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace tallyglass {

// ConnectionResult is how one connection ended: success (it saw the shutdown signal raised)
// or an error whose message names the cause.
class [[nodiscard]] ConnectionResult {
 public:
  // A default-constructed result is a failure without a cause (never a false success); it
  // exists for the containers and completion signatures that need one.
  ConnectionResult() : error_("connection ended without a result") {}
  static ConnectionResult success() { return ConnectionResult(std::nullopt); }
  static ConnectionResult failure(std::string message) {
    return ConnectionResult(std::move(message));
  }

  bool ok() const { return !error_.has_value(); }
  // error is the failure's message; empty on success.
  const std::string& error() const {
    static const std::string none;
    return error_ ? *error_ : none;
  }

 private:
  explicit ConnectionResult(std::optional<std::string> error) : error_(std::move(error)) {}
  std::optional<std::string> error_;
};

// SourceLogLines holds the three lines a source's life cycle writes.
struct SourceLogLines {
  std::string_view stop;          // INFO, when the signal is found raised before a connection
  std::string_view error_prefix;  // ERROR, followed by the connection's error message
  std::string_view reconnect;     // INFO, when the 5-second pause has run out
};

inline constexpr SourceLogLines kWebSocketLogLines{
    .stop = "Shutdown requested, stopping WebSocket consumer",
    .error_prefix = "WebSocket error: ",
    .reconnect = "Reconnecting to WebSocket...",
};

inline constexpr SourceLogLines kQuicLogLines{
    .stop = "Shutdown requested, stopping QUIC alert consumer",
    .error_prefix = "QUIC alert error: ",
    .reconnect = "Reconnecting to QUIC alerts...",
};

// kReconnectDelay is the fixed pause between a failed connection and the next attempt.
inline constexpr std::chrono::seconds kReconnectDelay{5};

// run_source_lifecycle runs connections until the signal is seen (see the banner). The
// callbacks are called on the calling coroutine's executor and must outlive the call.
boost::asio::awaitable<void> run_source_lifecycle(
    SourceLogLines lines, ShutdownReader& signal,
    const std::function<boost::asio::awaitable<ConnectionResult>()>& connect_once,
    const std::function<void()>& report_disconnected);

}  // namespace tallyglass
