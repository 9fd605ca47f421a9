// The AMQP client against the real broker on loopback, each test in a virtual host of its own.
#include "broker/amqp_connection.h"

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <mutex>
#include <stdexcept>
#include <thread>
#include <vector>

#include "base/message_limit.h"
#include "broker/testing/amqp_peer.h"
#include "broker/testing/broker_test_support.h"

namespace tallyglass::broker {
namespace {

namespace asio = boost::asio;
using asio::awaitable;
using ::testing::HasSubstr;
using namespace asio::experimental::awaitable_operators;
using testing::AmqpPeer;
using testing::run_coro;
using testing::ScopedVhost;

awaitable<void> sleep_for(std::chrono::milliseconds d) {
  asio::steady_timer timer(co_await asio::this_coro::executor, d);
  co_await timer.async_wait(asio::use_awaitable);
}

TEST(AmqpConnection, DeclaresWithTypedArgumentsPublishesAndConsumes) {
  ScopedVhost vhost;
  auto received = run_coro([&]() -> awaitable<std::vector<std::string>> {
    auto conn = co_await AmqpConnection::open(vhost.url());
    EXPECT_TRUE(conn) << conn.error().message();
    EXPECT_TRUE(conn->is_connected());
    EXPECT_EQ(conn->heartbeat_seconds(), 60);  // the broker's proposal
    auto ch = co_await conn->open_channel();
    EXPECT_TRUE(ch);
    // (Tables are built outside co_await expressions: GCC 12 cannot keep an initializer
    // list's array across a suspension.)
    FieldTable arguments{{"x-flag", true},
                         {"x-int", std::int32_t{7}},
                         {"x-message-ttl", std::int64_t{5000}},
                         {"x-dead-letter-exchange", std::string()}};
    auto declared = co_await ch->queue_declare("q", {}, arguments);
    EXPECT_TRUE(declared) << declared.error().message();
    EXPECT_EQ(declared->queue, "q");
    PublishProperties json{.content_type = "application/json"};
    for (int i = 0; i < 3; ++i) {
      auto sent = co_await ch->basic_publish("", "q", "m" + std::to_string(i), json);
      EXPECT_TRUE(sent);
    }
    EXPECT_TRUE(co_await ch->basic_qos(2));
    auto consumer = co_await ch->basic_consume("q", "tag-1");
    EXPECT_TRUE(consumer) << consumer.error().message();
    EXPECT_EQ(consumer->tag(), "tag-1");
    std::vector<std::string> bodies;
    while (bodies.size() < 3) {
      auto item = co_await consumer->next();
      if (!item || !*item) break;
      bodies.push_back((*item)->body + "/" + (*item)->content_type + "/" + (*item)->consumer_tag);
      EXPECT_TRUE(consumer->ack((*item)->delivery_tag));
    }
    co_return bodies;
  });
  EXPECT_EQ(received,
            (std::vector<std::string>{"m0/application/json/tag-1", "m1/application/json/tag-1",
                                      "m2/application/json/tag-1"}));
  auto queues = vhost.queues();
  ASSERT_TRUE(queues.contains("q"));
  EXPECT_EQ(queues["q"].arguments,
            (std::map<std::string, std::string>{{"x-flag", "bool true"},
                                                {"x-int", "signedint 7"},
                                                {"x-message-ttl", "long 5000"},
                                                {"x-dead-letter-exchange", "longstr "}}));
  EXPECT_EQ(queues["q"].messages, 0);  // all acknowledged, the connection closed
}

TEST(AmqpConnection, RefusedMethodClosesOnlyItsChannelWithTheBrokersText) {
  ScopedVhost vhost;
  run_coro([&]() -> awaitable<void> {
    auto conn = co_await AmqpConnection::open(vhost.url());
    EXPECT_TRUE(conn);
    auto ch = co_await conn->open_channel();
    auto missing = co_await ch->queue_declare("nope", {.passive = true});
    EXPECT_FALSE(missing);
    EXPECT_EQ(broker_reply_name(missing.error()), "NOT_FOUND");
    EXPECT_EQ(missing.error().message(),
              fmt::format("NOT_FOUND - no queue 'nope' in vhost '{}' (reply 404 to queue.declare)",
                          vhost.name()));
    EXPECT_FALSE(ch->is_connected());
    auto again = co_await ch->queue_declare("q", {});
    EXPECT_FALSE(again);
    EXPECT_THAT(again.error().message(), HasSubstr("the channel is closed: NOT_FOUND - no queue"));
    EXPECT_FALSE(ch->basic_ack(1));

    auto bind = co_await (co_await conn->open_channel())->queue_bind("nope", "no-exchange", "");
    EXPECT_THAT(bind.error().message(), HasSubstr("NOT_FOUND - no exchange 'no-exchange'"));

    auto ch2 = co_await conn->open_channel();
    EXPECT_TRUE(ch2);
    FieldTable ttl100{{"x-message-ttl", std::int64_t{100}}};
    FieldTable ttl200{{"x-message-ttl", std::int64_t{200}}};
    EXPECT_TRUE(co_await ch2->queue_declare("q", {}, ttl100));
    auto other = co_await ch2->queue_declare("q", {}, ttl200);
    EXPECT_THAT(other.error().message(),
                HasSubstr("PRECONDITION_FAILED - inequivalent arg 'x-message-ttl'"));
    EXPECT_TRUE(conn->is_connected());
    EXPECT_TRUE((co_await conn->open_channel())->is_connected());
  });
}

TEST(AmqpConnection, ConsumesWhatAnIndependentClientPublishes) {
  ScopedVhost vhost;
  ASSERT_EQ(testing::run_python(vhost, "ch.queue_declare('q')").status, 0);
  run_coro([&]() -> awaitable<void> {
    auto conn = co_await AmqpConnection::open(vhost.url());
    auto ch = co_await conn->open_channel();
    EXPECT_TRUE(co_await ch->basic_qos(10));
    auto consumer = co_await ch->basic_consume("q", "");
    EXPECT_TRUE(consumer);
    EXPECT_THAT(consumer->tag(), HasSubstr("amq.ctag"));  // chosen by the broker
    std::thread publisher([&] {
      auto r = testing::run_python(
          vhost, "for i in range(200): ch.basic_publish('', 'q', ('x%d' % i).encode() * 300)");
      EXPECT_EQ(r.status, 0) << r.err;
    });
    for (int i = 0; i < 200; ++i) {
      auto item = co_await consumer->next();
      EXPECT_TRUE(item && *item);
      if (!item || !*item) break;
      std::string expected;
      for (int k = 0; k < 300; ++k) expected += "x" + std::to_string(i);
      EXPECT_EQ((*item)->body, expected);
      consumer->ack((*item)->delivery_tag);
    }
    publisher.join();
  });
  EXPECT_EQ(vhost.queues()["q"].messages, 0);
}

TEST(AmqpConnection, DroppedConsumerIsCancelledAndDroppedChannelClosed) {
  ScopedVhost vhost;
  run_coro([&]() -> awaitable<void> {
    auto conn = co_await AmqpConnection::open(vhost.url());
    auto ch = co_await conn->open_channel();
    co_await ch->queue_declare("q", {});
    {
      auto consumer = co_await ch->basic_consume("q", "c");
      EXPECT_TRUE(consumer);
      EXPECT_EQ(vhost.queues()["q"].consumers, 1);
    }
    co_await sleep_for(std::chrono::milliseconds(200));
    EXPECT_EQ(vhost.queues()["q"].consumers, 0);
    // The same tag can be used again on the channel once the consumer is gone.
    auto again = co_await ch->basic_consume("q", "c");
    EXPECT_TRUE(again) << again.error().message();
  });
}

TEST(AmqpConnection, DeletedQueueEndsTheConsumerStream) {
  ScopedVhost vhost;
  run_coro([&]() -> awaitable<void> {
    auto conn = co_await AmqpConnection::open(vhost.url());
    auto ch = co_await conn->open_channel();
    co_await ch->queue_declare("q", {});
    auto consumer = co_await ch->basic_consume("q", "c");
    auto deleted = testing::run_python(vhost, "ch.queue_delete('q')");
    EXPECT_EQ(deleted.status, 0) << deleted.err;
    auto item = co_await consumer->next();
    EXPECT_FALSE(item);  // the broker's basic.cancel ends the stream
    EXPECT_TRUE(consumer->at_end());
    EXPECT_TRUE(ch->is_connected());  // the channel stays open
  });
}

TEST(AmqpConnection, ConnectionClosedByTheBrokerEndsEverything) {
  ScopedVhost vhost;
  run_coro([&]() -> awaitable<void> {
    auto conn = co_await AmqpConnection::open(vhost.url());
    auto ch = co_await conn->open_channel();
    co_await ch->queue_declare("q", {});
    auto consumer = co_await ch->basic_consume("q", "c");
    EXPECT_EQ(vhost.close_connections(), 1);
    auto item = co_await consumer->next();
    EXPECT_TRUE(item && !*item);
    if (item && !*item) {
      EXPECT_THAT(item->error().message(), HasSubstr("CONNECTION_FORCED - closed by the test"));
    }
    EXPECT_FALSE(co_await consumer->next());
    EXPECT_FALSE(conn->is_connected());
    EXPECT_FALSE(ch->is_connected());
    auto later = co_await conn->open_channel();
    EXPECT_THAT(later.error().message(), HasSubstr("the connection is closed: connection closed by "
                                                 "the broker: CONNECTION_FORCED"));
  });
}

TEST(AmqpConnection, KeepsHeartbeatsGoingWhileIdle) {
  ScopedVhost vhost;
  run_coro([&]() -> awaitable<void> {
    auto conn = co_await AmqpConnection::open(vhost.url() + "?heartbeat=1");
    EXPECT_TRUE(conn);
    EXPECT_EQ(conn->heartbeat_seconds(), 1);
    // The broker closes a connection that sends nothing for three intervals.
    co_await sleep_for(std::chrono::seconds(5));
    EXPECT_TRUE(conn->is_connected());
    auto ch = co_await conn->open_channel();
    EXPECT_TRUE(ch) << ch.error().message();
  });
  EXPECT_EQ(vhost.connection_count(), 0);
}

TEST(AmqpConnection, OpeningFailuresSayWhy) {
  ScopedVhost vhost;
  struct Case {
    std::string url;
    std::string error;
  };
  const Case cases[] = {
      {"amqp://guest:wrong-secret@127.0.0.1:5672/" + vhost.name(),
       "cannot log in to 127.0.0.1:5672 as 'guest': ACCESS_REFUSED - Login was refused using "
       "authentication mechanism PLAIN. For details see the broker logfile. (reply 403)"},
      {"amqp://guest:guest@127.0.0.1:1/", "cannot connect to 127.0.0.1:1: a socket error occurred"},
      {"amqp://guest:guest@127.0.0.1:5672/no-such-vhost",
       "cannot log in to 127.0.0.1:5672 as 'guest': NOT_ALLOWED - vhost no-such-vhost not found "
       "(reply 530 to connection.open)"},
      {"amqp://guest:secret@127.0.0.1:5672/a/b",
       "invalid AMQP URL 'amqp://guest@127.0.0.1:5672/a/b': the virtual host must be one path "
       "segment (write '/' as %2f)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    auto error = run_coro([&]() -> awaitable<std::string> {
      auto conn = co_await AmqpConnection::open(c.url);
      co_return conn ? std::string("connected") : conn.error().message();
    });
    EXPECT_EQ(error, c.error);
    EXPECT_THAT(error, ::testing::Not(HasSubstr("secret")));
  }
}

awaitable<std::string> open_text(std::string url) {
  auto conn = co_await AmqpConnection::open(url);
  co_return conn ? std::string("connected") : conn.error().message();
}

// A login the broker never answers, given up by its caller: the call ends at once with the
// cancelled error and leaves nothing behind: no thread, and nothing for LeakSanitizer (the
// request held the caller's frame, which held the connection).
TEST(AmqpConnection, CancelledLoginEndsAtOnceAndLeavesNothingBehind) {
  testing::SilentListener silent;
  const std::string url = fmt::format("amqp://guest:guest@127.0.0.1:{}/", silent.port());
  const auto make = [url] { return open_text(url); };
  const auto unstick = [&silent] { silent.close(); };
  auto cancelled = testing::cancel_after(make, std::chrono::milliseconds(100), unstick);
  EXPECT_EQ(cancelled.outcome, "the call was cancelled");
  EXPECT_LT(cancelled.after_cancel, std::chrono::seconds(2));
  EXPECT_EQ(cancelled.threads_left, 0);
}

// UnansweredCall is a call that a broker leaves unanswered, and how far the client got.
struct UnansweredCall {
  std::string silent;  // the method the peer never answers; empty: the login (a silent socket)
  std::string error;   // the call's error
};

// unanswered_call runs the calls up to and including `silent` against the peer (or the silent
// listener's port) and returns the error of the one left unanswered, how long it took, and
// whether the connection was still up afterwards. A call still waiting after 40 s is cancelled.
struct Unanswered {
  std::string error;
  std::chrono::milliseconds took{0};
  bool connected_after = true;
};

awaitable<Unanswered> unanswered_call(std::string url, std::string silent) {
  Unanswered out;
  auto executor = co_await asio::this_coro::executor;
  const auto started = std::chrono::steady_clock::now();
  const auto fail = [&](const Error& error) {
    out.error = error.message();
    out.took = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started);
  };
  asio::steady_timer guard(executor, std::chrono::seconds(40));
  auto guarded = [&]<class T>(awaitable<T> call) -> awaitable<std::optional<T>> {
    auto raced = co_await (std::move(call) || guard.async_wait(asio::use_awaitable));
    if (raced.index() == 1) co_return std::nullopt;
    co_return std::move(std::get<0>(raced));
  };
  auto conn = co_await guarded(AmqpConnection::open(url));
  if (!conn) co_return Unanswered{.error = "still waiting after 40 s"};
  if (!*conn) {
    fail(conn->error());
    out.connected_after = false;
    co_return out;
  }
  auto ch = co_await guarded((*conn)->open_channel());
  if (!ch) co_return Unanswered{.error = "still waiting after 40 s"};
  if (!*ch) {
    fail(ch->error());
  } else {
    AmqpChannel channel = **ch;
    Result<void> outcome;
    if (silent == "queue.declare") {
      auto declared = co_await guarded(channel.queue_declare("q", {}));
      if (!declared) co_return Unanswered{.error = "still waiting after 40 s"};
      if (!*declared) outcome = declared->error();
    } else if (silent == "basic.qos") {
      auto qos = co_await guarded(channel.basic_qos(10));
      if (!qos) co_return Unanswered{.error = "still waiting after 40 s"};
      outcome = *qos;
    } else if (silent == "basic.consume") {
      auto consumer = co_await guarded(channel.basic_consume("q", "tag"));
      if (!consumer) co_return Unanswered{.error = "still waiting after 40 s"};
      if (!*consumer) outcome = consumer->error();
    }
    if (!outcome) fail(outcome.error());
  }
  out.connected_after = (*conn)->is_connected();
  co_return out;
}

