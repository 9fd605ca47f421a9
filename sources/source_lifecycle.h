// source_lifecycle.h: the life cycle every alert source follows: run one attempt (a
// connection) after another until the shutdown signal is seen, with a fixed pause after every
// failed attempt. A policy gives the pause and the log lines; the source gives the attempt.
//
//   tallyglass::Result<void> end = co_await tallyglass::run_connections(
//       tallyglass::kWebSocketLifecycle, *this, sender, signal);   // calls connect_and_consume
//
// Each round: if the signal is raised, log the stop line (INFO) and stop. Otherwise run one
// attempt. An attempt that ended with success has seen the signal: stop without a log line. An
// attempt that failed: log the error line (ERROR, "<error_prefix><error>", unless the policy
// has no prefix because the attempt logs its own failures and sends its own Error event), send
// Disconnected with the attempt's error as its reason, then wait for the delay (log the reconnect line, INFO, and go round again)
// unless the signal changes first (raised: stop silently; not raised: go round again at once).
//
// A source may own a second task (the broker's binding maintenance): given as `companion`, it
// runs beside the attempts and is cancelled and joined when the life cycle ends, whichever way
// it ends. The attempts run on a strand of their own (a nested strand of the caller's
// executor), so an attempt may race its operations freely.
//
// Pass the callables as named objects (see base/child_task.h on GCC 12 and temporaries).
#pragma once

#include "base/child_task.h"
#include "base/error.h"
#include "sources/event_stream.h"
#include "sources/shutdown_signal.h"

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <functional>
#include <optional>
#include <string_view>

namespace tallyglass {

// kReconnectDelay is the fixed pause between a failed attempt and the next one.
inline constexpr std::chrono::seconds kReconnectDelay{5};

// LifecyclePolicy holds a source's pause and the lines its life cycle writes.
struct LifecyclePolicy {
  std::string_view stop;                         // INFO, signal found raised before an attempt
  std::optional<std::string_view> error_prefix;  // ERROR, before the attempt's error; absent:
                                                 // the attempt logs its own failures
  std::string_view reconnect;                    // INFO, when the pause has run out
  std::chrono::steady_clock::duration delay = kReconnectDelay;
};

inline constexpr LifecyclePolicy kWebSocketLifecycle{
    .stop = "Shutdown requested, stopping WebSocket consumer",
    .error_prefix = "WebSocket error: ",
    .reconnect = "Reconnecting to WebSocket...",
};

inline constexpr LifecyclePolicy kQuicLifecycle{
    .stop = "Shutdown requested, stopping QUIC alert consumer",
    .error_prefix = "QUIC alert error: ",
    .reconnect = "Reconnecting to QUIC alerts...",
};

inline constexpr LifecyclePolicy kBrokerLifecycle{
    .stop = "Shutdown requested, stopping consumer",
    .error_prefix = std::nullopt,
    .reconnect = "Reconnecting to RabbitMQ...",
};

// Attempt runs one attempt with the source's sender and signal: success only when it saw the
// shutdown signal raised.
using Attempt = std::function<boost::asio::awaitable<Result<void>>(EventSender&, ShutdownReader&)>;

// run_source_lifecycle runs attempts until the signal is seen (see the banner). Gives success,
// or the error of an exception that ended it (the exception's text).
boost::asio::awaitable<Result<void>> run_source_lifecycle(LifecyclePolicy policy,
                                                          EventSender& sender,
                                                          ShutdownReader& signal,
                                                          Attempt attempt);

// run_source_lifecycle with a companion task that ends with the life cycle.
boost::asio::awaitable<Result<void>> run_source_lifecycle(LifecyclePolicy policy,
                                                          EventSender& sender,
                                                          ShutdownReader& signal,
                                                          Attempt attempt,
                                                          ChildTask<void> companion);

// run_connections is the run of a source whose attempts are its
// connect_and_consume(sender, signal).
template <class Source>
boost::asio::awaitable<Result<void>> run_connections(LifecyclePolicy policy, Source& source,
                                                     EventSender& sender,
                                                     ShutdownReader& signal) {
  Attempt attempt = [&source](EventSender& to, ShutdownReader& until) {
    return source.connect_and_consume(to, until);
  };
  co_return co_await run_source_lifecycle(policy, sender, signal, attempt);
}

}  // namespace tallyglass
