// RabbitMQPool against the real broker on loopback, each test in a virtual host of its own;
// pika (an independent client) holds queues busy and publishes where a second party is needed.
#include "broker/rabbitmq_pool.h"

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <spdlog/details/null_mutex.h>
#include <spdlog/sinks/base_sink.h>

#include <algorithm>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <condition_variable>
#include <functional>
#include <future>
#include <map>
#include <mutex>
#include <thread>

#include "broker/testing/amqp_peer.h"
#include "broker/testing/broker_test_support.h"
#include "base/testing/log_capture.h"

namespace tallyglass::broker {
namespace {

namespace asio = boost::asio;
using asio::awaitable;
using ::testing::Contains;
using ::testing::HasSubstr;
using testing::AmqpPeer;
using testing::run_coro;
using testing::ScopedVhost;

const std::string kExchange = "quorvanta.alerts.evaluated";
const std::string kBase = "tallyglass-terminal";
const std::string kQueue = kExchange + "." + kBase;

awaitable<std::shared_ptr<RabbitMQPool>> make_pool(std::string url, std::size_t size = 1) {
  RabbitMQPoolSettings settings{.url = url, .pool_size = size};
  auto pool = co_await RabbitMQPool::create(settings);
  if (!pool) throw std::runtime_error(pool.error().to_string());
  co_return *pool;
}

TEST(RabbitMQPool, CreationFailuresAndTheLoggedUrl) {
  ScopedVhost vhost;
  tallyglass::testing::LogCapture log;
  struct Case {
    std::string url;
    std::size_t size;
    std::string error;
  };
  const Case cases[] = {
      {vhost.url(), 0,
       "RabbitMQ error: Invalid pool size 0: the pool needs at least one channel slot"},
      {"amqp://guest:secret-pw@127.0.0.1:5672/" + vhost.name(), 1,
       "RabbitMQ error: Failed to connect: cannot log in to 127.0.0.1:5672 as 'guest': "
       "ACCESS_REFUSED - Login was refused using authentication mechanism PLAIN. For details see "
       "the broker logfile. (reply 403)"},
      {"amqp://guest:secret-pw@127.0.0.1:1/", 1,
       "RabbitMQ error: Failed to connect: cannot connect to 127.0.0.1:1: a socket error "
       "occurred"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    auto text = run_coro([&]() -> awaitable<std::string> {
      RabbitMQPoolSettings settings{.url = c.url, .pool_size = c.size};
      auto pool = co_await RabbitMQPool::create(settings);
      co_return pool ? std::string("created") : pool.error().to_string();
    });
    EXPECT_EQ(text, c.error);
  }
  EXPECT_EQ(log.count("INFO Connecting to RabbitMQ: amqp://guest@127.0.0.1:1/"), 1u);
  for (const auto& line : log.lines()) EXPECT_THAT(line, ::testing::Not(HasSubstr("secret-pw")));

  auto slots = run_coro([&]() -> awaitable<std::size_t> {
    auto pool = co_await make_pool(vhost.url(), 3);
    co_return pool->settings().pool_size;
  });
  EXPECT_EQ(slots, 3u);
  EXPECT_EQ(log.count("INFO Connected to RabbitMQ"), 1u);
  EXPECT_EQ(log.count("DEBUG Created channel 2"), 1u);
}

awaitable<std::string> create_text(std::string url) {
  RabbitMQPoolSettings settings{.url = url, .pool_size = 1};
  auto pool = co_await RabbitMQPool::create(settings);
  co_return pool ? std::string("created") : pool.error().to_string();
}

// A pool whose broker never answers the login, given up by its caller: the cancellation reaches
// the client's call through the pool, which ends at once with its error and leaves nothing.
TEST(RabbitMQPool, CancelledCreationEndsAtOnceAndLeavesNothingBehind) {
  testing::SilentListener silent;
  const std::string url = fmt::format("amqp://guest:guest@127.0.0.1:{}/", silent.port());
  const auto make = [url] { return create_text(url); };
  const auto unstick = [&silent] { silent.close(); };
  auto cancelled = testing::cancel_after(make, std::chrono::milliseconds(100), unstick);
  EXPECT_EQ(cancelled.outcome, "RabbitMQ error: Failed to connect: the call was cancelled");
  EXPECT_LT(cancelled.after_cancel, std::chrono::seconds(2));
  EXPECT_EQ(cancelled.threads_left, 0);
}

TEST(RabbitMQPool, NextChannelIndexCyclesAcrossTasks) {
  ScopedVhost vhost;
  auto counts = run_coro(
      [&]() -> awaitable<std::map<std::size_t, int>> {
        auto one = co_await make_pool(vhost.url(), 1);
        for (int i = 0; i < 5; ++i) EXPECT_EQ(one->next_channel_index(), 0u);
        auto pool = co_await make_pool(vhost.url(), 3);
        std::vector<std::size_t> seen(12);
        std::vector<std::thread> threads;
        for (int t = 0; t < 4; ++t) {
          threads.emplace_back([&, t] {
            for (int k = 0; k < 3; ++k) seen[t * 3 + k] = pool->next_channel_index();
          });
        }
        for (auto& thread : threads) thread.join();
        std::map<std::size_t, int> counts;
        for (auto i : seen) ++counts[i];
        co_return counts;
      },
      2);
  EXPECT_EQ(counts, (std::map<std::size_t, int>{{0, 4}, {1, 4}, {2, 4}}));
}

TEST(RabbitMQPool, FreshQueueAndDeadLetterQueueWithTheirArguments) {
  ScopedVhost vhost;
  tallyglass::testing::LogCapture log;
  auto chosen = run_coro([&]() -> awaitable<std::string> {
    auto pool = co_await make_pool(vhost.url());
    auto queue =
        co_await pool->setup_fanout_with_unique_queue_ttl(kExchange, kBase, 5000, 60000, 10);
    co_return queue ? *queue : queue.error().to_string();
  });
  EXPECT_EQ(chosen, kQueue);
  auto queues = vhost.queues();
  ASSERT_TRUE(queues.contains(kQueue));
  ASSERT_TRUE(queues.contains(kQueue + ".dlq"));
  EXPECT_EQ(queues[kQueue].arguments,
            (std::map<std::string, std::string>{
                {"x-dead-letter-exchange", "longstr "},
                {"x-dead-letter-routing-key", "longstr " + kQueue + ".dlq"},
                {"x-message-ttl", "long 5000"}}));
  EXPECT_EQ(queues[kQueue + ".dlq"].arguments,
            (std::map<std::string, std::string>{{"x-message-ttl", "long 60000"}}));
  for (const auto& [name, q] : queues) {
    EXPECT_FALSE(q.durable || q.auto_delete || q.exclusive) << name;
  }
  EXPECT_THAT(vhost.exchanges(), ::testing::ElementsAre(kExchange + " fanout durable"));
  EXPECT_THAT(vhost.bindings(), ::testing::ElementsAre(kExchange + " -> " + kQueue));
  EXPECT_THAT(log.lines(), ::testing::IsSupersetOf({
                               "INFO Declared fanout exchange: " + kExchange,
                               "INFO Declared queue: " + kQueue + " (message TTL: 5000ms)",
                               "INFO Declared DLQ: " + kQueue + ".dlq (TTL: 60000ms)",
                               "INFO Bound queue " + kQueue + " to exchange " + kExchange,
                               "INFO Created new queue '" + kQueue + "' for consumer '" + kBase +
                                   "' (message TTL: 5000ms)",
                           }));
}

// pika script: declares the queue as the pool does and keeps a consumer on it.
std::string hold_busy(const std::string& queue) {
  return fmt::format(
      "ch.queue_declare('{0}', arguments={{'x-dead-letter-exchange': '', "
      "'x-dead-letter-routing-key': '{0}.dlq', 'x-message-ttl': 5000}})\n"
      "ch.basic_consume('{0}', lambda *a: None)\n",
      queue);
}

TEST(RabbitMQPool, BusyQueuesAreSkipped) {
  ScopedVhost vhost;
  {
    tallyglass::testing::LogCapture log;
    testing::PythonPeer peer(vhost, hold_busy(kQueue));
    ASSERT_TRUE(peer.wait_ready());
    auto chosen = run_coro([&]() -> awaitable<std::string> {
      auto pool = co_await make_pool(vhost.url());
      auto queue =
          co_await pool->setup_fanout_with_unique_queue_ttl(kExchange, kBase, 5000, 60000, 10);
      co_return queue ? *queue : queue.error().to_string();
    });
    EXPECT_EQ(chosen, kQueue + "-1");
    EXPECT_EQ(log.count("DEBUG Queue '" + kQueue + "' has 1 active consumers, trying next"), 1u);
    EXPECT_EQ(log.count("INFO Created new queue '" + kQueue + "-1' for consumer '" + kBase +
                        "-1' (message TTL: 5000ms)"),
              1u);
  }
  {
    // All ten names busy.
    std::string script;
    for (int i = 0; i < 10; ++i)
      script += hold_busy(i == 0 ? kQueue : fmt::format("{}-{}", kQueue, i));
    testing::PythonPeer peer(vhost, script);
    ASSERT_TRUE(peer.wait_ready());
    auto result = run_coro([&]() -> awaitable<std::string> {
      auto pool = co_await make_pool(vhost.url());
      auto queue =
          co_await pool->setup_fanout_with_unique_queue_ttl(kExchange, kBase, 5000, 60000, 10);
      co_return queue ? *queue : queue.error().to_string();
    });
    EXPECT_EQ(result, "RabbitMQ error: Could not find available queue after 10 attempts (base: " +
                          kBase + ")");
  }
}

// GateSink holds the thread that logs `message` (the first time it is logged) until open(): it
// stops one party at a chosen step of its work, so that another can overtake it there. It takes
// no lock of its own while it lets other lines through.
class GateSink : public spdlog::sinks::base_sink<spdlog::details::null_mutex> {
 public:
  explicit GateSink(std::string message) : message_(std::move(message)) {}

  bool wait_held(std::chrono::seconds timeout = std::chrono::seconds(20)) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, timeout, [&] { return held_; });
  }
  void open() {
    std::lock_guard lock(mutex_);
    open_ = true;
    changed_.notify_all();
  }

