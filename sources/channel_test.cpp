#include "sources/channel.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_future.hpp>
#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <limits>
#include <string>
#include <thread>
#include <vector>

namespace tallyglass {
namespace {

using boost::asio::use_awaitable;
using namespace boost::asio::experimental::awaitable_operators;
using namespace std::chrono_literals;

// send and send_all never wait, so the capacity does not limit these tests' senders.
constexpr std::size_t kCapacity = 64;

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
    auto [sender, receiver] = make_channel<std::string>(pool.get_executor(), kCapacity);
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
  auto [sender, receiver] = make_channel<int>(pool.get_executor(), kCapacity);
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
  auto [sender, receiver] = make_channel<int>(pool.get_executor(), kCapacity);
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
  Doorbell bell(pool.get_executor(), 1);
  auto raced = boost::asio::co_spawn(
      pool,
      [&bell]() -> boost::asio::awaitable<std::size_t> {
        boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor, 1ms);
        auto first = co_await (wait_for_ring(bell) || timer.async_wait(use_awaitable));
        co_return first.index();
      },
      boost::asio::use_future);
  ASSERT_EQ(raced.get(), 1u) << "the timer should have won";
  EXPECT_TRUE(bell.try_send(boost::system::error_code{})) << "the ring was not kept";
  auto rung = boost::asio::co_spawn(
      pool, [&bell]() -> boost::asio::awaitable<void> { co_await wait_for_ring(bell); },
      boost::asio::use_future);
  EXPECT_EQ(rung.wait_for(5s), std::future_status::ready);
  pool.join();
}

// A sender that streams values with send_all_when_room into a small channel: it queues no more
// than the capacity, waits while the channel is full, goes on once the receiver has taken half,
// and leaves in its vector exactly what it did not queue when its wait is cut short.
TEST(ChannelTest, SenderWaitsWhileTheChannelIsFull) {
  constexpr std::size_t kSmall = 8;
  struct Case {
    const char* name;
    std::size_t take;          // values the receiver takes while the sender waits
    bool close_receiver;       // then the receiver goes away
    bool expect_sender_done;   // the sender's send_all_when_room has ended
    std::size_t left_unsent;   // values still in the sender's vector once it is over or cut short
  };
  const Case cases[] = {
      {.name = "full: nothing taken", .take = 0, .close_receiver = false,
       .expect_sender_done = false, .left_unsent = 12},
      {.name = "taken down to above half: still waiting", .take = 3, .close_receiver = false,
       .expect_sender_done = false, .left_unsent = 12},
      {.name = "drained to half: the rest is queued", .take = 4, .close_receiver = false,
       .expect_sender_done = false, .left_unsent = 8},
      {.name = "drained twice: everything queued", .take = 12, .close_receiver = false,
       .expect_sender_done = true, .left_unsent = 0},
      {.name = "receiver gone while the sender waits", .take = 0, .close_receiver = true,
       .expect_sender_done = true, .left_unsent = 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    boost::asio::thread_pool pool(2);
    auto strand = boost::asio::make_strand(pool);
    auto [sender, receiver] = make_channel<int>(pool.get_executor(), kSmall);
    std::vector<int> values;
    for (int i = 0; i < 20; ++i) values.push_back(i);
    std::atomic<bool> sender_done{false};
    std::atomic<bool> sent_result{true};
    // The sender's wait is raced against a "quit" timer that the test fires by cancelling it,
    // as a source races its waits against the shutdown signal.
    boost::asio::steady_timer quit(strand, std::chrono::hours(1));
    auto sending = boost::asio::co_spawn(
        strand,
        [&]() -> boost::asio::awaitable<void> {
          auto first = co_await (sender.send_all_when_room(values) ||
                                 quit.async_wait(boost::asio::as_tuple(use_awaitable)));
          if (first.index() == 0) {
            sent_result = std::get<0>(first);
            sender_done = true;
          }
        },
        boost::asio::use_future);

    auto queued_is = [&receiver](std::size_t expected) {
      for (int i = 0; i < 200; ++i) {
        if (receiver.queued() == expected) return true;
        std::this_thread::sleep_for(5ms);
      }
      return false;
    };
    ASSERT_TRUE(queued_is(kSmall)) << "the sender should fill the channel and stop there";
    std::vector<int> taken;
    // Taken as a slow screen would, one at a time, while the sender tops up.
    while (taken.size() < c.take) {
      if (auto v = receiver.try_receive()) {
        taken.push_back(*v);
      } else {
        std::this_thread::sleep_for(1ms);
      }
    }
    if (c.close_receiver) receiver.close();
    std::this_thread::sleep_for(50ms);  // time for a sender that was woken to go on
    EXPECT_EQ(sender_done.load(), c.expect_sender_done);
    if (!c.close_receiver) {
      EXPECT_LE(receiver.queued(), kSmall) << "a waiting sender never goes over the capacity";
    }
    // Quit: the wait ends at once, whatever the channel holds.
    boost::asio::post(strand, [&quit] { quit.cancel(); });
    ASSERT_EQ(sending.wait_for(5s), std::future_status::ready) << "quitting a full channel hung";
    sending.get();
    EXPECT_EQ(values.size(), c.left_unsent);
    if (c.close_receiver) {
      EXPECT_FALSE(sent_result.load());
    } else {
      // Nothing lost, nothing reordered: what was taken, then what is queued, then what the
      // sender kept are 0..19 in order.
      while (auto v = receiver.try_receive()) taken.push_back(*v);
      for (int v : values) taken.push_back(v);
      ASSERT_EQ(taken.size(), 20u);
      for (int i = 0; i < 20; ++i) EXPECT_EQ(taken[static_cast<std::size_t>(i)], i);
    }
    pool.join();
  }
}

// room() tells the broker's I/O thread, which must not wait, how much it may queue now.
TEST(ChannelTest, RoomIsWhatFitsAndUnlimitedOnceTheReceiverIsGone) {
  boost::asio::thread_pool pool(1);
  auto [sender, receiver] = make_channel<int>(pool.get_executor(), 4);
  EXPECT_EQ(sender.room(), 4u);
  std::vector<int> three = {1, 2, 3};
  EXPECT_TRUE(sender.send_all(three));
  EXPECT_EQ(sender.room(), 1u);
  EXPECT_TRUE(sender.send(4));
  EXPECT_TRUE(sender.send(5)) << "send never waits, even beyond the capacity";
  EXPECT_EQ(sender.room(), 0u);
  EXPECT_EQ(receiver.try_receive(), 1);
  EXPECT_EQ(sender.room(), 0u);
  EXPECT_EQ(receiver.try_receive(), 2);
  EXPECT_EQ(sender.room(), 1u);
  receiver.close();
  EXPECT_EQ(sender.room(), std::numeric_limits<std::size_t>::max());
  pool.join();
}

}  // namespace
}  // namespace tallyglass