// A broker that never answers a call: the login (a peer that takes the connection and says
// nothing), channel.open, a declaration, basic.qos, basic.consume. Each call fails after the
// bound, as if the connection had been lost, and the connection is marked dead for its owner
// to reconnect. The cases run side by side, each against a peer of its own.
TEST(AmqpConnection, ACallTheBrokerNeverAnswersFailsAfterTheBoundAndEndsTheConnection) {
  const std::string bound = "no answer from the broker within 10 seconds";
  const UnansweredCall cases[] = {
      {.silent = "", .error = "cannot log in to 127.0.0.1:{port} as 'guest': " + bound},
      {.silent = "channel.open", .error = "channel.open failed: " + bound},
      {.silent = "queue.declare", .error = "queue.declare failed: " + bound},
      {.silent = "basic.qos", .error = "basic.qos failed: " + bound},
      {.silent = "basic.consume", .error = "basic.consume failed: " + bound},
  };
  struct Run {
    std::unique_ptr<AmqpPeer> peer;
    std::unique_ptr<testing::SilentListener> listener;
    std::string url;
    Unanswered result;
  };
  std::vector<Run> runs(std::size(cases));
  std::vector<std::thread> threads;
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    Run& run = runs[i];
    if (cases[i].silent.empty()) {
      run.listener = std::make_unique<testing::SilentListener>();
      run.url = fmt::format("amqp://guest:guest@127.0.0.1:{}/", run.listener->port());
    } else {
      const std::string silent = cases[i].silent;
      run.peer = std::make_unique<AmqpPeer>([silent](const AmqpPeer::Method& m) {
        return m.name == silent ? AmqpPeer::Reply::silent() : AmqpPeer::Reply::ok();
      });
      run.url = run.peer->url();
    }
    threads.emplace_back([&run, silent = cases[i].silent] {
      run.result = run_coro([&] { return unanswered_call(run.url, silent); });
    });
  }
  for (auto& t : threads) t.join();
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    SCOPED_TRACE(cases[i].silent.empty() ? std::string("login") : cases[i].silent);
    const Run& run = runs[i];
    std::string expected = cases[i].error;
    if (run.listener) {
      expected.replace(expected.find("{port}"), 6, std::to_string(run.listener->port()));
    }
    EXPECT_EQ(run.result.error, expected);
    EXPECT_GE(run.result.took, std::chrono::milliseconds(9500));
    EXPECT_LT(run.result.took, std::chrono::seconds(20));
    EXPECT_FALSE(run.result.connected_after);
  }
}

