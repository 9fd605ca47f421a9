// The broker alert source against the real RabbitMQ on loopback, each test in a virtual host of
// its own; pika (an independent client) publishes, deletes and holds queues. The source runs as
// the main loop runs it: one thread pool, the event channel, the shutdown signal.
#include "sources/alert_consumer.h"

#include "broker/testing/broker_test_support.h"
#include "records/testdata/samples.h"
#include "base/testing/log_capture.h"
#include "tests/broker/tcp_relay.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_future.hpp>
#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace tallyglass {
namespace {

namespace asio = boost::asio;
using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Not;
using broker::testing::run_python;
using broker::testing::ScopedVhost;
using std::chrono::seconds;

const std::string kExchange = "quorvanta.alerts.evaluated";
const std::string kQueue = kExchange + ".tallyglass-terminal";

// evaluated_json is the minimal evaluated alert for `symbol`.
std::string evaluated_json(const std::string& symbol) {
  std::string json(samples::kMinimalEvaluatedAlert);
  json.replace(json.find("AAPL"), 4, symbol);
  return json;
}

// publish sends each body to the exchange through pika.
void publish(const ScopedVhost& vhost, const std::vector<std::string>& bodies,
             const std::string& exchange = kExchange) {
  std::string script;
  for (const auto& body : bodies) {
    script += fmt::format("ch.basic_publish(exchange='{}', routing_key='', body=r'''{}''')\n",
                          exchange, body);
  }
  auto result = run_python(vhost, script);
  ASSERT_EQ(result.status, 0) << result.err;
}

std::string describe(const AlertEvent& event) {
  return std::visit(
      [](const auto& e) -> std::string {
        using T = std::decay_t<decltype(e)>;
        if constexpr (std::is_same_v<T, AlertEvent::Evaluated>) return "Evaluated " + e.alert.enriched.alert.symbol;
        if constexpr (std::is_same_v<T, AlertEvent::Row>) return "Row";
        if constexpr (std::is_same_v<T, AlertEvent::News>) return "News";
        if constexpr (std::is_same_v<T, AlertEvent::Connected>) return "Connected";
        if constexpr (std::is_same_v<T, AlertEvent::Disconnected>) return "Disconnected";
        if constexpr (std::is_same_v<T, AlertEvent::Error>) return "Error";
      },
      event.value);
}

// RecordingJournal keeps the messages a source hands to its journal. It can hold the source
// inside record() on a chosen message, which holds the delivery being handled there.
class RecordingJournal final : public MessageJournal {
 public:
  void record(std::string_view message) override {
    std::unique_lock lock(mutex_);
    messages_.emplace_back(message);
    if (!hold_at_.empty() && message.find(hold_at_) != std::string_view::npos) {
      held_ = true;
      changed_.notify_all();
      changed_.wait(lock, [&] { return released_; });
    }
  }
  std::vector<std::string> messages() const {
    std::lock_guard lock(mutex_);
    return messages_;
  }
  // hold_at makes record() wait on the first message holding `text` until release().
  void hold_at(std::string text) {
    std::lock_guard lock(mutex_);
    hold_at_ = std::move(text);
  }
  bool wait_held(std::chrono::milliseconds timeout = seconds(20)) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, timeout, [&] { return held_; });
  }
  void release() {
    std::lock_guard lock(mutex_);
    released_ = true;
    changed_.notify_all();
  }

 private:
  mutable std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<std::string> messages_;
  std::string hold_at_;
  bool held_ = false;
  bool released_ = false;
};

// Harness runs AlertConsumer::create and run as the main loop does and collects the events,
// and the journal's messages.
class Harness {
 public:
  explicit Harness(std::size_t capacity = kEventChannelCapacity) : pool_(2) {
    auto [sender, receiver] = make_event_channel(pool_.get_executor(), capacity);
    sender_ = std::move(sender);
    receiver_ = std::move(receiver);
    auto [writer, reader] = make_shutdown_signal(pool_.get_executor());
    writer_.emplace(std::move(writer));
    reader_.emplace(std::move(reader));
    asio::co_spawn(
        pool_,
        [this]() -> asio::awaitable<void> {
          asio::steady_timer pause(co_await asio::this_coro::executor);
          for (;;) {
            if (holding_) {
              // A screen that has stopped drawing takes nothing.
              pause.expires_after(std::chrono::milliseconds(2));
              co_await pause.async_wait(asio::use_awaitable);
              continue;
            }
            // Waits without taking, so that a hold that starts meanwhile takes nothing.
            co_await receiver_.wait();
            if (holding_) continue;
            auto event = receiver_.try_receive();
            if (!event) break;  // the end of the stream
            std::lock_guard lock(mutex_);
            events_.push_back(std::move(*event));
            changed_.notify_all();
          }
          std::lock_guard lock(mutex_);
          ended_ = true;
          changed_.notify_all();
        },
        asio::detached);
  }
  ~Harness() {
    holding_ = false;  // the collector takes the rest and sees the end
    writer_->raise();
    sender_.close();
    pool_.join();
  }

