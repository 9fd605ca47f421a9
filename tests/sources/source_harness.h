// source_harness.h: SourceHarness runs an alert source the way the main loop does (one
// io_context on two threads, the event channel, the shutdown signal) and collects the events
// it sends, so that tests can wait for them and compare them as short texts. Any source: one
// attempt is a connect-once callable, a whole run is an AlertSource.
//
//   tallyglass::testing::SourceHarness harness;
//   auto done = harness.connect_once(server.url());      // a WebSocket attempt, or
//   auto done = harness.connect_once([&](EventSender& sender, ShutdownReader& signal) {
//     return consumer.connect_and_consume(sender, signal);   // any source's one attempt
//   });
//   harness.wait_events(2);
//   harness.raise();
//   EXPECT_TRUE(done.get().ok());
//   EXPECT_THAT(harness.event_texts(), ElementsAre("Connected", "Row NVXA"));
#pragma once

#include "base/error.h"
#include "sources/alert_source.h"
#include "sources/event_stream.h"
#include "sources/websocket_consumer.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_future.hpp>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace tallyglass::testing {

// describe renders an event as a short text: "Row NVXA", "News NVXA", "Connected", ...
inline std::string describe(const AlertEvent& event) {
  return std::visit(
      [](const auto& e) -> std::string {
        using T = std::decay_t<decltype(e)>;
        if constexpr (std::is_same_v<T, AlertEvent::Evaluated>) return "Evaluated";
        if constexpr (std::is_same_v<T, AlertEvent::Row>) return "Row " + e.row.symbol;
        if constexpr (std::is_same_v<T, AlertEvent::News>) return "News " + e.context.symbol;
        if constexpr (std::is_same_v<T, AlertEvent::Connected>) return "Connected";
        if constexpr (std::is_same_v<T, AlertEvent::Disconnected>) return "Disconnected";
        if constexpr (std::is_same_v<T, AlertEvent::Error>) return "Error " + e.message;
      },
      event.value);
}

// AttemptOutcome is how an attempt or a run ended, in the terms tests compare.
struct AttemptOutcome {
  Result<void> result;
  bool ok() const { return bool(result); }
  // error is the whole chain of the error on one line; empty on success.
  std::string error() const { return result ? std::string() : result.error().full_text(); }
};

// AttemptFunction runs one attempt of a source with the harness's sender and signal.
using AttemptFunction =
    std::function<boost::asio::awaitable<Result<void>>(EventSender&, ShutdownReader&)>;

class SourceHarness {
 public:
  // The channel holds `capacity` events, as the program's does unless a test wants it small.
  explicit SourceHarness(std::size_t capacity = kEventChannelCapacity) : pool_(2) {
    auto [sender, receiver] = make_event_channel(pool_.get_executor(), capacity);
    sender_ = std::move(sender);
    receiver_ = std::move(receiver);
    auto [writer, reader] = make_shutdown_signal(pool_.get_executor());
    writer_.emplace(std::move(writer));
    reader_.emplace(std::move(reader));
  }

  // Tests wait for their connect_once or run futures before the harness goes away; one that
  // stopped early (a failed ASSERT) leaves an attempt running, which the raised signal ends.
  // The attempts borrow the sender and the signal, so the sender is closed only once they
  // have ended.
  ~SourceHarness() {
    holding_ = false;  // the collector takes the rest and sees the end
    writer_->raise();
    {
      std::unique_lock lock(mutex_);
      if (!changed_.wait_for(lock, std::chrono::seconds(60), [&] { return running_ == 0; })) {
        // Closing the sender under a running attempt would crash it: say why instead.
        std::fputs("SourceHarness: an attempt did not end within 60 s of the shutdown signal\n", stderr);
        std::abort();
      }
    }
    sender_.close();  // ends the collector when the sender was not handed to run()
    pool_.join();
  }

  // connect_once runs one attempt; the collector starts with it.
  std::future<AttemptOutcome> connect_once(AttemptFunction attempt) {
    collect();
    started();
    return boost::asio::co_spawn(
        pool_,
        [this, attempt = std::move(attempt)]() -> boost::asio::awaitable<AttemptOutcome> {
          Running running(*this);  // ended however the attempt ends, an exception included
          // Named first: GCC 12 destroys twice a temporary built from a co_await in an aggregate.
          Result<void> result = co_await attempt(sender_, *reader_);
          co_return AttemptOutcome{std::move(result)};
        },
        boost::asio::use_future);
  }