TEST(AmqpConnection, WaitRacedAgainstATimerLosesNoDelivery) {
  ScopedVhost vhost;
  auto count = run_coro(
      [&]() -> awaitable<int> {
        using namespace asio::experimental::awaitable_operators;
        auto conn = co_await AmqpConnection::open(vhost.url());
        auto ch = co_await conn->open_channel();
        co_await ch->queue_declare("q", {});
        auto consumer = co_await ch->basic_consume("q", "c");
        auto pub = co_await conn->open_channel();
        int got = 0;
        int timeouts = 0;
        for (int i = 0; i < 50; ++i) {
          // Deliveries arrive while the wait is racing timers that often win.
          co_await pub->basic_publish("", "q", std::to_string(i));
          for (int turn = 0; turn < 3; ++turn) {
            asio::steady_timer timer(co_await asio::this_coro::executor,
                                     std::chrono::microseconds(50));
            auto which = co_await (consumer->wait() || timer.async_wait(asio::use_awaitable));
            timeouts += which.index() == 1 ? 1 : 0;
            while (auto item = consumer->try_next()) {
              EXPECT_TRUE(*item);
              if (*item) {
                EXPECT_EQ((*item)->body, std::to_string(got));
                consumer->ack((*item)->delivery_tag);
                ++got;
              }
            }
          }
        }
        while (got < 50) {
          auto item = co_await consumer->next();
          if (!item || !*item) break;
          EXPECT_EQ((*item)->body, std::to_string(got));
          ++got;
        }
        co_return got;
      },
      1);
  EXPECT_EQ(count, 50);
}