  // start creates the consumer and runs it; the future gives run's result, or the creation's
  // error.
  std::future<Result<void>> start(std::string url, std::string exchange = kExchange,
                                  std::chrono::seconds binding_check = kDefaultBindingCheckPeriod) {
    return asio::co_spawn(
        pool_,
        [this, url, exchange, binding_check]() -> asio::awaitable<Result<void>> {
          std::shared_ptr<MessageJournal> journal = journal_;
          auto consumer =
              co_await AlertConsumer::create(url, exchange, "terminal", 10, journal, binding_check);
          if (!consumer) {
            sender_.close();
            co_return Error::wrap("Failed to create alert consumer", consumer.error());
          }
          co_return co_await std::move(*consumer).run(std::move(sender_), *reader_);
        },
        asio::use_future);
  }

  void raise() { writer_->raise(); }
  // hold_events stops taking events from the channel; take_events takes them again.
  void hold_events() { holding_ = true; }
  void take_events() { holding_ = false; }
  std::size_t queued() const { return receiver_.queued(); }

  std::vector<std::string> journal() const { return journal_->messages(); }
  RecordingJournal& recording_journal() { return *journal_; }

  std::vector<std::string> events() const {
    std::lock_guard lock(mutex_);
    std::vector<std::string> out;
    for (const auto& event : events_) out.push_back(describe(event));
    return out;
  }
  std::vector<AlertEvent> raw_events() const {
    std::lock_guard lock(mutex_);
    return events_;
  }
  bool wait_events(std::size_t count, std::chrono::milliseconds timeout = seconds(20)) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, timeout, [&] { return events_.size() >= count; });
  }
  bool wait_end(std::chrono::milliseconds timeout = seconds(20)) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, timeout, [&] { return ended_; });
  }

 private:
  asio::thread_pool pool_;
  EventSender sender_;
  EventReceiver receiver_;
  std::optional<ShutdownWriter> writer_;
  std::optional<ShutdownReader> reader_;
  mutable std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<AlertEvent> events_;
  bool ended_ = false;
  std::atomic<bool> holding_{false};
  std::shared_ptr<RecordingJournal> journal_ = std::make_shared<RecordingJournal>();
};

int queue_messages(const ScopedVhost& vhost, const std::string& queue) {
  auto queues = vhost.queues();
  auto it = queues.find(queue);
  return it == queues.end() ? -1 : it->second.messages;
}

// Waits until `ok` holds, polling; false after the timeout.
template <class F>
bool eventually(F ok, std::chrono::milliseconds timeout = seconds(20)) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  while (!ok()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return true;
}

TEST(AlertConsumer, ForwardsAcknowledgesAndRejectsInArrivalOrder) {
  ScopedVhost vhost;
  testing::LogCapture log;
  Harness harness;
  auto done = harness.start(vhost.url());
  ASSERT_TRUE(harness.wait_events(1));
  ASSERT_TRUE(log.wait_for(fmt::format("DEBUG Verified binding: queue {} -> exchange {}", kQueue,
                                       kExchange)));

  publish(vhost, {evaluated_json("AAA"), "not json at all", R"({"symbol":"BBB"})",
                  evaluated_json("CCC")});
  ASSERT_TRUE(harness.wait_events(3));
  harness.raise();
  ASSERT_EQ(done.wait_for(seconds(20)), std::future_status::ready);
  auto result = done.get();
  EXPECT_TRUE(result.has_value()) << result.error().full_text();
  ASSERT_TRUE(harness.wait_end());

  EXPECT_THAT(harness.events(), ElementsAre("Connected", "Evaluated AAA", "Evaluated CCC"));
  // The journal gets the bodies that were read, as they were received.
  EXPECT_THAT(harness.journal(), ElementsAre(evaluated_json("AAA"), evaluated_json("CCC")));
  for (const std::string& line : {
           "INFO Consuming from queue: " + kQueue,
           std::string("INFO Started periodic binding maintenance task (every 5 minutes)"),
           "INFO Connected to RabbitMQ, consuming from " + kQueue,
           "INFO Started consuming from queue: " + kQueue + " (prefetch: 10)",
           std::string("INFO Shutdown signal received"),
       }) {
    SCOPED_TRACE(line);
    EXPECT_EQ(log.count(line), 1u);
  }
  EXPECT_EQ(log.count_prefix("ERROR Failed to parse evaluated alert: "), 2u);
  EXPECT_EQ(log.count("ERROR Failed to parse evaluated alert: missing field `recommendation` at "
                      "line 1 column 16"),
            1u);
  // The two rejected bodies went to the dead-letter queue; the queue itself holds nothing.
  EXPECT_TRUE(eventually([&] { return queue_messages(vhost, kQueue + ".dlq") == 2; }));
  EXPECT_EQ(queue_messages(vhost, kQueue), 0);
}