 protected:
  void sink_it_(const spdlog::details::log_msg& msg) override {
    if (std::string_view(msg.payload.data(), msg.payload.size()) != message_) return;
    std::unique_lock lock(mutex_);
    if (held_) return;
    held_ = true;
    changed_.notify_all();
    changed_.wait(lock, [&] { return open_; });
  }
  void flush_() override {}

 private:
  const std::string message_;
  std::mutex mutex_;
  std::condition_variable changed_;
  bool held_ = false;
  bool open_ = false;
};

// GatedLog records every line, as LogCapture does, behind a GateSink.
class GatedLog {
 public:
  explicit GatedLog(std::string message)
      : gate(std::make_shared<GateSink>(std::move(message))),
        lines_(std::make_shared<tallyglass::testing::LineSink>()),
        previous_(spdlog::default_logger()) {
    auto logger =
        std::make_shared<spdlog::logger>("gated", spdlog::sinks_init_list{gate, lines_});
    logger->set_level(spdlog::level::debug);
    spdlog::set_default_logger(logger);
  }
  ~GatedLog() {
    gate->open();
    spdlog::set_default_logger(previous_);
  }
  GatedLog(const GatedLog&) = delete;
  GatedLog& operator=(const GatedLog&) = delete;

  std::size_t count(const std::string& line) const {
    auto all = lines_->lines();
    return static_cast<std::size_t>(std::count(all.begin(), all.end(), line));
  }