// Handled records what a delivery handler saw, from the I/O thread.
struct Handled {
  std::mutex mutex;
  std::vector<std::string> bodies;  // and "end" for each batch end
  std::vector<std::uint64_t> to_ack;
  std::vector<std::thread::id> threads;
  std::vector<std::string> ack_errors;
  std::vector<std::string> snapshot() {
    std::lock_guard lock(mutex);
    return bodies;
  }
};

TEST(AmqpConnection, HandlerTakesHeldDeliveriesInOrderAcksAtTheRunsEndAndStopsWhereItSays) {
  ScopedVhost vhost;
  auto handled = std::make_shared<Handled>();
  auto outcome = run_coro([&]() -> awaitable<std::vector<std::string>> {
    auto conn = co_await AmqpConnection::open(vhost.url());
    auto ch = co_await conn->open_channel();
    co_await ch->queue_declare("q", {});
    for (int i = 0; i < 5; ++i) co_await ch->basic_publish("", "q", "m" + std::to_string(i));
    auto consuming = co_await conn->open_channel();
    co_await consuming->basic_qos(10);
    // m0 to m2 are acknowledged at the end of their run; m3 stops the handler, unacknowledged,
    // and m4 is not taken at all. The held deliveries make one run.
    DeliveryHandler handler = [handled](const Delivery& d, DeliveryAcks&) {
      std::lock_guard lock(handled->mutex);
      handled->bodies.push_back(d.body);
      handled->threads.push_back(std::this_thread::get_id());
      if (d.body == "m3") return HandlerNext::Stop;
      handled->to_ack.push_back(d.delivery_tag);
      return HandlerNext::Continue;
    };
    DeliveryBatchEnd batch_end = [handled](DeliveryAcks& acks) {
      std::lock_guard lock(handled->mutex);
      handled->bodies.push_back("end");
      handled->threads.push_back(std::this_thread::get_id());
      for (std::uint64_t tag : handled->to_ack) {
        if (auto acked = acks.ack(tag); !acked) handled->ack_errors.push_back(acked.error().message());
      }
      handled->to_ack.clear();
    };
    ConsumeOptions options;
    auto consumer = co_await consuming->basic_consume("q", "c", options, std::move(handler),
                                                      std::move(batch_end));
    EXPECT_TRUE(consumer) << consumer.error().message();
    // Held until start_handling, although the broker has sent them by now.
    co_await sleep_for(std::chrono::milliseconds(300));
    EXPECT_TRUE(handled->snapshot().empty());
    consumer->start_handling();
    co_await consumer->wait();  // woken by the stop
    for (int i = 0; i < 100 && handled->snapshot().size() < 5; ++i) {
      co_await sleep_for(std::chrono::milliseconds(10));
    }
    EXPECT_FALSE(consumer->try_next());  // deliveries never come through the stream
    EXPECT_FALSE(consumer->at_end());
    // Dropping the consumer and its channel gives the unacknowledged ones back.
    consumer = Error("dropped");
    consuming = Error("dropped");
    auto again = co_await ch->basic_consume("q", "again");
    std::vector<std::string> redelivered;
    while (redelivered.size() < 2) {
      auto item = co_await again->next();
      if (!item || !*item) break;
      redelivered.push_back((*item)->body + ((*item)->redelivered ? " redelivered" : ""));
      again->ack((*item)->delivery_tag);
    }
    co_return redelivered;
  });
  EXPECT_EQ(handled->snapshot(), (std::vector<std::string>{"m0", "m1", "m2", "m3", "end"}));
  EXPECT_TRUE(handled->ack_errors.empty());
  for (const auto& id : handled->threads) EXPECT_EQ(id, handled->threads.front());
  EXPECT_EQ(outcome, (std::vector<std::string>{"m3 redelivered", "m4 redelivered"}));
  EXPECT_EQ(vhost.queues()["q"].messages, 0);
}