TEST(AlertConsumer, SignalRaisedDuringADeliveryLeavesTheNextOneUnacknowledged) {
  ScopedVhost vhost;
  testing::LogCapture log;
  Harness harness;
  harness.recording_journal().hold_at("\"AAA\"");
  auto done = harness.start(vhost.url());
  ASSERT_TRUE(harness.wait_events(1));
  publish(vhost, {evaluated_json("AAA"), evaluated_json("BBB")});
  // AAA is being handled (read, not yet sent on) when the signal is raised.
  ASSERT_TRUE(harness.recording_journal().wait_held());
  harness.raise();
  harness.recording_journal().release();
  ASSERT_EQ(done.wait_for(seconds(20)), std::future_status::ready);
  EXPECT_TRUE(done.get().has_value());
  ASSERT_TRUE(harness.wait_end());

  // AAA was sent on and acknowledged; BBB, taken after the signal, was neither.
  EXPECT_THAT(harness.events(), ElementsAre("Connected", "Evaluated AAA"));
  EXPECT_THAT(harness.journal(), ElementsAre(evaluated_json("AAA")));
  EXPECT_EQ(log.count("INFO Shutdown signal received"), 1u);
  // Once the consumer is gone, BBB is back in the queue (or in the dead-letter queue, should
  // its 5 seconds have passed); AAA is in neither.
  EXPECT_TRUE(eventually([&] {
    auto queues = vhost.queues();
    return queues.at(kQueue).consumers == 0 &&
           queues.at(kQueue).messages + queues.at(kQueue + ".dlq").messages == 1;
  }));
}

TEST(AlertConsumer, EveryAcknowledgedRecordWasSentOnFirst) {
  ScopedVhost vhost;
  Harness harness;
  auto done = harness.start(vhost.url());
  ASSERT_TRUE(harness.wait_events(1));
  constexpr int kRecords = 2000;
  std::thread publisher([&] {
    auto result = run_python(vhost, fmt::format(
        "body = r'''{}'''\n"
        "for i in range({}): ch.basic_publish(exchange='{}', routing_key='', body=body)",
        evaluated_json("III"), kRecords, kExchange));
    EXPECT_EQ(result.status, 0) << result.err;
  });
  // Stopped while records keep coming.
  ASSERT_TRUE(harness.wait_events(51));
  harness.raise();
  ASSERT_EQ(done.wait_for(seconds(20)), std::future_status::ready);
  EXPECT_TRUE(done.get().has_value());
  ASSERT_TRUE(harness.wait_end());
  publisher.join();

  const auto events = harness.events();
  const int sent = static_cast<int>(std::count(events.begin(), events.end(), "Evaluated III"));
  EXPECT_EQ(static_cast<std::size_t>(sent), events.size() - 1);  // Connected first, then rows
  EXPECT_LT(sent, kRecords);  // the signal came while records were still coming
  // Every record is either still in the broker (unacknowledged or never delivered, back in the
  // queue or dead-lettered) or was acknowledged, and then it was sent on first.
  int left = -1;
  EXPECT_TRUE(eventually([&] {
    auto queues = vhost.queues();
    left = queues.at(kQueue).messages + queues.at(kQueue + ".dlq").messages;
    return queues.at(kQueue).consumers == 0 && left == kRecords - sent;
  })) << sent << " sent on, " << left << " left in the broker";
}

