// The broker layer through a relay in front of the real RabbitMQ: amqps with a test
// certificate authority (trusted through SSL_CERT_FILE), and a broker that becomes unreachable.
#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <chrono>
#include <cstdlib>
#include <future>
#include <optional>
#include <string>
#include <vector>

#include "broker/amqp_connection.h"
#include "broker/rabbitmq_pool.h"
#include "broker/testing/broker_test_support.h"
#include "tests/broker/tcp_relay.h"
#include "base/testing/log_capture.h"
#include "tests/sources/test_certificates.h"

namespace tallyglass::broker {
namespace {

namespace asio = boost::asio;
using asio::awaitable;
using ::testing::HasSubstr;
using testing::run_coro;
using testing::ScopedVhost;

std::string open_error(const std::string& url) {
  return run_coro([&]() -> awaitable<std::string> {
    auto conn = co_await AmqpConnection::open(url);
    if (!conn) co_return conn.error().message();
    auto channel = co_await conn->open_channel();
    co_return channel ? std::string("connected") : channel.error().message();
  });
}

TEST(BrokerOverTls, VerifiesTheChainAndTheNameOrAddress) {
  ScopedVhost vhost;
  auto ca = tallyglass::testing::TestAuthority::create("tallyglass broker test CA");
  tallyglass::testing::TempFile ca_file(ca.certificate_pem());
  tallyglass::testing::TcpRelay good(ca.issue({"127.0.0.1"}, {"localhost"}));
  tallyglass::testing::TcpRelay other_name(ca.issue({"10.9.8.7"}, {"other.example"}));
  auto url = [&](const std::string& host, unsigned short port) {
    return fmt::format("amqps://guest:guest@{}:{}/{}", host, port, vhost.name());
  };

  ::setenv("SSL_CERT_FILE", ca_file.path().c_str(), 1);
  EXPECT_EQ(open_error(url("127.0.0.1", good.port())), "connected");  // the IP address
  EXPECT_EQ(open_error(url("localhost", good.port())), "connected");  // the DNS name
  std::string wrong_ip = open_error(url("127.0.0.1", other_name.port()));
  EXPECT_THAT(wrong_ip, ::testing::StartsWith(
                            fmt::format("cannot connect to 127.0.0.1:{}: ", other_name.port())));
  std::string wrong_name = open_error(url("localhost", other_name.port()));
  EXPECT_THAT(wrong_name, ::testing::StartsWith(
                              fmt::format("cannot connect to localhost:{}: ", other_name.port())));

  ::unsetenv("SSL_CERT_FILE");  // the test CA is not among the built-in roots
  std::string untrusted = open_error(url("127.0.0.1", good.port()));
  EXPECT_THAT(untrusted,
              ::testing::StartsWith(fmt::format("cannot connect to 127.0.0.1:{}: ", good.port())));
  EXPECT_EQ(vhost.connection_count(), 0);
}

TEST(BrokerUnreachable, EveryCallFailsAfterOneAttempt) {
  ScopedVhost vhost;
  tallyglass::testing::TcpRelay relay;
  const std::string url =
      fmt::format("amqp://guest:guest@127.0.0.1:{}/{}", relay.port(), vhost.name());
  tallyglass::testing::LogCapture log;
  const std::string dead = "WARN RabbitMQ connection is dead, attempting to reconnect...";
  std::size_t dead_before_calls = 0;
  run_coro([&]() -> awaitable<void> {
    RabbitMQPoolSettings settings{.url = url, .pool_size = 1};
    auto pool = co_await RabbitMQPool::create(settings);
    EXPECT_TRUE(pool);
    relay.stop();
    // Wait until the I/O thread has seen the connection end.
    for (int i = 0; i < 200; ++i) {
      auto channel = co_await (*pool)->create_channel_internal();
      if (!channel) break;
    }
    // The call that found the end may have failed on the socket before the connection was known
    // dead, so only the calls below are counted.
    dead_before_calls = log.count(dead);
    const std::string refused = fmt::format(
        "RabbitMQ error: Failed to reconnect to RabbitMQ: cannot connect to 127.0.0.1:{}: a socket "
        "error occurred",
        relay.port());
    auto direct = co_await (*pool)->create_channel_internal();
    EXPECT_EQ(direct.error().to_string(), refused);
    auto healthy = co_await (*pool)->get_healthy_channel();
    EXPECT_EQ(healthy.error().to_string(),
              "RabbitMQ error: Failed to create replacement channel for slot 0: " + refused);
    auto consumer = co_await (*pool)->consume("q", "tag", 1);
    EXPECT_EQ(consumer.error().to_string(), refused);
  });
  // One attempt per call, no retry inside the pool: one reconnection for each of the three calls.
  EXPECT_EQ(log.count(dead), dead_before_calls + 3);
  EXPECT_EQ(log.count_prefix("WARN Replaced closed channel"), 0u);
}

// Several broker addresses: each connection tries them in turn, starting after the address tried
// last, and names the node it reached; a round that finds none fails with every address's error.
TEST(BrokerAddresses, EachConnectionStartsAfterTheAddressTriedLast) {
  ScopedVhost vhost;
  tallyglass::testing::TcpRelay relay;
  tallyglass::testing::TcpRelay gone;
  gone.stop();
  const std::string via_relay =
      fmt::format("amqp://guest:guest@127.0.0.1:{}/{}", relay.port(), vhost.name());
  const std::string logged_relay = fmt::format("amqp://guest@127.0.0.1:{}/{}", relay.port(), vhost.name());
  tallyglass::testing::LogCapture log;
  std::size_t seen = 0;
  // news is what was logged since the last look, DEBUG lines left out.
  auto news = [&] {
    std::vector<std::string> lines;
    const auto all = log.lines();
    for (std::size_t i = seen; i < all.size(); ++i) {
      if (!all[i].starts_with("DEBUG")) lines.push_back(all[i]);
    }
    seen = all.size();
    return lines;
  };
  using Lines = std::vector<std::string>;
  run_coro([&]() -> awaitable<void> {
    auto executor = co_await asio::this_coro::executor;
    // reconnected makes calls until one has reconnected the pool.
    auto reconnected = [&](RabbitMQPool& pool) -> awaitable<bool> {
      for (int i = 0; i < 200; ++i) {
        auto channel = co_await pool.create_channel_internal();
        if (channel && log.count("INFO Successfully reconnected to RabbitMQ") > 0) co_return true;
        asio::steady_timer pause(executor, std::chrono::milliseconds(50));
        co_await pause.async_wait(asio::use_awaitable);
      }
      co_return false;
    };
    RabbitMQPoolSettings settings{.url = via_relay + "," + vhost.url(), .pool_size = 1};
    auto pool = co_await RabbitMQPool::create(settings);
    if (!pool) {
      ADD_FAILURE() << pool.error().to_string();
      co_return;
    }
    EXPECT_EQ(news(), (Lines{fmt::format("INFO Connecting to RabbitMQ: {}, amqp://guest@127.0.0.1:5672/{}",
                                         logged_relay, vhost.name()),
                             "INFO Connected to RabbitMQ",
                             fmt::format("INFO Using RabbitMQ node 127.0.0.1:{}", relay.port())}));

    // The node in use goes: the next connection starts with the address after it.
    relay.stop();
    EXPECT_TRUE(co_await reconnected(**pool));
    EXPECT_EQ(news(), (Lines{"WARN RabbitMQ connection is dead, attempting to reconnect...",
                             "INFO Successfully reconnected to RabbitMQ",
                             "INFO Using RabbitMQ node 127.0.0.1:5672"}));

    // That one goes too: the round starts over with the first address, which fails now.
    EXPECT_GE(vhost.close_connections(), 1);
    EXPECT_TRUE(co_await reconnected(**pool));
    EXPECT_EQ(news(), (Lines{"WARN RabbitMQ connection is dead, attempting to reconnect...",
                             fmt::format("WARN Failed to connect to RabbitMQ address {}: cannot connect to "
                                         "127.0.0.1:{}: a socket error occurred",
                                         logged_relay, relay.port()),
                             "INFO Successfully reconnected to RabbitMQ",
                             "INFO Using RabbitMQ node 127.0.0.1:5672"}));

    RabbitMQPoolSettings none{
        .url = fmt::format("amqp://guest:guest@127.0.0.1:{}/v, amqp://guest:guest@127.0.0.1:{}/v",
                           relay.port(), gone.port()),
        .pool_size = 1};
    auto failed = co_await RabbitMQPool::create(none);
    EXPECT_FALSE(failed);
    if (!failed) {
      EXPECT_EQ(failed.error().to_string(),
                fmt::format("RabbitMQ error: Failed to connect: cannot connect to 127.0.0.1:{}: a socket error "
                            "occurred; cannot connect to 127.0.0.1:{}: a socket error occurred",
                            relay.port(), gone.port()));
    }
  });
}

// A broker that stops answering while its TCP connection stays up: letting go of a consumer, its
// channel and the connection, in the order a consumer's owner does, still ends. The cancel and
// the closes are sent; their answers are waited for briefly, not for ever.
TEST(BrokerUnreachable, LettingGoEndsWhenTheBrokerNoLongerAnswers) {
  ScopedVhost vhost;
  tallyglass::testing::TcpRelay relay;
  const std::string url =
      fmt::format("amqp://guest:guest@127.0.0.1:{}/{}", relay.port(), vhost.name());
  auto let_go = std::async(std::launch::async, [&] {
    run_coro([&]() -> awaitable<void> {
      std::optional<AmqpConnection> connection;
      std::optional<AmqpChannel> channel;
      std::optional<AmqpConsumer> consumer;
      auto opened = co_await AmqpConnection::open(url);
      if (!opened) {
        ADD_FAILURE() << opened.error().message();
        co_return;
      }
      connection.emplace(std::move(*opened));
      auto channel_opened = co_await connection->open_channel();
      if (!channel_opened) {
        ADD_FAILURE() << channel_opened.error().message();
        co_return;
      }
      channel.emplace(std::move(*channel_opened));
      QueueDeclareOptions exclusive{.exclusive = true, .auto_delete = true};
      auto declared = co_await channel->queue_declare("frozen", exclusive);
      EXPECT_TRUE(declared) << declared.error().message();
      auto consuming = co_await channel->basic_consume("frozen", "frozen-consumer");
      if (!consuming) {
        ADD_FAILURE() << consuming.error().message();
        co_return;
      }
      consumer.emplace(std::move(*consuming));
      relay.freeze();
      consumer.reset();
      channel.reset();
      connection.reset();  // the connection's thread ends with its last handle
    });
  });
  // A generous ceiling: without a bound, the cancel would wait for an answer that never comes.
  ASSERT_EQ(let_go.wait_for(std::chrono::seconds(60)), std::future_status::ready);
  let_go.get();
}

// A broker that stops answering while a call waits for its answer (a queue declared, then
// nothing more comes back): dropping the last handle of the connection does not wait for the
// heartbeats to give up on the broker. The call in flight fails and the I/O thread ends.
TEST(BrokerUnreachable, DroppingTheConnectionEndsACallTheBrokerNeverAnswers) {
  ScopedVhost vhost;
  tallyglass::testing::TcpRelay relay;
  const std::string url =
      fmt::format("amqp://guest:guest@127.0.0.1:{}/{}", relay.port(), vhost.name());
  auto dropped = std::async(std::launch::async, [&] {
    return run_coro([&]() -> awaitable<std::string> {
      auto executor = co_await asio::this_coro::executor;
      std::optional<AmqpConnection> connection;
      std::optional<AmqpChannel> channel;
      auto opened = co_await AmqpConnection::open(url);
      if (!opened) co_return "open: " + opened.error().message();
      connection.emplace(std::move(*opened));
      auto channel_opened = co_await connection->open_channel();
      if (!channel_opened) co_return "channel: " + channel_opened.error().message();
      channel.emplace(std::move(*channel_opened));
      relay.freeze();
      // The declaration holds no handle: the connection ends with the handles below.
      auto outcome = std::make_shared<std::promise<std::string>>();
      QueueDeclareOptions exclusive{.exclusive = true, .auto_delete = true};
      auto declare = channel->queue_declare("unanswered", exclusive);
      asio::co_spawn(executor, std::move(declare),
                     [outcome](std::exception_ptr e, Result<QueueDeclareOk> declared) {
                       if (e) outcome->set_value("an exception");
                       else outcome->set_value(declared ? "declared" : declared.error().message());
                     });
      // Long enough for the request to reach the I/O thread and block in it.
      asio::steady_timer settle(executor, std::chrono::milliseconds(300));
      co_await settle.async_wait(asio::use_awaitable);
      channel.reset();
      connection.reset();  // the last handle: waits for the I/O thread to end
      auto result = outcome->get_future();
      for (int turns = 0;
           turns < 100 && result.wait_for(std::chrono::seconds(0)) != std::future_status::ready;
           ++turns) {
        asio::steady_timer turn(executor, std::chrono::milliseconds(20));
        co_await turn.async_wait(asio::use_awaitable);
      }
      if (result.wait_for(std::chrono::seconds(0)) != std::future_status::ready) {
        co_return "no answer to the call";
      }
      co_return result.get();
    });
  });
  // Far below the minutes the heartbeats take to give up on a silent broker.
  ASSERT_EQ(dropped.wait_for(std::chrono::seconds(30)), std::future_status::ready)
      << "dropping the connection waited for the silent broker";
  const std::string outcome = dropped.get();
  EXPECT_THAT(outcome, HasSubstr("queue.declare failed"));
}

awaitable<std::string> declare_text(AmqpChannel channel, std::string queue) {
  QueueDeclareOptions exclusive{.exclusive = true, .auto_delete = true};
  auto declared = co_await channel.queue_declare(queue, exclusive);
  co_return declared ? std::string("declared") : declared.error().message();
}

// A declaration the broker never answers (the relay forwards nothing more after the login),
// given up by its caller: the call ends at once with the cancelled error and keeps nothing of
// the caller; the connection stays usable for its owner, who lets it go afterwards.
TEST(BrokerUnreachable, CancelledDeclarationEndsAtOnceAndLeavesNothingBehind) {
  ScopedVhost vhost;
  tallyglass::testing::TcpRelay relay;
  const std::string url =
      fmt::format("amqp://guest:guest@127.0.0.1:{}/{}", relay.port(), vhost.name());
  std::optional<AmqpConnection> connection;
  std::optional<AmqpChannel> channel;
  const std::string opened = run_coro([&]() -> awaitable<std::string> {
    auto conn = co_await AmqpConnection::open(url);
    if (!conn) co_return "open: " + conn.error().message();
    connection.emplace(std::move(*conn));
    auto ch = co_await connection->open_channel();
    if (!ch) co_return "channel: " + ch.error().message();
    channel.emplace(std::move(*ch));
    co_return "open";
  });
  ASSERT_EQ(opened, "open");
  relay.freeze();
  const auto make = [&channel] { return declare_text(*channel, "unanswered"); };
  const auto unstick = [&relay] { relay.stop(); };
  auto cancelled = testing::cancel_after(make, std::chrono::milliseconds(100), unstick);
  EXPECT_EQ(cancelled.outcome, "the call was cancelled");
  EXPECT_LT(cancelled.after_cancel, std::chrono::seconds(2));
  EXPECT_EQ(cancelled.threads_left, 0);
  EXPECT_TRUE(connection->is_connected());
  channel.reset();
  connection.reset();  // the declaration under way fails under the reaper; nobody takes it
}

}  // namespace
}  // namespace tallyglass::broker