TEST(AmqpConnection, HandlerThatThrowsEndsTheStreamWithAnErrorAndTakesNothingMore) {
  ScopedVhost vhost;
  auto handled = std::make_shared<Handled>();
  auto messages = run_coro([&]() -> awaitable<std::string> {
    auto conn = co_await AmqpConnection::open(vhost.url());
    auto ch = co_await conn->open_channel();
    co_await ch->queue_declare("q", {});
    DeliveryHandler handler = [handled](const Delivery& d, DeliveryAcks&) -> HandlerNext {
      {
        std::lock_guard lock(handled->mutex);
        handled->bodies.push_back(d.body);
      }
      throw std::runtime_error("cannot take " + d.body);
    };
    DeliveryBatchEnd batch_end;
    ConsumeOptions options;
    auto consumer =
        co_await ch->basic_consume("q", "c", options, std::move(handler), std::move(batch_end));
    consumer->start_handling();
    co_await ch->basic_publish("", "q", "a");
    co_await ch->basic_publish("", "q", "b");
    auto item = co_await consumer->next();
    std::string text = item && !*item ? item->error().message() : "no error";
    EXPECT_FALSE(co_await consumer->next());  // the stream ended
    EXPECT_TRUE(conn->is_connected());
    co_return text;
  });
  EXPECT_EQ(messages, "the delivery handler failed: cannot take a");
  EXPECT_EQ(handled->snapshot(), (std::vector<std::string>{"a"}));
  EXPECT_EQ(vhost.queues()["q"].messages, 2);  // neither was acknowledged
}