// A screen that stops taking events: the deliveries whose events do not fit into the channel
// are held unacknowledged, the prefetch limit stops the broker, and the backlog stays in the
// queue. The connection's heartbeats go on meanwhile (at a 1-second interval the broker drops a
// connection silent for three). Once events are taken again every record arrives once and in
// order; or the signal ends the run at once while the channel is full.
TEST(AlertConsumer, AFullChannelLeavesTheBacklogInTheQueue) {
  constexpr std::size_t kCapacity = 8;
  constexpr int kRecords = 60;
  struct Case {
    const char* name;
    bool quit_while_full;
  };
  const Case cases[] = {
      {.name = "events taken again", .quit_while_full = false},
      {.name = "quit while full", .quit_while_full = true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ScopedVhost vhost;
    testing::LogCapture log;
    Harness harness(kCapacity);
    harness.hold_events();
    auto done = harness.start(vhost.url() + "?heartbeat=1");
    ASSERT_TRUE(log.wait_for("INFO Connected to RabbitMQ, consuming from " + kQueue));
    std::vector<std::string> bodies;
    for (int i = 0; i < kRecords; ++i) bodies.push_back(evaluated_json(fmt::format("R{:02}", i)));
    publish(vhost, bodies);
    // The records wait out their 5-second time-to-live in the queue from here: the stall below
    // stays well inside it (rabbitmqctl itself takes about a second a call).
    const auto stall_start = std::chrono::steady_clock::now();
    ASSERT_TRUE(eventually([&] { return harness.queued() == kCapacity; }, seconds(3)));
    // Connected and the first 7 records are in the channel; the next 10 (the prefetch
    // Harness::start asks for) are held unacknowledged, the rest wait in the queue (or, on a
    // machine slow enough for their 5 seconds to pass, in the dead-letter queue): only the 7
    // were acknowledged.
    const auto queues = vhost.queues();
    EXPECT_EQ(queues.at(kQueue).messages + queues.at(kQueue + ".dlq").messages, kRecords - 7);
    std::this_thread::sleep_until(stall_start + std::chrono::milliseconds(3300));
    EXPECT_EQ(harness.queued(), kCapacity);
    EXPECT_EQ(log.count_prefix("ERROR Consumer error: "), 0u)
        << "the connection was dropped while the channel was full";

    if (c.quit_while_full) {
      auto raised = std::chrono::steady_clock::now();
      harness.raise();
      ASSERT_EQ(done.wait_for(seconds(5)), std::future_status::ready);
      EXPECT_LT(std::chrono::steady_clock::now() - raised, seconds(1));
      EXPECT_TRUE(done.get().has_value());
      // What was never sent on is back in the queue for the next consumer.
      EXPECT_TRUE(eventually([&] {
        return queue_messages(vhost, kQueue) + queue_messages(vhost, kQueue + ".dlq") == kRecords - 7;
      }));
      continue;
    }
    harness.take_events();
    // Every record arrives once and in order, but for those whose time-to-live ran out in the
    // queue (none unless the machine is very slow), which the broker dead-lettered: the 17 the
    // program had taken in are never among them.
    int dead_lettered = -1;
    EXPECT_TRUE(eventually([&] {
      auto now = vhost.queues();
      dead_lettered = now.at(kQueue + ".dlq").messages;
      return now.at(kQueue).messages == 0 &&
             harness.events().size() == 1 + static_cast<std::size_t>(kRecords - dead_lettered);
    })) << harness.events().size() << " events, " << dead_lettered << " dead-lettered";
    const auto events = harness.events();
    ASSERT_GE(events.size(), 1u + 17u);
    EXPECT_EQ(events[0], "Connected");
    int previous = -1;
    for (std::size_t i = 1; i < events.size(); ++i) {
      ASSERT_TRUE(events[i].starts_with("Evaluated R")) << events[i];
      const int number = std::stoi(events[i].substr(11));
      if (i <= 17) {
        EXPECT_EQ(number, static_cast<int>(i) - 1);
      }
      EXPECT_GT(number, previous) << "out of order or twice";
      previous = number;
    }
    EXPECT_EQ(vhost.connection_count(), 1);
    EXPECT_EQ(log.count_prefix("ERROR Consumer error: "), 0u);
    harness.raise();
    ASSERT_EQ(done.wait_for(seconds(20)), std::future_status::ready);
    EXPECT_TRUE(done.get().has_value());
  }
}

TEST(AlertConsumer, ShutdownBeforeRunStillSetsUpTheQueue) {
  ScopedVhost vhost;
  testing::LogCapture log;
  Harness harness;
  harness.raise();
  auto done = harness.start(vhost.url());
  ASSERT_EQ(done.wait_for(seconds(20)), std::future_status::ready);
  EXPECT_TRUE(done.get().has_value());
  ASSERT_TRUE(harness.wait_end());
  EXPECT_THAT(harness.events(), ElementsAre());
  EXPECT_EQ(log.count("INFO Shutdown requested, stopping consumer"), 1u);
  EXPECT_EQ(log.count("INFO Consuming from queue: " + kQueue), 1u);
  EXPECT_EQ(log.count_prefix("INFO Started consuming"), 0u);
  EXPECT_EQ(vhost.queues().count(kQueue), 1u);
}

TEST(AlertConsumer, SetupAndCreationFailuresEndTheRunWithTheirCause) {
  ScopedVhost vhost;
  testing::LogCapture log;
  {
    // An exchange outside the whitelist: the binding is refused, the run ends at once.
    Harness harness;
    auto done = harness.start(vhost.url(), "quorvanta.unknown");
    ASSERT_EQ(done.wait_for(seconds(20)), std::future_status::ready);
    auto result = done.get();
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error().message(), "Failed to setup fanout consumer queue");
    ASSERT_EQ(result.error().causes().size(), 1u);
    EXPECT_THAT(result.error().causes()[0],
                HasSubstr("RabbitMQ error: Unknown exchange 'quorvanta.unknown'"));
    // The source leaves logging the failure to its caller, which ends the program with it.
    EXPECT_EQ(log.count_prefix("ERROR "), 0u);
    ASSERT_TRUE(harness.wait_end());
    EXPECT_THAT(harness.events(), ElementsAre());
    EXPECT_EQ(log.count_prefix("INFO Started periodic binding maintenance"), 0u);
  }
  {
    // No broker on the port: the pool cannot be built.
    Harness harness;
    auto done = harness.start("amqp://guest:guest@127.0.0.1:1/");
    ASSERT_EQ(done.wait_for(seconds(20)), std::future_status::ready);
    auto result = done.get();
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error().message(), "Failed to create alert consumer");
    EXPECT_THAT(result.error().causes(),
                ElementsAre("Failed to create RabbitMQ pool",
                            HasSubstr("RabbitMQ error: Failed to connect: ")));
  }
}

