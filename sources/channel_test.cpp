#include "sources/channel.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_future.hpp>
#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

namespace tallyglass {
namespace {

using boost::asio::use_awaitable;
using namespace boost::asio::experimental::awaitable_operators;
using namespace std::chrono_literals;

TEST(ChannelTest, DeliversEveryValueInOrderThenTheEnd) {
  struct Case {
    const char* name;
    int count;
    bool send_before_receiving;  // everything is queued before the receiver starts
    int run = 1;                 // values per send_all (1: one send each)
  };
  const Case cases[] = {
      {.name = "empty stream", .count = 0, .send_before_receiving = false},
      {.name = "queued then dropped", .count = 1000, .send_before_receiving = true},
      {.name = "sent while receiving", .count = 20000, .send_before_receiving = false},
      {.name = "sent in runs while receiving", .count = 20000, .send_before_receiving = false,
       .run = 7},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    boost::asio::thread_pool pool(2);
    auto [sender, receiver] = make_channel<std::string>(pool.get_executor());
    auto produce = [&sender, count = c.count, run = c.run] {
      std::vector<std::string> values;
      for (int i = 0; i < count; ++i) {
        if (run == 1) {
          EXPECT_TRUE(sender.send(std::to_string(i)));
          continue;
        }
        values.push_back(std::to_string(i));
        if (values.size() == static_cast<std::size_t>(run) || i + 1 == count) {
          EXPECT_TRUE(sender.send_all(values));
          EXPECT_TRUE(values.empty());
        }
      }
      sender.close();
    };
    std::thread producer;
    if (c.send_before_receiving) {
      produce();
    } else {
      producer = std::thread(produce);
    }
    auto received = boost::asio::co_spawn(
        pool,
        [&receiver]() -> boost::asio::awaitable<std::vector<std::string>> {
          std::vector<std::string> values;
          while (auto value = co_await receiver.receive()) values.push_back(std::move(*value));
          // The end stays the end.
          EXPECT_FALSE((co_await receiver.receive()).has_value());
          co_return values;
        },
        boost::asio::use_future);
    auto values = received.get();
    if (producer.joinable()) producer.join();
    ASSERT_EQ(values.size(), static_cast<std::size_t>(c.count));
    for (int i = 0; i < c.count; ++i) ASSERT_EQ(values[i], std::to_string(i));
    pool.join();
  }
}

TEST(ChannelTest, SendFailsSilentlyOnceTheReceiverIsGone) {
  boost::asio::thread_pool pool(1);
  auto [sender, receiver] = make_channel<int>(pool.get_executor());
  EXPECT_TRUE(sender.send(1));
  EXPECT_FALSE(sender.is_closed());
  receiver.close();
  EXPECT_TRUE(sender.is_closed());
  EXPECT_FALSE(sender.send(2));
  EXPECT_FALSE(sender.send(3));
  std::vector<int> more = {4, 5};
  EXPECT_FALSE(sender.send_all(more));
  EXPECT_TRUE(more.empty()) << "values sent into a closed channel are dropped";
  pool.join();
}

// A wait raced against a short timer and cancelled over and over must not lose or reorder
// values that arrive meanwhile from another thread.
TEST(ChannelTest, RacedWaitLosesNothing) {
  boost::asio::thread_pool pool(2);
  auto [sender, receiver] = make_channel<int>(pool.get_executor());
  constexpr int kCount = 5000;
  std::thread producer([&sender] {
    std::vector<int> run;
    for (int i = 0; i < kCount; ++i) {
      // Single sends and runs of three, so that both kinds of wake-up meet the race.
      if (i % 6 < 3) {
        sender.send(i);
      } else {
        run.push_back(i);
        if (run.size() == 3) sender.send_all(run);
      }
      if (i % 64 == 0) std::this_thread::sleep_for(50us);
      if (i % 500 == 0) std::this_thread::sleep_for(3ms);  // long enough for the timer to win
    }
    sender.close();
  });
  auto received = boost::asio::co_spawn(
      boost::asio::make_strand(pool),  // races run on a strand
      [&receiver]() -> boost::asio::awaitable<std::pair<std::vector<int>, int>> {
        std::vector<int> values;
        int timeouts = 0;
        auto executor = co_await boost::asio::this_coro::executor;
        while (!receiver.at_end()) {
          boost::asio::steady_timer timer(executor, 20us);
          auto first = co_await (receiver.wait() || timer.async_wait(use_awaitable));
          if (first.index() == 1) ++timeouts;
          while (auto value = receiver.try_receive()) values.push_back(*value);
        }
        co_return std::pair{values, timeouts};
      },
      boost::asio::use_future);
  auto [values, timeouts] = received.get();
  producer.join();
  ASSERT_EQ(values.size(), static_cast<std::size_t>(kCount));
  for (int i = 0; i < kCount; ++i) ASSERT_EQ(values[i], i);
  EXPECT_GT(timeouts, 0) << "the race never cancelled a wait; the test proves nothing";
  pool.join();
}

// A wait that was cancelled must leave the bell able to hold the next ring for a receiver that
// starts waiting later; otherwise a send between the receiver's check and its wait is missed.
TEST(ChannelTest, BellHoldsARingAfterACancelledWait) {
  boost::asio::thread_pool pool(1);
  detail::Doorbell bell(pool.get_executor(), 1);
  auto raced = boost::asio::co_spawn(
      pool,
      [&bell]() -> boost::asio::awaitable<std::size_t> {
        boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor, 1ms);
        auto first = co_await (detail::wait_for_ring(bell) || timer.async_wait(use_awaitable));
        co_return first.index();
      },
      boost::asio::use_future);
  ASSERT_EQ(raced.get(), 1u) << "the timer should have won";
  EXPECT_TRUE(bell.try_send(boost::system::error_code{})) << "the ring was not kept";
  auto rung = boost::asio::co_spawn(
      pool, [&bell]() -> boost::asio::awaitable<void> { co_await detail::wait_for_ring(bell); },
      boost::asio::use_future);
  EXPECT_EQ(rung.wait_for(5s), std::future_status::ready);
  pool.join();
}

}  // namespace
}  // namespace tallyglass