// What a consumer is given of a delivery, the body only when it was kept.
struct Seen {
  std::uint64_t body_size = 0;
  bool body_dropped = false;
  std::string body;
  bool operator==(const Seen&) const = default;
};

void PrintTo(const Seen& seen, std::ostream* os) {
  *os << "{size " << seen.body_size << (seen.body_dropped ? ", dropped" : "") << ", body of "
      << seen.body.size() << " bytes}";
}

// A body over the limit is never held: it is read and dropped, and the delivery handed on with an
// empty body, through a handler and through the stream alike; the next one arrives whole.
TEST(AmqpConnection, BodiesOverTheLimitAreDroppedAndTheNextArrivesWhole) {
  ScopedVhost vhost;
  struct Case {
    std::string name;
    std::uint64_t size;
    bool dropped;
  };
  const Case cases[] = {
      {"empty", 0, false},
      {"at the limit", kMaxMessageBytes, false},
      {"one byte over", kMaxMessageBytes + 1, true},
      {"64 MiB", std::uint64_t{64} << 20, true},
      {"a normal one after it", 300, false},
  };
  auto body_of = [](const Case& c) {
    // Kept bodies differ from byte to byte, so that a frame lost or repeated shows.
    std::string body(static_cast<std::size_t>(c.size), '\0');
    for (std::size_t i = 0; i < body.size(); ++i) body[i] = static_cast<char>('a' + i % 23);
    return body;
  };
  auto handled = std::make_shared<std::pair<std::mutex, std::vector<Seen>>>();
  auto streamed = run_coro([&]() -> awaitable<std::vector<Seen>> {
    auto conn = co_await AmqpConnection::open(vhost.url());
    auto ch = co_await conn->open_channel();
    co_await ch->exchange_declare("x", "fanout", ExchangeDeclareOptions{});
    for (const char* queue : {"streamed", "handled"}) {
      co_await ch->queue_declare(queue, {});
      co_await ch->queue_bind(queue, "x", "");
    }
    DeliveryHandler handler = [handled](const Delivery& d, DeliveryAcks& acks) {
      {
        std::lock_guard lock(handled->first);
        handled->second.push_back({d.body_size, d.body_dropped, d.body});
      }
      (void)acks.ack(d.delivery_tag);
      return HandlerNext::Continue;
    };
    DeliveryBatchEnd batch_end;
    ConsumeOptions options;
    auto handling_channel = co_await conn->open_channel();
    auto handling = co_await handling_channel->basic_consume("handled", "h", options,
                                                             std::move(handler), std::move(batch_end));
    EXPECT_TRUE(handling) << handling.error().message();
    handling->start_handling();
    auto streaming_channel = co_await conn->open_channel();
    auto streaming = co_await streaming_channel->basic_consume("streamed", "s");
    EXPECT_TRUE(streaming) << streaming.error().message();

    auto publisher = co_await AmqpConnection::open(vhost.url());
    auto pub = co_await publisher->open_channel();
    for (const Case& c : cases) {
      auto sent = co_await pub->basic_publish("x", "", body_of(c));
      EXPECT_TRUE(sent) << c.name;
    }
    std::vector<Seen> seen;
    while (seen.size() < std::size(cases)) {
      auto item = co_await streaming->next();
      EXPECT_TRUE(item && *item);
      if (!item || !*item) break;
      seen.push_back({(*item)->body_size, (*item)->body_dropped, (*item)->body});
      streaming->ack((*item)->delivery_tag);
    }
    for (int i = 0; i < 300; ++i) {
      {
        std::lock_guard lock(handled->first);
        if (handled->second.size() >= std::size(cases)) break;
      }
      co_await sleep_for(std::chrono::milliseconds(100));
    }
    EXPECT_TRUE(conn->is_connected());
    co_return seen;
  });
  std::lock_guard lock(handled->first);
  for (const auto& [path, got] : {std::pair{"stream", &streamed}, std::pair{"handler", &handled->second}}) {
    SCOPED_TRACE(path);
    ASSERT_EQ(got->size(), std::size(cases));
    for (std::size_t i = 0; i < std::size(cases); ++i) {
      const Case& c = cases[i];
      SCOPED_TRACE(c.name);
      EXPECT_EQ((*got)[i], (Seen{c.size, c.dropped, c.dropped ? std::string() : body_of(c)}));
    }
  }
  auto queues = vhost.queues();
  EXPECT_EQ(queues["streamed"].messages, 0);
  EXPECT_EQ(queues["handled"].messages, 0);
}