TEST(AlertConsumer, ConnectionClosedByTheBrokerReconnectsOnTheSameQueue) {
  ScopedVhost vhost;
  testing::LogCapture log;
  Harness harness;
  auto done = harness.start(vhost.url());
  ASSERT_TRUE(harness.wait_events(1));
  ASSERT_TRUE(eventually([&] { return vhost.connection_count() == 1; }));
  EXPECT_EQ(vhost.close_connections(), 1);

  // Error (for a consumer error) or nothing (for the stream's end), then Disconnected; 5 s
  // later a new connection and Connected.
  ASSERT_TRUE(log.wait_for("INFO Reconnecting to RabbitMQ...", 1, seconds(20)));
  ASSERT_TRUE(log.wait_for("INFO Connected to RabbitMQ, consuming from " + kQueue, 2));
  publish(vhost, {evaluated_json("DDD")});
  ASSERT_TRUE(eventually([&] { return harness.events().back() == "Evaluated DDD"; }));
  harness.raise();
  ASSERT_EQ(done.wait_for(seconds(20)), std::future_status::ready);
  EXPECT_TRUE(done.get().has_value());

  // A consumer error sends Error ahead of Disconnected; the stream's end sends Disconnected alone.
  const bool with_error = log.count_prefix("ERROR Consumer error: ") == 1;
  if (with_error) {
    EXPECT_THAT(harness.events(), ElementsAre("Connected", "Error", "Disconnected", "Connected",
                                              "Evaluated DDD"));
  } else {
    EXPECT_THAT(harness.events(),
                ElementsAre("Connected", "Disconnected", "Connected", "Evaluated DDD"));
  }
  EXPECT_EQ(log.count_prefix("ERROR Consumer error: ") + log.count("WARN Consumer stream ended"),
            1u);
  EXPECT_EQ(log.count("INFO Successfully reconnected to RabbitMQ"), 1u);
  // The queue is set up once per run.
  EXPECT_EQ(log.count_prefix("INFO Declared queue: "), 1u);
}