  std::shared_ptr<GateSink> gate;

 private:
  std::shared_ptr<tallyglass::testing::LineSink> lines_;
  std::shared_ptr<spdlog::logger> previous_;
};

// Claim is what one consume_fanout_with_unique_queue_ttl gave: the queue or the search's error,
// and its consumer's error text ("consuming" when it consumes).
struct Claim {
  std::string queue;
  std::string consumer;
};

// claim runs consume_fanout_with_unique_queue_ttl on a pool of its own and calls
// `while_consuming` (on the coroutine's thread) before it lets go of the consumer.
awaitable<Claim> claim(std::string url, std::uint32_t max_attempts,
                       std::function<void()> while_consuming) {
  auto pool = co_await make_pool(url);
  ConsumerSettings settings{.consumer_tag = kBase, .prefetch_count = 10};
  auto claiming = pool->consume_fanout_with_unique_queue_ttl(kExchange, kBase, 5000, 60000,
                                                             max_attempts, std::move(settings));
  auto claimed = co_await std::move(claiming);
  while_consuming();
  if (!claimed) co_return Claim{.queue = claimed.error().to_string(), .consumer = ""};
  co_return Claim{.queue = claimed->queue,
                  .consumer = claimed->consumer ? std::string("consuming")
                                                : claimed->consumer.error().to_string()};
}

// The base name is the exclusive queue of another connection (the broker answers the passive
// check with RESOURCE_LOCKED): busy as well, for the search and for the search that also
// consumes, which go on to the next name.
TEST(RabbitMQPool, AnotherConnectionsExclusiveQueueIsBusy) {
  ScopedVhost vhost;
  {
    // The base name is the exclusive queue of another connection (the broker answers the
    // passive check with RESOURCE_LOCKED): busy as well, for the search and for the search that
    // also consumes.
    tallyglass::testing::LogCapture log;
    testing::PythonPeer peer(vhost, fmt::format("ch.queue_declare('{}', exclusive=True)\n", kQueue));
    ASSERT_TRUE(peer.wait_ready());
    auto chosen = run_coro([&]() -> awaitable<std::string> {
      auto pool = co_await make_pool(vhost.url());
      auto queue =
          co_await pool->setup_fanout_with_unique_queue_ttl(kExchange, kBase, 5000, 60000, 10);
      co_return queue ? *queue : queue.error().to_string();
    });
    EXPECT_EQ(chosen, kQueue + "-1");
    auto claimed = run_coro([&] { return claim(vhost.url(), 10, [] {}); });
    EXPECT_EQ(claimed.queue, kQueue + "-1");  // the search above left it idle
    EXPECT_EQ(claimed.consumer, "consuming");
    EXPECT_EQ(log.count("DEBUG Queue '" + kQueue +
                        "' is held exclusively by another connection, trying next"),
              2u);
  }
}

// A broker that does not permit transient queues unless they are exclusive (newer brokers, by
// default), played by a peer that refuses such a declaration in either of the two ways seen:
// closing the channel, or the whole connection with reply 541. Both queues are then declared
// durable, with the same names and arguments, a WARN line says why, and the setup goes on.
TEST(RabbitMQPool, QueuesRefusedAsTransientAreDeclaredDurable) {
  struct Case {
    std::string name;
    AmqpPeer::Reply refusal;
    bool only_dead_letter_queue;  // the main queue passes (a broker that holds it already)
    int connections;              // the peer's connections by the end of the setup
  };
  const AmqpPeer::Reply channel_closed =
      AmqpPeer::Reply::close_channel(541, "INTERNAL_ERROR - Feature transient_nonexcl_queues is deprecated");
  const Case cases[] = {
      {.name = "channel closed", .refusal = channel_closed, .only_dead_letter_queue = false, .connections = 1},
      {.name = "connection closed",
       .refusal = AmqpPeer::Reply::close_connection(
           541, "INTERNAL_ERROR - Feature `transient_nonexcl_queues` is deprecated.\n"
                "Queues that are neither durable nor exclusive are not permitted here."),
       .only_dead_letter_queue = false,
       .connections = 2},
      {.name = "dead-letter queue refused", .refusal = channel_closed, .only_dead_letter_queue = true, .connections = 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    tallyglass::testing::LogCapture log;
    AmqpPeer peer([&c](const AmqpPeer::Method& m) {
      if (m.name != "queue.declare") return AmqpPeer::Reply::ok();
      if (m.passive()) return AmqpPeer::Reply::close_channel(404, "NOT_FOUND - no queue '" + m.target + "'");
      const bool refused = !c.only_dead_letter_queue || m.target.ends_with(".dlq");
      if (refused && !m.durable() && !m.exclusive()) return c.refusal;
      return AmqpPeer::Reply::ok();
    });
    auto chosen = run_coro([&]() -> awaitable<std::string> {
      auto pool = co_await make_pool(peer.url());
      auto queue = co_await pool->setup_fanout_with_unique_queue_ttl(kExchange, kBase, 5000, 60000, 10);
      co_return queue ? *queue : queue.error().to_string();
    });
    EXPECT_EQ(chosen, kQueue);
    EXPECT_EQ(peer.connections(), c.connections);
    std::map<std::string, std::vector<AmqpPeer::Method>> declared;  // queue -> its declarations
    for (const auto& m : peer.methods()) {
      if (m.name == "queue.declare" && !m.passive()) declared[m.target].push_back(m);
    }
    // The refused queue: declared again durable, with the same arguments.
    const std::string refused = c.only_dead_letter_queue ? kQueue + ".dlq" : kQueue;
    ASSERT_EQ(declared[refused].size(), 2u);
    EXPECT_FALSE(declared[refused][0].durable());
    EXPECT_TRUE(declared[refused][1].durable());
    EXPECT_FALSE(declared[refused][1].exclusive());
    EXPECT_EQ(declared[refused][1].arguments, declared[refused][0].arguments);
    EXPECT_THAT(declared[refused][1].arguments, HasSubstr("x-message-ttl"));
    EXPECT_EQ(log.count_prefix("WARN The broker does not permit transient queues that are not exclusive, declaring "
                               "queue " +
                               refused + " durable instead: "),
              1u);
    if (c.only_dead_letter_queue) {
      // The main queue was accepted as it is.
      ASSERT_EQ(declared[kQueue].size(), 1u);
      EXPECT_FALSE(declared[kQueue][0].durable());
    } else {
      // The dead-letter queue, declared after the refusal, is declared durable at once.
      ASSERT_EQ(declared[kQueue + ".dlq"].size(), 1u);
      EXPECT_TRUE(declared[kQueue + ".dlq"][0].durable());
      EXPECT_THAT(declared[kQueue + ".dlq"][0].arguments, HasSubstr("x-message-ttl"));
    }
    EXPECT_EQ(peer.count("queue.bind"), 1);
    EXPECT_EQ(log.count("INFO Created new queue '" + kQueue + "' for consumer '" + kBase + "' (message TTL: 5000ms)"),
              1u);
  }
}

// Two parties find the same queue free at the same moment. The first is held right after its
// check found the queue missing (once it has declared and bound it, before it consumes); the
// second takes the queue meanwhile, either through the same selection or as any consumer of
// it. The first never shares the queue: it goes on to the next name, or gives up when that was
// its last attempt.
TEST(RabbitMQPool, AQueueTakenBetweenTheCheckAndTheConsumeIsLeftToItsHolder) {
  struct Case {
    std::string name;
    bool taker_selects;  // the second party runs the selection too; else pika consumes the queue
    std::uint32_t max_attempts;
    std::string first_gets;
  };
  const Case cases[] = {
      {.name = "another selection", .taker_selects = true, .max_attempts = 10,
       .first_gets = kQueue + "-1"},
      {.name = "a plain consumer", .taker_selects = false, .max_attempts = 10,
       .first_gets = kQueue + "-1"},
      {.name = "no attempt left", .taker_selects = true, .max_attempts = 1,
       .first_gets = "RabbitMQ error: Could not find available queue after 1 attempts (base: " +
                     kBase + ")"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ScopedVhost vhost;
    GatedLog log(fmt::format("Bound queue {} to exchange {}", kQueue, kExchange));
    const std::string url = vhost.url();

    // The first party's broker view is taken while both still hold their consumers.
    std::map<std::string, testing::QueueInfo> seen;
    auto first = std::async(std::launch::async, [&] {
      return run_coro([&]() -> awaitable<Claim> {
        co_return co_await claim(url, c.max_attempts, [&] { seen = vhost.queues(); });
      });
    });
    ASSERT_TRUE(log.gate->wait_held());

    std::promise<void> first_done;
    std::promise<void> second_claimed;
    std::future<Claim> second;
    std::optional<testing::PythonPeer> plain;
    if (c.taker_selects) {
      second = std::async(std::launch::async, [&] {
        return run_coro([&]() -> awaitable<Claim> {
          // The consumer stays until the first party is done.
          co_return co_await claim(url, 10, [&] {
            second_claimed.set_value();
            first_done.get_future().wait();
          });
        });
      });
      ASSERT_EQ(second_claimed.get_future().wait_for(std::chrono::seconds(20)),
                std::future_status::ready);
    } else {
      plain.emplace(vhost, fmt::format("ch.basic_consume('{}', lambda *a: None)\n", kQueue));
      ASSERT_TRUE(plain->wait_ready());
    }
    log.gate->open();
    const Claim got = first.get();
    first_done.set_value();

    EXPECT_EQ(got.queue, c.first_gets);
    EXPECT_EQ(log.count("DEBUG Queue '" + kQueue + "' is held by another consumer, trying next"), 1u);
    ASSERT_TRUE(seen.contains(kQueue));
    EXPECT_EQ(seen.at(kQueue).consumers, 1) << "the queue is shared";
    if (got.queue == kQueue + "-1") {
      EXPECT_EQ(got.consumer, "consuming");
      EXPECT_EQ(seen.at(kQueue + "-1").consumers, 1);
    } else {
      EXPECT_FALSE(seen.contains(kQueue + "-1"));
    }
    if (c.taker_selects) {
      const Claim taker = second.get();
      EXPECT_EQ(taker.queue, kQueue);
      EXPECT_EQ(taker.consumer, "consuming");
    }
  }
}

// An exclusive consumer keeps every other consumer out, and is itself refused while another is
// attached; only those refusals count as a queue held by another consumer.
TEST(RabbitMQPool, ExclusiveConsumersAndTheRefusalsThatMeanTheQueueIsHeld) {
  struct Case {
    std::string name;
    std::string holder;  // pika script that holds (or only declares) the queue "q"
    bool exclusive;      // consume_exclusive, else consume
    bool no_read;        // guest may not read from queues in this vhost
    std::string error;   // the start of the error text after "Failed to start consuming: "
    bool held;
  };
  const Case cases[] = {
      {.name = "exclusive consumer attached, plain consume",
       .holder = "ch.queue_declare('q')\nch.basic_consume('q', lambda *a: None, exclusive=True)\n",
       .exclusive = false, .no_read = false,
       .error = "ACCESS_REFUSED - queue 'q' in vhost '{}' in exclusive use", .held = true},
      {.name = "exclusive consumer attached, exclusive consume",
       .holder = "ch.queue_declare('q')\nch.basic_consume('q', lambda *a: None, exclusive=True)\n",
       .exclusive = true, .no_read = false,
       .error = "ACCESS_REFUSED - queue 'q' in vhost '{}' in exclusive use", .held = true},
      {.name = "plain consumer attached, exclusive consume",
       .holder = "ch.queue_declare('q')\nch.basic_consume('q', lambda *a: None)\n",
       .exclusive = true, .no_read = false,
       .error = "ACCESS_REFUSED - queue 'q' in vhost '{}' in exclusive use", .held = true},
      {.name = "exclusive queue of another connection",
       .holder = "ch.queue_declare('q', exclusive=True)\n",
       .exclusive = true, .no_read = false,
       .error = "RESOURCE_LOCKED - cannot obtain exclusive access to locked queue 'q'", .held = true},
      {.name = "no permission to read",
       .holder = "ch.queue_declare('q')\n",
       .exclusive = true, .no_read = true,
       .error = "ACCESS_REFUSED - access to queue 'q' in vhost '{}' refused for user 'guest'",
       .held = false},
      {.name = "no such queue", .holder = "", .exclusive = true, .no_read = false,
       .error = "NOT_FOUND - no queue 'q'", .held = false},
      {.name = "free queue", .holder = "ch.queue_declare('q')\n", .exclusive = true,
       .no_read = false, .error = "", .held = false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ScopedVhost vhost;
    testing::PythonPeer peer(vhost, c.holder);
    ASSERT_TRUE(peer.wait_ready());
    if (c.no_read) vhost.set_permissions(".*", ".*", "^$");
    run_coro([&]() -> awaitable<void> {
      auto pool = co_await make_pool(vhost.url());
      DeliveryHandler handler;
      DeliveryBatchEnd batch_end;
      auto starting = c.exclusive
                          ? pool->consume_exclusive("q", kBase, 1, std::move(handler), std::move(batch_end))
                          : pool->consume("q", kBase, 1);
      auto consumer = co_await std::move(starting);
      if (c.error.empty()) {
        EXPECT_TRUE(consumer) << consumer.error().to_string();
        // No one else gets in while it lives.
        auto other = testing::run_python(vhost, "ch.basic_consume('q', lambda *a: None)\n");
        EXPECT_NE(other.status, 0);
        EXPECT_THAT(other.err, HasSubstr("in exclusive use"));
        co_return;
      }
      if (consumer) {
        ADD_FAILURE() << "the consume was not refused";
        co_return;
      }
      EXPECT_THAT(consumer.error().to_string(),
                  ::testing::StartsWith("RabbitMQ error: Failed to start consuming: " +
                                        fmt::format(fmt::runtime(c.error), vhost.name())));
      EXPECT_EQ(is_held_by_another_consumer(consumer.error()), c.held);
    });
  }
  // The failures that come before a consume are never taken for a held queue.
  EXPECT_FALSE(is_held_by_another_consumer(QuorvantaError::rabbitmq("Failed to set QoS")));
}

TEST(RabbitMQPool, IdleQueueWithAnotherTtlIsMigratedAndLosesItsMessages) {
  ScopedVhost vhost;
  auto setup = testing::run_python(
      vhost, fmt::format("ch.queue_declare('{0}', arguments={{'x-message-ttl': 1000}})\n"
                         "ch.queue_declare('{0}.dlq', arguments={{'x-message-ttl': 5}})\n"
                         "for i in range(3): ch.basic_publish('', '{0}', b'old')\n",
                         kQueue));
  ASSERT_EQ(setup.status, 0) << setup.err;
  tallyglass::testing::LogCapture log;
  auto chosen = run_coro([&]() -> awaitable<std::string> {
    auto pool = co_await make_pool(vhost.url());
    auto queue =
        co_await pool->setup_fanout_with_unique_queue_ttl(kExchange, kBase, 5000, 60000, 10);
    co_return queue ? *queue : queue.error().to_string();
  });
  EXPECT_EQ(chosen, kQueue);
  auto queues = vhost.queues();
  EXPECT_EQ(queues[kQueue].messages, 0);
  EXPECT_EQ(queues[kQueue].arguments.at("x-message-ttl"), "long 5000");
  EXPECT_EQ(queues[kQueue + ".dlq"].arguments.at("x-message-ttl"), "long 60000");
  const std::vector<std::string> expected = {
      "INFO Found available queue '" + kQueue +
          "' (exists, 0 consumers) - ensuring queue/DLQ config is current",
      "WARN Queue " + kQueue + " exists with different arguments, deleting and recreating...",
      "INFO Deleted queue: " + kQueue,
      "INFO Recreated queue: " + kQueue + " with message TTL: 5000ms",
      "WARN DLQ " + kQueue + ".dlq exists with different arguments, deleting and recreating...",
      "INFO Deleted DLQ: " + kQueue + ".dlq",
      "INFO Recreated DLQ: " + kQueue + ".dlq with TTL: 60000ms",
      "INFO Bound queue " + kQueue + " to exchange " + kExchange,
  };
  auto lines = log.lines();
  std::vector<std::string> relevant;
  for (const auto& line : lines) {
    if (std::find(expected.begin(), expected.end(), line) != expected.end())
      relevant.push_back(line);
  }
  EXPECT_EQ(relevant, expected);  // each once, in this order
  EXPECT_EQ(log.count_prefix("INFO Created new queue"), 0u);

  // Declaring again with the same arguments is plain success.
  run_coro([&]() -> awaitable<void> {
    auto pool = co_await make_pool(vhost.url());
    auto again = co_await pool->setup_queues_with_message_ttl(kQueue, kQueue + ".dlq", 5000, 60000);
    EXPECT_TRUE(again);
  });
  EXPECT_EQ(log.count("INFO Declared queue: " + kQueue + " (message TTL: 5000ms)"), 1u);
}

TEST(RabbitMQPool, TtlBeyondTheSignedRangeIsRefusedBeforeAnythingIsSent) {
  ScopedVhost vhost;
  auto setup = testing::run_python(vhost,
                                   "ch.queue_declare('q', arguments={'x-message-ttl': 600000})\n"
                                   "ch.basic_publish('', 'q', b'kept')\n");
  ASSERT_EQ(setup.status, 0) << setup.err;
  // Sent as it is, the value would arrive negative; the broker would first find the argument
  // inequivalent, and the migration would delete the queue before failing.
  struct Case {
    std::uint64_t queue_ttl, dead_letter_ttl;
    std::string error;
  };
  const Case cases[] = {
      {UINT64_MAX, 60000,
       "RabbitMQ error: Failed to declare queue q: message TTL 18446744073709551615ms is out of "
       "range (at most 9223372036854775807ms)"},
      {5000, 9223372036854775808ULL,
       "RabbitMQ error: Failed to declare DLQ q.dlq: message TTL 9223372036854775808ms is out of "
       "range (at most 9223372036854775807ms)"},
  };
  for (const auto& c : cases) {
    auto text = run_coro([&]() -> awaitable<std::string> {
      auto pool = co_await make_pool(vhost.url());
      auto r = co_await pool->setup_queues_with_message_ttl("q", "q.dlq", c.queue_ttl,
                                                            c.dead_letter_ttl);
      co_return r ? std::string("declared") : r.error().to_string();
    });
    EXPECT_EQ(text, c.error);
  }
  auto queues = vhost.queues();
  EXPECT_EQ(queues["q"].messages, 1);  // untouched
  EXPECT_EQ(queues["q"].arguments.at("x-message-ttl"), "signedint 600000");
  EXPECT_FALSE(queues.contains("q.dlq"));
}

TEST(RabbitMQPool, RefusedPassiveCheckDeclaresNothing) {
  // A broker that refuses even to look at the queue (access refused, as an authorisation
  // backend may answer), played by a peer: no sign of a missing or busy queue, so the search
  // ends there.
  AmqpPeer peer([](const AmqpPeer::Method& m) {
    if (m.name == "queue.declare" && m.passive()) {
      return AmqpPeer::Reply::close_channel(403, "ACCESS_REFUSED - access to queue '" + m.target + "' refused");
    }
    return AmqpPeer::Reply::ok();
  });
  auto result = run_coro([&]() -> awaitable<std::string> {
    auto pool = co_await make_pool(peer.url());
    auto queue =
        co_await pool->setup_fanout_with_unique_queue_ttl(kExchange, kBase, 5000, 60000, 10);
    co_return queue ? *queue : queue.error().to_string();
  });
  EXPECT_EQ(result, "RabbitMQ error: Failed to check queue '" + kQueue + "': ACCESS_REFUSED - access to queue '" +
                        kQueue + "' refused (reply 403 to queue.declare)");
  for (const auto& m : peer.methods()) {
    EXPECT_FALSE(m.name == "queue.declare" && !m.passive()) << m.target;
    EXPECT_NE(m.name, "queue.bind");
  }
}

TEST(RabbitMQPool, UnknownExchangeIsRefusedBeforeAnyTraffic) {
  ScopedVhost vhost;
  const std::string known =
      "quorvanta.api.commands, quorvanta.alerts, quorvanta.alerts.enriched, "
      "quorvanta.alerts.evaluated, quorvanta.bars, quorvanta.candles, quorvanta.config.updates, "
      "quorvanta.market-data, quorvanta.news, quorvanta.news.context, quorvanta.pattern-alerts, "
      "quorvanta.universe.updates, quorvanta.volume-acceleration, quorvanta.watchlist.commands, "
      "quorvanta.luld, quorvanta.l2";
  for (std::string exchange : {"Quorvanta.alerts.evaluated", "quorvanta.alerts.evaluated ", "x"}) {
    SCOPED_TRACE(exchange);
    auto text = run_coro([&]() -> awaitable<std::string> {
      auto pool = co_await make_pool(vhost.url());
      auto bound = co_await pool->bind_queue_to_exchange("q", exchange);
      co_return bound ? std::string("bound") : bound.error().to_string();
    });
    EXPECT_EQ(text, "RabbitMQ error: Unknown exchange '" + exchange +
                        "'. Exchange must be declared in KNOWN_EXCHANGES whitelist "
                        "(common/src/rabbitmq). Known exchanges: " +
                        known);
  }
  EXPECT_TRUE(vhost.exchanges().empty());
}

TEST(RabbitMQPool, EnsureBindingRecreatesADeletedExchange) {
  ScopedVhost vhost;
  tallyglass::testing::LogCapture log;
  run_coro([&]() -> awaitable<void> {
    auto pool = co_await make_pool(vhost.url());
    auto queue =
        co_await pool->setup_fanout_with_unique_queue_ttl(kExchange, kBase, 5000, 60000, 10);
    EXPECT_TRUE(queue);
    EXPECT_TRUE(co_await pool->ensure_fanout_binding(kQueue, kExchange));
    EXPECT_EQ(log.count("DEBUG Verified binding: queue " + kQueue + " -> exchange " + kExchange),
              1u);

    EXPECT_EQ(testing::run_python(vhost, "ch.exchange_delete('" + kExchange + "')").status, 0);
    EXPECT_TRUE(vhost.bindings().empty());
    auto restored = co_await pool->ensure_fanout_binding(kQueue, kExchange);
    EXPECT_TRUE(restored) << restored.error().to_string();
    EXPECT_EQ(log.count("INFO Exchange " + kExchange + " not found while binding queue " + kQueue +
                        ", re-creating exchange"),
              1u);
    EXPECT_EQ(
        log.count("INFO Re-established binding: queue " + kQueue + " -> exchange " + kExchange),
        1u);
    EXPECT_THAT(vhost.bindings(), ::testing::ElementsAre(kExchange + " -> " + kQueue));

    EXPECT_EQ(testing::run_python(vhost, "ch.queue_delete('" + kQueue + "')").status, 0);
    auto lost = co_await pool->ensure_fanout_binding(kQueue, kExchange);
    EXPECT_THAT(lost.error().to_string(),
                ::testing::StartsWith("RabbitMQ error: Failed to bind queue " + kQueue +
                                      " to exchange " + kExchange +
                                      " after re-creating: NOT_FOUND - "
                                      "no queue '" +
                                      kQueue + "'"));
  });
}

TEST(RabbitMQPool, ConsumeSetsPrefetchAndTagAndReceives) {
  ScopedVhost vhost;
  tallyglass::testing::LogCapture log;
  run_coro([&]() -> awaitable<void> {
    auto pool = co_await make_pool(vhost.url());
    auto queue =
        co_await pool->setup_fanout_with_unique_queue_ttl(kExchange, kBase, 5000, 60000, 10);
    auto unlimited = co_await pool->consume(*queue, kBase, 0);
    EXPECT_TRUE(unlimited) << unlimited.error().to_string();
    auto limited = co_await pool->consume(*queue, "second", 7);
    EXPECT_TRUE(limited);
    auto consumers = testing::rabbitmqctl(
        {"list_consumers", "-p", vhost.name(), "consumer_tag", "prefetch_count"});
    EXPECT_THAT(consumers.out, HasSubstr(kBase + "\t0"));
    EXPECT_THAT(consumers.out, HasSubstr("second\t7"));
    EXPECT_EQ(log.count("INFO Started consuming from queue: " + kQueue + " (prefetch: 0)"), 1u);

    auto published =
        testing::run_python(vhost, "ch.basic_publish('" + kExchange + "', '', b'{\"alert\": 1}')");
    EXPECT_EQ(published.status, 0);
    auto item = co_await unlimited->next();
    if (!item) {
      item = co_await limited->next();
    }
    EXPECT_TRUE(item && *item);

    auto missing = co_await pool->consume("no-such-queue", kBase, 1);
    EXPECT_THAT(missing.error().to_string(),
                ::testing::StartsWith("RabbitMQ error: Failed to start consuming: NOT_FOUND - no "
                                      "queue 'no-such-queue'"));
  });
}

TEST(RabbitMQPool, ReconnectsAndReplacesTheSlotOnceForConcurrentCallers) {
  ScopedVhost vhost;
  tallyglass::testing::LogCapture log;
  run_coro(
      [&]() -> awaitable<void> {
        using namespace asio::experimental::awaitable_operators;
        auto pool = co_await make_pool(vhost.url());
        EXPECT_EQ(vhost.close_connections(), 1);
        // Let the I/O thread see the broker's close.
        for (int i = 0; i < 100 && vhost.connection_count() != 0; ++i) {
          std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        auto executor = co_await asio::this_coro::executor;
        auto first = asio::co_spawn(executor, pool->get_healthy_channel(), asio::use_awaitable);
        auto second = asio::co_spawn(executor, pool->get_healthy_channel(), asio::use_awaitable);
        auto [a, b] = co_await (std::move(first) && std::move(second));
        EXPECT_TRUE(a && a->is_connected());
        EXPECT_TRUE(b && b->is_connected());
      },
      2);
  EXPECT_EQ(log.count("WARN RabbitMQ connection is dead, attempting to reconnect..."), 1u);
  EXPECT_EQ(log.count("INFO Successfully reconnected to RabbitMQ"), 1u);
  EXPECT_EQ(log.count("WARN Replaced closed channel in pool slot 0 with new channel"), 1u);
}

}  // namespace
}  // namespace tallyglass::broker