// Batches counts the batch ends of a handler that holds its deliveries until it is told there
// is room, and acknowledges them from the batch end then.
struct Batches {
  std::mutex mutex;
  int ends = 0;
  bool room = false;
  std::vector<std::uint64_t> held;
  std::vector<std::string> ack_errors;
  int count() {
    std::lock_guard lock(mutex);
    return ends;
  }
};

DeliveryHandler holding_handler(std::shared_ptr<Batches> batches) {
  return [batches](const Delivery& d, DeliveryAcks&) {
    std::lock_guard lock(batches->mutex);
    batches->held.push_back(d.delivery_tag);
    return d.body == "stop" ? HandlerNext::Stop : HandlerNext::Continue;
  };
}

DeliveryBatchEnd releasing_batch_end(std::shared_ptr<Batches> batches) {
  return [batches](DeliveryAcks& acks) {
    std::lock_guard lock(batches->mutex);
    ++batches->ends;
    if (!batches->room) return;
    for (std::uint64_t tag : batches->held) {
      if (auto acked = acks.ack(tag); !acked) batches->ack_errors.push_back(acked.error().message());
    }
    batches->held.clear();
  };
}

TEST(AmqpConnection, RequestedBatchEndRunsWithoutADeliveryAndNotOnceTheConsumerIsGone) {
  ScopedVhost vhost;
  auto first = std::make_shared<Batches>();
  auto second = std::make_shared<Batches>();
  run_coro([&]() -> awaitable<void> {
    auto conn = co_await AmqpConnection::open(vhost.url());
    auto ch = co_await conn->open_channel();
    co_await ch->queue_declare("q", {});
    co_await ch->queue_declare("q2", {});
    // A call awaited on the same connection: requests run in order, so a batch end asked for
    // before it has run when it returns.
    auto round_trip = [&]() -> awaitable<void> {
      auto passive = co_await ch->queue_declare("q", {.passive = true});
      EXPECT_TRUE(passive) << passive.error().message();
    };
    ConsumeOptions options;
    auto handler = holding_handler(first);
    auto batch_end = releasing_batch_end(first);
    auto consumer = co_await ch->basic_consume("q", "c", options, std::move(handler),
                                               std::move(batch_end));
    consumer->start_handling();
    co_await ch->basic_publish("", "q", "m0");
    for (int i = 0; i < 300 && first->count() < 1; ++i) {
      co_await sleep_for(std::chrono::milliseconds(10));
    }
    EXPECT_EQ(first->count(), 1);  // the run of m0: no room, m0 is held

    // Room appears: one more batch end, with no delivery, acknowledges the held one.
    {
      std::lock_guard lock(first->mutex);
      first->room = true;
    }
    consumer->request_batch_end();
    co_await round_trip();
    EXPECT_EQ(first->count(), 2);
    for (int i = 0; i < 100 && vhost.queues()["q"].messages != 0; ++i) {
      co_await sleep_for(std::chrono::milliseconds(50));
    }
    EXPECT_EQ(vhost.queues()["q"].messages, 0);

    // A consumer whose handler never had a delivery gets its batch end too.
    auto handler2 = holding_handler(second);
    auto batch_end2 = releasing_batch_end(second);
    auto untouched = co_await ch->basic_consume("q2", "c2", options, std::move(handler2),
                                                std::move(batch_end2));
    untouched->start_handling();
    untouched->request_batch_end();
    co_await round_trip();
    EXPECT_EQ(second->count(), 1);

    // Gone: the handler stopped (its last run's batch end is its last), or the broker cancelled
    // the consumer (its queue deleted), or the connection closed.
    co_await ch->basic_publish("", "q", "stop");
    for (int i = 0; i < 300 && first->count() < 3; ++i) {
      co_await sleep_for(std::chrono::milliseconds(10));
    }
    EXPECT_EQ(first->count(), 3);
    consumer->request_batch_end();
    auto deleted = testing::run_python(vhost, "ch.queue_delete('q2')");
    EXPECT_EQ(deleted.status, 0) << deleted.err;
    while (!untouched->at_end()) co_await untouched->wait();
    untouched->request_batch_end();
    co_await round_trip();
    EXPECT_EQ(first->count(), 3);
    EXPECT_EQ(second->count(), 1);

    EXPECT_EQ(vhost.close_connections(), 1);
    auto ended = co_await consumer->next();  // the stream's error
    EXPECT_TRUE(ended && !*ended);
    consumer->request_batch_end();
    AmqpConsumer moved = std::move(*consumer);
    consumer->request_batch_end();  // moved from
    moved.request_batch_end();
    co_await sleep_for(std::chrono::milliseconds(100));
    EXPECT_EQ(first->count(), 3);
  });
  EXPECT_TRUE(first->ack_errors.empty());
}

}  // namespace
}  // namespace tallyglass::broker