// A queue that is gone is set up again at once, in the attempt that finds it gone: deleted
// while consumed (the broker cancels the consumer, which the client has asked to be told of),
// or lost while the connection was down (a broker restart forgets it; here it is deleted
// during the reconnect delay). Only the lost connection waits the reconnect delay; no attempt
// fails for the missing queue.
TEST(AlertConsumer, AQueueThatIsGoneIsSetUpAgainAtOnce) {
  struct Case {
    const char* name;
    bool connection_lost;
  };
  for (const Case& c : {Case{"deleted while consumed", false}, Case{"lost with the connection", true}}) {
    SCOPED_TRACE(c.name);
    ScopedVhost vhost;
    testing::LogCapture log;
    Harness harness;
    auto done = harness.start(vhost.url());
    ASSERT_TRUE(harness.wait_events(1));
    if (c.connection_lost) {
      ASSERT_TRUE(eventually([&] { return vhost.connection_count() == 1; }));
      EXPECT_EQ(vhost.close_connections(), 1);
      ASSERT_TRUE(eventually([&] { return harness.events().back() == "Disconnected"; }));
    }
    auto deleted = run_python(vhost, fmt::format("ch.queue_delete('{}')", kQueue));
    ASSERT_EQ(deleted.status, 0) << deleted.err;

    ASSERT_TRUE(log.wait_for(fmt::format("WARN Queue {} lost, setting it up again", kQueue), 1,
                             seconds(30)));
    ASSERT_TRUE(log.wait_for("INFO Connected to RabbitMQ, consuming from " + kQueue, 2));
    publish(vhost, {evaluated_json("EEE")});
    ASSERT_TRUE(eventually([&] { return harness.events().back() == "Evaluated EEE"; }));
    harness.raise();
    ASSERT_EQ(done.wait_for(seconds(20)), std::future_status::ready);
    EXPECT_TRUE(done.get().has_value());

    std::vector<std::string> expected{"Connected", "Disconnected", "Connected", "Evaluated EEE"};
    if (c.connection_lost && log.count_prefix("ERROR Consumer error: ") == 1) {
      expected.insert(expected.begin() + 1, "Error");
    }
    EXPECT_EQ(harness.events(), expected);
    if (!c.connection_lost) {
      EXPECT_EQ(log.count("WARN Consumer stream ended"), 1u);
    }
    // The reconnect line ends the delay: once for the lost connection, never for the queue.
    EXPECT_EQ(log.count("INFO Reconnecting to RabbitMQ..."), c.connection_lost ? 1u : 0u);
    EXPECT_EQ(log.count_prefix("ERROR Failed to connect consumer: "), 0u);
    EXPECT_EQ(log.count("INFO Consuming from queue: " + kQueue), 2u);
    EXPECT_EQ(log.count_prefix("INFO Declared queue: " + kQueue + " "), 2u);
  }
}

TEST(AlertConsumer, ShutdownDuringTheWaitEndsAtOnce) {
  ScopedVhost vhost;
  testing::LogCapture log;
  Harness harness;
  auto done = harness.start(vhost.url());
  ASSERT_TRUE(harness.wait_events(1));
  ASSERT_TRUE(eventually([&] { return vhost.connection_count() == 1; }));
  vhost.close_connections();
  ASSERT_TRUE(eventually([&] {
    auto events = harness.events();
    return events.back() == "Disconnected";
  }));
  harness.raise();
  // Well inside the 5 seconds.
  ASSERT_EQ(done.wait_for(seconds(3)), std::future_status::ready);
  EXPECT_TRUE(done.get().has_value());
  EXPECT_EQ(log.count("INFO Reconnecting to RabbitMQ..."), 0u);
  EXPECT_EQ(log.count("INFO Shutdown signal received"), 0u);
}

TEST(AlertConsumer, SecondInstanceTakesTheNextQueueAndAnIdleQueueIsReused) {
  ScopedVhost vhost;
  testing::LogCapture log;
  {
    // The first run leaves its queue behind; a message published meanwhile waits in it.
    Harness first;
    auto done = first.start(vhost.url());
    ASSERT_TRUE(first.wait_events(1));
    first.raise();
    ASSERT_EQ(done.wait_for(seconds(20)), std::future_status::ready);
  }
  ASSERT_TRUE(eventually([&] { return vhost.queues().at(kQueue).consumers == 0; }));
  publish(vhost, {evaluated_json("FFF")});

  Harness again;
  auto done_again = again.start(vhost.url());
  ASSERT_TRUE(again.wait_events(2));
  EXPECT_THAT(again.events(), ElementsAre("Connected", "Evaluated FFF"));

  Harness second;
  auto done_second = second.start(vhost.url());
  ASSERT_TRUE(second.wait_events(1));
  // The line follows the Connected event, so it may come a moment after it.
  const std::string second_connected = "INFO Connected to RabbitMQ, consuming from " + kQueue + "-1";
  ASSERT_TRUE(log.wait_for(second_connected));
  EXPECT_EQ(log.count(second_connected), 1u);
  // Both instances receive every alert.
  publish(vhost, {evaluated_json("GGG")});
  ASSERT_TRUE(again.wait_events(3));
  ASSERT_TRUE(second.wait_events(2));
  EXPECT_EQ(again.events().back(), "Evaluated GGG");
  EXPECT_EQ(second.events().back(), "Evaluated GGG");
  // The consumer tag is the bare base name on both queues.
  auto consumers = broker::testing::rabbitmqctl(
      {"list_consumers", "-p", vhost.name(), "queue_name", "consumer_tag", "--no-table-headers"});
  EXPECT_THAT(consumers.out, HasSubstr(kQueue + "\ttallyglass-terminal"));
  EXPECT_THAT(consumers.out, HasSubstr(kQueue + "-1\ttallyglass-terminal"));
  again.raise();
  second.raise();
  EXPECT_EQ(done_again.wait_for(seconds(20)), std::future_status::ready);
  EXPECT_EQ(done_second.wait_for(seconds(20)), std::future_status::ready);
}

