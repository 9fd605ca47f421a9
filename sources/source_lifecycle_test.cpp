/*
 * Runs the WebSocket life cycle policy against a table of scripted attempts, with no network, on a
 * pool of two threads. Each case builds its own signal and event channel, spawns the life cycle,
 * raises the signal from the test thread if asked to, and waits for the end. It then compares the
 * log lines, the number of attempts, the time taken and the events sent. The clock is real, so the
 * reconnect case takes the full five seconds.
 */
#include "sources/source_lifecycle.h"

#include "base/testing/log_capture.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_future.hpp>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace tallyglass {
namespace {

using namespace std::chrono_literals;
using ::testing::ElementsAreArray;

TEST(SourceLifecycleTest, FollowsTheSignalAndRetriesEveryFiveSeconds) {
  struct Case {
    const char* name;
    bool raised_at_start;
    // Outcomes of successive connections: nullopt is success, a text is a failure.
    std::vector<std::optional<std::string>> outcomes;
    std::optional<std::chrono::milliseconds> raise_after;  // raised from another thread
    std::vector<std::string> lines;
    int connects;
    int disconnects;
    // The lower bound shows that a pause was kept, the upper one that it was cut short or never
    // begun. With a raise at 300 ms the run must end between 250 and 2500 ms, well before the 5 s
    // pause would; a reconnect needs at least 5000 ms.
    std::chrono::milliseconds min_elapsed;
    // Also the longest the test waits for the life cycle to end.
    std::chrono::milliseconds max_elapsed;
  };
  const Case cases[] = {
      {.name = "signal raised before the first connection",
       .raised_at_start = true,
       .outcomes = {},
       .lines = {"INFO Shutdown requested, stopping WebSocket consumer"},
       .connects = 0,
       .disconnects = 0,
       .min_elapsed = 0ms,
       .max_elapsed = 2000ms},
      {.name = "connection ends with success",
       .raised_at_start = false,
       .outcomes = {std::nullopt},
       .lines = {},
       .connects = 1,
       .disconnects = 0,
       .min_elapsed = 0ms,
       .max_elapsed = 2000ms},
      {.name = "signal raised during the pause",
       .raised_at_start = false,
       .outcomes = {"connection refused"},
       .raise_after = 300ms,
       .lines = {"ERROR WebSocket error: connection refused"},
       .connects = 1,
       .disconnects = 1,
       .min_elapsed = 250ms,
       .max_elapsed = 2500ms},
      {.name = "reconnect after five seconds",
       .raised_at_start = false,
       .outcomes = {"Connection closed by server", std::nullopt},
       .lines = {"ERROR WebSocket error: Connection closed by server",
                 "INFO Reconnecting to WebSocket..."},
       .connects = 2,
       .disconnects = 1,
       .min_elapsed = 5000ms,
       .max_elapsed = 7500ms},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testing::LogCapture log;
    boost::asio::thread_pool pool(2);
    // The writer lives to the end of the round, so the pause can be cut short only by a raise, not
    // by the loss of the last writer.
    auto [writer, reader] = make_shutdown_signal(pool.get_executor());
    if (c.raised_at_start) writer.raise();

    auto channel = make_event_channel(pool.get_executor());
    EventSender& sender = channel.first;
    EventReceiver& receiver = channel.second;
    // Atomic because the attempts run on pool threads and the test thread reads the total.
    std::atomic<int> connects = 0;
    Attempt attempt = [&](EventSender&, ShutdownReader&) -> boost::asio::awaitable<Result<void>> {
      int n = connects++;
      // An attempt beyond the script fails the test but reports success, which ends the life cycle
      // instead of reading past the outcomes or retrying.
      if (n >= static_cast<int>(c.outcomes.size())) {
        ADD_FAILURE() << "unexpected connection " << n;
        co_return Result<void>{};
      }
      const auto& outcome = c.outcomes[n];
      if (outcome) co_return Error(*outcome);
      co_return Result<void>{};
    };
    auto started = std::chrono::steady_clock::now();
    auto done = boost::asio::co_spawn(
        pool,
        [&, reader = reader]() mutable -> boost::asio::awaitable<void> {
          // Success is expected in every case: a failed attempt is reported by log line and event,
          // not by the final result.
          auto end = co_await run_source_lifecycle(kWebSocketLifecycle, sender, reader, attempt);
          EXPECT_TRUE(end);
        },
        boost::asio::use_future);
    if (c.raise_after) {
      std::this_thread::sleep_for(*c.raise_after);
      writer.raise();
    }
    ASSERT_EQ(done.wait_for(c.max_elapsed), std::future_status::ready);
    // Rethrows an exception that escaped the coroutine.
    done.get();
    auto elapsed = std::chrono::steady_clock::now() - started;
    EXPECT_GE(elapsed, c.min_elapsed);
    // The match is exact and in order, so the case raised during the pause also proves that
    // neither a stop line nor a reconnect line is written.
    EXPECT_THAT(log.lines(), ElementsAreArray(c.lines));
    EXPECT_EQ(connects, c.connects);
    // Every failed attempt is followed by Disconnected with the attempt's error as its reason,
    // and nothing else is sent.
    int disconnects = 0;
    // The life cycle has ended, so whatever it sent is already in the channel and draining needs
    // no wait.
    while (auto event = receiver.try_receive()) {
      const auto* lost = std::get_if<AlertEvent::Disconnected>(&event->value);
      ASSERT_NE(lost, nullptr);
      // The count so far serves as the index of the failed attempt, which works because the
      // scripts put failures before any success.
      EXPECT_EQ(lost->reason, c.outcomes.at(static_cast<std::size_t>(disconnects)).value_or("(success)"));
      ++disconnects;
    }
    EXPECT_EQ(disconnects, c.disconnects);
    pool.join();
  }
}

}  // namespace
}  // namespace tallyglass
