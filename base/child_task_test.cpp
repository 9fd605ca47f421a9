#include "base/child_task.h"

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/experimental/channel.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <stdexcept>
#include <thread>
#include <vector>

namespace tallyglass {
namespace {

namespace asio = boost::asio;
using asio::awaitable;
using asio::use_awaitable;
using namespace asio::experimental::awaitable_operators;
using namespace std::chrono_literals;

// Coroutines here may resume on either thread: no SCOPED_TRACE across a co_await (its trace
// stack belongs to one thread).
// Runs `test` on a strand of an io_context served by two threads; rethrows its exception.
void run_test(std::function<awaitable<void>()> test) {
  asio::io_context io;
  std::exception_ptr failure;
  asio::co_spawn(asio::make_strand(io), test(), [&](std::exception_ptr e) { failure = e; });
  std::thread second([&] { io.run(); });
  io.run();
  second.join();
  if (failure) std::rethrow_exception(failure);
}

awaitable<void> sleep_for(std::chrono::milliseconds duration) {
  asio::steady_timer timer(co_await asio::this_coro::executor, duration);
  co_await timer.async_wait(use_awaitable);
}

TEST(ChildTask, OutcomesComeBackAsResults) {
  run_test([]() -> awaitable<void> {
    auto ex = co_await asio::this_coro::executor;

    auto value = ChildTask<int>::spawn(ex, []() -> awaitable<int> { co_return 7; }());
    Result<int> seven = co_await value.join();
    EXPECT_EQ(seven.value(), 7);
    EXPECT_EQ(value.take().error().message(), "the task's result was already taken");

    // A child returning a Result gives that Result, not a Result of a Result.
    auto failed = ChildTask<Result<int>>::spawn(
        ex, []() -> awaitable<Result<int>> { co_return Error("refused"); }());
    Result<int> refused = co_await failed.join();
    EXPECT_EQ(refused.error().message(), "refused");

    auto nothing = ChildTask<void>::spawn(ex, []() -> awaitable<void> { co_return; }());
    EXPECT_TRUE(co_await nothing.join());

    struct Case {
      const char* context;
      const char* message;
    };
    for (Case c : {Case{"", "boom"}, Case{"WebSocket receive error", "WebSocket receive error: boom"}}) {
      auto thrown = ChildTask<Result<void>>::spawn(
          ex,
          []() -> awaitable<Result<void>> {
            co_await sleep_for(1ms);
            throw std::runtime_error("boom");
          }(),
          c.context);
      Result<void> end = co_await thrown.join();
      EXPECT_FALSE(end) << "context " << c.context;
      if (!end) {
        EXPECT_EQ(end.error().message(), c.message) << "context " << c.context;
      }
    }
  });
}

TEST(ChildTask, RacedWaitNeverLosesTheEnd) {
  run_test([]() -> awaitable<void> {
    auto ex = co_await asio::this_coro::executor;
    // Children end at different moments while the owner keeps racing their end against short
    // timers; every end must be seen, whichever branch wins each race.
    for (int round = 0; round < 200; ++round) {
      auto child = ChildTask<int>::spawn(
          asio::make_strand(ex),
          [](int n) -> awaitable<int> {
            co_await sleep_for(std::chrono::milliseconds(n % 3));
            co_return n;
          }(round));
      int races = 0;
      while (!child.done()) {
        asio::steady_timer tick(ex, std::chrono::microseconds(100 * (round % 7)));
        co_await (child.wait() || tick.async_wait(use_awaitable));
        if (++races > 10000) throw std::runtime_error("the end of the child was lost");
      }
      co_await child.wait();  // at once, and again
      EXPECT_EQ(child.take().value(), round);
    }
  });
}

// Several coroutines waiting for one child's end at the same time all see it.
TEST(ChildTask, EveryWaiterSeesTheEnd) {
  run_test([]() -> awaitable<void> {
    auto ex = co_await asio::this_coro::executor;
    asio::experimental::channel<void(boost::system::error_code)> gate(ex, 1);
    auto child = ChildTask<void>::spawn(ex, [](auto& gate) -> awaitable<void> {
      co_await gate.async_receive(use_awaitable);
    }(gate));
    constexpr int kWaiters = 3;
    std::atomic<int> begun{0};
    std::vector<asio::strand<asio::any_io_executor>> strands;
    std::vector<ChildTask<void>> waiters;
    for (int i = 0; i < kWaiters; ++i) {
      strands.push_back(asio::make_strand(ex));
      waiters.push_back(ChildTask<void>::spawn(
          strands.back(), [](const ChildTask<void>& child, std::atomic<int>& begun) -> awaitable<void> {
            ++begun;
            co_await child.wait();
          }(child, begun)));
    }
    // A waiter begins and reaches its wait in one turn of its strand: once it has begun, the
    // next turn of that strand comes after it is waiting.
    for (int polls = 0; begun.load() < kWaiters && polls < 5000; ++polls) co_await sleep_for(1ms);
    EXPECT_EQ(begun.load(), kWaiters) << "a waiter never began";
    for (auto& strand : strands) co_await asio::post(strand, use_awaitable);
    gate.try_send(boost::system::error_code{});
    asio::steady_timer limit(ex, 5s);
    for (auto& waiter : waiters) {
      co_await (waiter.wait() || limit.async_wait(use_awaitable));
      EXPECT_TRUE(waiter.done()) << "a waiter never woke";
    }
    EXPECT_TRUE(child.done());
    for (auto& waiter : waiters) {
      waiter.cancel();  // ends a waiter left asleep, so the test ends either way
      co_await waiter.wait();
    }
  });
}

TEST(ChildTask, RunThenJoinEndsTheChildOnEveryWayOut) {
  enum class Exit { Value, Exception };
  for (Exit exit : {Exit::Value, Exit::Exception}) {
    SCOPED_TRACE(exit == Exit::Value ? "value" : "exception");
    run_test([exit]() -> awaitable<void> {
      auto ex = co_await asio::this_coro::executor;
      std::atomic<bool> borrowed_alive{true};
      std::atomic<bool> child_saw_alive_at_end{false};
      {
        // The child borrows `borrowed_alive` and waits "for ever" unless cancelled.
        auto child = ChildTask<void>::spawn(
            ex,
            [](std::atomic<bool>& alive, std::atomic<bool>& seen) -> awaitable<void> {
              struct Report {
                std::atomic<bool>& alive;
                std::atomic<bool>& seen;
                ~Report() { seen = alive.load(); }
              } report{alive, seen};
              co_await sleep_for(std::chrono::hours(1));
            }(borrowed_alive, child_saw_alive_at_end),
            "reader");
        try {
          int value = co_await run_then_join(child, [exit]() -> awaitable<int> {
            co_await sleep_for(1ms);
            if (exit == Exit::Exception) throw std::runtime_error("the loop failed");
            co_return 5;
          }());
          EXPECT_EQ(exit, Exit::Value);
          EXPECT_EQ(value, 5);
        } catch (const std::runtime_error& e) {
          EXPECT_EQ(exit, Exit::Exception);
          EXPECT_STREQ(e.what(), "the loop failed");
        }
        // Joined before run_then_join gave its value or exception.
        EXPECT_TRUE(child.done());
        auto end = child.take();
        EXPECT_FALSE(end);
        if (!end) {
          EXPECT_TRUE(end.error().message().starts_with("reader: ")) << end.error().message();
        }
      }
      EXPECT_TRUE(child_saw_alive_at_end);
      borrowed_alive = false;
    });
  }
}

TEST(ChildTask, RunThenJoinUsesTheGivenStop) {
  run_test([]() -> awaitable<void> {
    auto ex = co_await asio::this_coro::executor;
    // The child ends by itself once a flag is set; stop sets it instead of cancelling.
    auto stop_requested = std::make_shared<std::atomic<bool>>(false);
    auto child = ChildTask<int>::spawn(
        asio::make_strand(ex), [](std::shared_ptr<std::atomic<bool>> flag) -> awaitable<int> {
          int turns = 0;
          while (!*flag) {
            co_await sleep_for(1ms);
            ++turns;
          }
          co_return turns;
        }(stop_requested));
    auto stop = [stop_requested](const ChildTask<int>&) { *stop_requested = true; };
    co_await run_then_join(child, sleep_for(5ms), stop);
    EXPECT_TRUE(child.done());
    auto turns = child.take();
    EXPECT_TRUE(turns) << turns.error().full_text();  // ended by itself, not cancelled
    if (turns) {
      EXPECT_GT(*turns, 0);
    }
  });
}

}  // namespace
}  // namespace tallyglass