// A reconnection finds its queue taken: while the first instance is away (the broker closed its
// connection), a second one starts and finds that queue idle. The first never shares it: it
// chooses again, consumes the next queue and moves its binding maintenance there; each instance
// receives every alert.
TEST(AlertConsumer, AQueueTakenWhileAwayIsNotSharedOnReconnection) {
  ScopedVhost vhost;
  testing::LogCapture log;
  Harness first;
  auto done_first = first.start(vhost.url());
  ASSERT_TRUE(first.wait_events(1));
  ASSERT_TRUE(eventually([&] { return vhost.connection_count() == 1; }));
  EXPECT_EQ(vhost.close_connections(), 1);
  ASSERT_TRUE(eventually([&] { return vhost.queues().at(kQueue).consumers == 0; }));

  // Within the first one's 5-second pause.
  Harness second;
  auto done_second = second.start(vhost.url());
  ASSERT_TRUE(second.wait_events(1));
  EXPECT_THAT(second.events(), ElementsAre("Connected"));

  ASSERT_TRUE(log.wait_for("INFO Connected to RabbitMQ, consuming from " + kQueue + "-1", 1,
                           seconds(20)));
  EXPECT_EQ(log.count(fmt::format("WARN Queue {} is held by another consumer, choosing another",
                                  kQueue)),
            1u);
  // The maintenance follows the queue consumed.
  ASSERT_TRUE(log.wait_for(
      fmt::format("DEBUG Verified binding: queue {}-1 -> exchange {}", kQueue, kExchange)));
  auto queues = vhost.queues();
  EXPECT_EQ(queues.at(kQueue).consumers, 1);
  EXPECT_EQ(queues.at(kQueue + "-1").consumers, 1);

  const auto before_first = first.events().size();
  const auto before_second = second.events().size();
  publish(vhost, {evaluated_json("JJJ"), evaluated_json("KKK"), evaluated_json("LLL")});
  for (Harness* h : {&first, &second}) {
    const auto before = h == &first ? before_first : before_second;
    ASSERT_TRUE(h->wait_events(before + 3));
    const auto events = h->events();
    EXPECT_THAT(std::vector<std::string>(events.begin() + static_cast<std::ptrdiff_t>(before),
                                         events.end()),
                ElementsAre("Evaluated JJJ", "Evaluated KKK", "Evaluated LLL"));
  }
  first.raise();
  second.raise();
  EXPECT_EQ(done_first.wait_for(seconds(20)), std::future_status::ready);
  EXPECT_EQ(done_second.wait_for(seconds(20)), std::future_status::ready);
}

// The exchange deleted under a running consumer takes the queue's binding with it, and the
// broker tells the consumer nothing: the periodic check binds again, re-declaring the exchange
// when nobody has, or binding to the one the publisher declared again first. Records flow again
// well within the bound (which only catches a check that never comes).
TEST(AlertConsumer, TheBindingCheckRestoresTheBindingOfADeletedExchange) {
  struct Case {
    const char* name;
    bool redeclared_by_publisher;
  };
  for (const Case& c : {Case{"exchange missing", false}, Case{"declared again by the publisher", true}}) {
    SCOPED_TRACE(c.name);
    ScopedVhost vhost;
    testing::LogCapture log;
    Harness harness;
    auto done = harness.start(vhost.url(), kExchange, seconds(1));
    ASSERT_TRUE(harness.wait_events(1));
    EXPECT_EQ(log.count("INFO Started periodic binding maintenance task (every 1 second)"), 1u);
    const std::string verified =
        fmt::format("DEBUG Verified binding: queue {} -> exchange {}", kQueue, kExchange);
    ASSERT_TRUE(log.wait_for(verified));

    std::string script = fmt::format("ch.exchange_delete('{}')\n", kExchange);
    if (c.redeclared_by_publisher) {
      script += fmt::format("ch.exchange_declare('{}', exchange_type='fanout', durable=True)\n",
                            kExchange);
    }
    auto deleted = run_python(vhost, script);
    ASSERT_EQ(deleted.status, 0) << deleted.err;
    const std::size_t verified_before = log.count(verified);

    if (c.redeclared_by_publisher) {
      ASSERT_TRUE(log.wait_for(verified, verified_before + 1, seconds(30)));
    } else {
      ASSERT_TRUE(log.wait_for(
          fmt::format("INFO Exchange {} not found while binding queue {}, re-creating exchange",
                      kExchange, kQueue),
          1, seconds(30)));
      ASSERT_TRUE(log.wait_for(
          fmt::format("INFO Re-established binding: queue {} -> exchange {}", kQueue, kExchange)));
    }
    EXPECT_THAT(vhost.bindings(), Contains(kExchange + " -> " + kQueue));
    publish(vhost, {evaluated_json("HHH")});
    ASSERT_TRUE(eventually([&] { return harness.events().back() == "Evaluated HHH"; }));
    // The consumer itself noticed nothing.
    EXPECT_THAT(harness.events(), ElementsAre("Connected", "Evaluated HHH"));
    harness.raise();
    EXPECT_EQ(done.wait_for(seconds(20)), std::future_status::ready);
  }
}