  // connect_once with a WebSocket URL runs one WebSocketConsumer::connect_and_consume.
  std::future<AttemptOutcome> connect_once(std::string url) {
    auto consumer = std::make_shared<WebSocketConsumer>(std::move(url));
    return connect_once([consumer](EventSender& sender, ShutdownReader& signal) {
      return consumer->connect_and_consume(sender, signal);
    });
  }

  // run starts a source's run as the main loop does; its sender is handed over.
  std::future<AttemptOutcome> run(std::unique_ptr<AlertSource> source) {
    collect();
    return boost::asio::co_spawn(
        pool_,
        [](std::unique_ptr<AlertSource> source, EventSender sender,
           ShutdownReader reader) -> boost::asio::awaitable<AttemptOutcome> {
          Result<void> result =
              co_await run_alert_source(std::move(source), std::move(sender), std::move(reader));
          co_return AttemptOutcome{std::move(result)};
        }(std::move(source), std::move(sender_), *reader_),
        boost::asio::use_future);
  }

  // run with a WebSocket URL runs a WebSocketConsumer.
  std::future<AttemptOutcome> run(std::string url) {
    return run(std::make_unique<WebSocketConsumer>(std::move(url)));
  }

  void raise() { writer_->raise(); }
  // drop_receiver lets the receiving end go, as a main loop that has gone away; call it before
  // connect_once or run (nothing is collected then).
  void drop_receiver() {
    receiver_.close();
    collecting_ = true;
  }

  // hold_events stops taking events from the channel, as a screen that stopped drawing;
  // take_events takes them again.
  void hold_events() { holding_ = true; }
  void take_events() { holding_ = false; }
  // queued is how many events wait in the channel.
  std::size_t queued() const { return receiver_.queued(); }

  std::vector<std::string> event_texts() const {
    std::lock_guard lock(mutex_);
    std::vector<std::string> out;
    for (const auto& event : events_) out.push_back(describe(event));
    return out;
  }

  std::vector<AlertEvent> events() const {
    std::lock_guard lock(mutex_);
    return events_;
  }

  // wait_events waits until at least `count` events have arrived.
  bool wait_events(std::size_t count, std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, timeout, [&] { return events_.size() >= count; });
  }

  // wait_end waits until the receiver has seen the end of the stream.
  bool wait_end(std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, timeout, [&] { return ended_; });
  }

 private:
  // Running marks an attempt that borrows the sender and the signal, until it is destroyed.
  class Running {
   public:
    explicit Running(SourceHarness& harness) : harness_(harness) {}
    ~Running() {
      std::lock_guard lock(harness_.mutex_);
      --harness_.running_;
      harness_.changed_.notify_all();
    }
    Running(const Running&) = delete;
    Running& operator=(const Running&) = delete;

   private:
    SourceHarness& harness_;
  };

  void started() {
    std::lock_guard lock(mutex_);
    ++running_;
  }

  void collect() {
    if (collecting_) return;
    collecting_ = true;
    boost::asio::co_spawn(
        pool_,
        [this]() -> boost::asio::awaitable<void> {
          boost::asio::steady_timer pause(co_await boost::asio::this_coro::executor);
          for (;;) {
            if (holding_) {
              pause.expires_after(std::chrono::milliseconds(2));
              co_await pause.async_wait(boost::asio::use_awaitable);
              continue;
            }
            // Waits without taking, so that a hold that starts meanwhile takes nothing.
            co_await receiver_.wait();
            if (holding_) continue;
            auto event = receiver_.try_receive();
            if (!event) break;  // the end of the stream
            {
              std::lock_guard lock(mutex_);
              events_.push_back(std::move(*event));
            }
            changed_.notify_all();
          }
          {
            std::lock_guard lock(mutex_);
            ended_ = true;
          }
          changed_.notify_all();
        },
        boost::asio::detached);
  }

  boost::asio::thread_pool pool_;
  EventSender sender_;
  EventReceiver receiver_;
  std::optional<ShutdownWriter> writer_;
  std::optional<ShutdownReader> reader_;
  bool collecting_ = false;
  std::atomic<bool> holding_{false};
  mutable std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<AlertEvent> events_;
  bool ended_ = false;
  std::size_t running_ = 0;  // attempts started by connect_once and not yet ended
};

}  // namespace tallyglass::testing
