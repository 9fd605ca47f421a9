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

#include "broker/testing/broker_test_support.h"

namespace tallyglass::broker {
namespace {

namespace asio = boost::asio;
using asio::awaitable;
using ::testing::HasSubstr;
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
    EXPECT_TRUE(conn) << conn.error().message;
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
    EXPECT_TRUE(declared) << declared.error().message;
    EXPECT_EQ(declared->queue, "q");
    PublishProperties json{.content_type = "application/json"};
    for (int i = 0; i < 3; ++i) {
      auto sent = co_await ch->basic_publish("", "q", "m" + std::to_string(i), json);
      EXPECT_TRUE(sent);
    }
    EXPECT_TRUE(co_await ch->basic_qos(2));
    auto consumer = co_await ch->basic_consume("q", "tag-1");
    EXPECT_TRUE(consumer) << consumer.error().message;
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
    EXPECT_EQ(missing.error().reply_code, 404);
    EXPECT_EQ(missing.error().message,
              fmt::format("NOT_FOUND - no queue 'nope' in vhost '{}' (reply 404 to queue.declare)",
                          vhost.name()));
    EXPECT_FALSE(ch->is_connected());
    auto again = co_await ch->queue_declare("q", {});
    EXPECT_FALSE(again);
    EXPECT_THAT(again.error().message, HasSubstr("the channel is closed: NOT_FOUND - no queue"));
    EXPECT_FALSE(ch->basic_ack(1));

    auto bind = co_await (co_await conn->open_channel())->queue_bind("nope", "no-exchange", "");
    EXPECT_THAT(bind.error().message, HasSubstr("NOT_FOUND - no exchange 'no-exchange'"));

    auto ch2 = co_await conn->open_channel();
    EXPECT_TRUE(ch2);
    FieldTable ttl100{{"x-message-ttl", std::int64_t{100}}};
    FieldTable ttl200{{"x-message-ttl", std::int64_t{200}}};
    EXPECT_TRUE(co_await ch2->queue_declare("q", {}, ttl100));
    auto other = co_await ch2->queue_declare("q", {}, ttl200);
    EXPECT_THAT(other.error().message,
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
    EXPECT_TRUE(again) << again.error().message;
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
      EXPECT_THAT(item->error().message, HasSubstr("CONNECTION_FORCED - closed by the test"));
    }
    EXPECT_FALSE(co_await consumer->next());
    EXPECT_FALSE(conn->is_connected());
    EXPECT_FALSE(ch->is_connected());
    auto later = co_await conn->open_channel();
    EXPECT_THAT(later.error().message, HasSubstr("the connection is closed: connection closed by "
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
    EXPECT_TRUE(ch) << ch.error().message;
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
      co_return conn ? std::string("connected") : conn.error().message;
    });
    EXPECT_EQ(error, c.error);
    EXPECT_THAT(error, ::testing::Not(HasSubstr("secret")));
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
        if (auto acked = acks.ack(tag); !acked) handled->ack_errors.push_back(acked.error().message);
      }
      handled->to_ack.clear();
    };
    ConsumeOptions options;
    auto consumer = co_await consuming->basic_consume("q", "c", options, std::move(handler),
                                                      std::move(batch_end));
    EXPECT_TRUE(consumer) << consumer.error().message;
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
    consumer = AmqpError{"dropped"};
    consuming = AmqpError{"dropped"};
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
    std::string text = item && !*item ? item->error().message : "no error";
    EXPECT_FALSE(co_await consumer->next());  // the stream ended
    EXPECT_TRUE(conn->is_connected());
    co_return text;
  });
  EXPECT_EQ(messages, "the delivery handler failed: cannot take a");
  EXPECT_EQ(handled->snapshot(), (std::vector<std::string>{"a"}));
  EXPECT_EQ(vhost.queues()["q"].messages, 2);  // neither was acknowledged
}

}  // namespace
}  // namespace tallyglass::broker