// The maintenance of a queue that no longer exists does not repair it: every check fails with
// one WARN line, and the checks go on, one per period, until the maintenance is cancelled,
// which ends it at once, also while a check is under way.
TEST(AlertConsumer, TheMaintenanceOfALostQueueWarnsEveryPeriodUntilCancelled) {
  ScopedVhost vhost;
  testing::LogCapture log;
  const std::string warning = fmt::format(
      "WARN Failed to verify binding {0}-gone -> {1}: RabbitMQ error: Failed to bind queue {0}-gone to exchange {1} "
      "after re-creating: ",
      kQueue, kExchange);
  const auto cancelled_after = broker::testing::run_coro([&]() -> asio::awaitable<std::chrono::milliseconds> {
    auto executor = co_await asio::this_coro::executor;
    broker::RabbitMQPoolSettings settings{.url = vhost.url(), .pool_size = 1};
    auto created = co_await broker::RabbitMQPool::create(settings);
    if (!created) throw std::runtime_error(created.error().to_string());
    const auto started = std::chrono::steady_clock::now();
    // On a strand of its own, as the run has it: each check races the pool call against a timer.
    auto maintenance = ChildTask<void>::spawn(
        asio::make_strand(executor), AlertConsumer::maintain_binding(*created, kQueue + "-gone", kExchange, seconds(1)),
        "Binding maintenance failed");
    asio::steady_timer poll(executor);
    while (log.count_prefix(warning) < 3 && std::chrono::steady_clock::now() - started < seconds(30)) {
      poll.expires_after(std::chrono::milliseconds(20));
      co_await poll.async_wait(asio::use_awaitable);
    }
    // Three checks a period apart, the first at once.
    EXPECT_GE(std::chrono::steady_clock::now() - started, std::chrono::milliseconds(1900));
    const auto cancelling = std::chrono::steady_clock::now();
    maintenance.cancel();
    co_await maintenance.wait();
    co_return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - cancelling);
  });
  EXPECT_EQ(log.count_prefix(warning), 3u);
  EXPECT_LT(cancelled_after, seconds(1));
  EXPECT_FALSE(vhost.queues().contains(kQueue + "-gone"));
}

// While the broker cannot be reached (the relay in front of it closed) or no longer answers
// (the relay forwards nothing), the binding checks go on, each failing with one WARN line, the
// one that gets no answer given up after 5 seconds; and a quit is not held up by them. The
// bounds only catch a check that hangs.
TEST(AlertConsumer, BindingChecksWhileTheBrokerIsAwayFailAloneAndLetTheRunEnd) {
  struct Case {
    const char* name;
    bool frozen;
    std::string warning;  // after "WARN Failed to verify binding {queue} -> {exchange}: "
  };
  const Case cases[] = {
      {"unreachable", false,
       "RabbitMQ error: Failed to create replacement channel for slot 0: RabbitMQ error: Failed "
       "to reconnect to RabbitMQ: cannot connect to 127.0.0.1:"},
      {"not answering", true, "no answer within 5 seconds"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ScopedVhost vhost;
    testing::LogCapture log;
    tallyglass::testing::TcpRelay relay;
    Harness harness;
    auto done = harness.start(fmt::format("amqp://guest:guest@127.0.0.1:{}/{}", relay.port(), vhost.name()),
                              kExchange, seconds(5));
    ASSERT_TRUE(harness.wait_events(1));
    ASSERT_TRUE(log.wait_for(
        fmt::format("DEBUG Verified binding: queue {} -> exchange {}", kQueue, kExchange)));
    c.frozen ? relay.freeze() : relay.stop();

    const std::string warning =
        fmt::format("WARN Failed to verify binding {} -> {}: {}", kQueue, kExchange, c.warning);
    // Two checks: they go on after a failure.
    ASSERT_TRUE(eventually([&] { return log.count_prefix(warning) >= 2; }, seconds(40)));
    harness.raise();
    ASSERT_EQ(done.wait_for(seconds(10)), std::future_status::ready);
    EXPECT_TRUE(done.get().has_value());
  }
}

}  // namespace
}  // namespace tallyglass
