/*
 * Exercises the lock with concurrent coroutines, once for order and once for exclusion. The order
 * test holds the lock for writing while three tasks queue up, then reads from a journal how they
 * were served. The exclusion test lets sixteen workers mix reads and writes and counts overlaps.
 * Both start their tasks detached, with references to locals of the test, so they have to wait
 * until the counter shows every task done before those locals go.
 */
#include "broker/detail/async_rw_lock.h"

#include <gtest/gtest.h>

#include <atomic>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <mutex>
#include <string>
#include <vector>

#include "broker/testing/broker_test_support.h"

namespace tallyglass::broker::detail {
namespace {

namespace asio = boost::asio;
using asio::awaitable;

awaitable<void> pause(std::chrono::milliseconds d) {
  asio::steady_timer timer(co_await asio::this_coro::executor, d);
  co_await timer.async_wait(asio::use_awaitable);
}

struct Journal {
  std::mutex mutex;
  std::vector<std::string> order;
  void note(std::string what) {
    std::lock_guard guard(mutex);
    order.push_back(std::move(what));
  }
};

awaitable<void> hold(AsyncRwLock& lock, Journal& journal, std::string name, bool writer) {
  AsyncRwLock::Guard guard;
  if (writer) {
    guard = co_await lock.write();
  } else {
    guard = co_await lock.read();
  }
  journal.note(name + " in");
  co_await pause(std::chrono::milliseconds(30));
  // Noted while the guard is still held, so the "in" of a task that waits for this one cannot come
  // before it.
  journal.note(name + " out");
}

// spawn starts the task at once on the executor and counts its end.
void spawn(asio::any_io_executor executor, awaitable<void> task, std::atomic<int>& done) {
  asio::co_spawn(executor, std::move(task), [&done](std::exception_ptr error) {
    if (error) ADD_FAILURE() << "task failed";
    ++done;
  });
}

awaitable<void> wait_for(std::atomic<int>& done, int count) {
  while (done.load() < count) co_await pause(std::chrono::milliseconds(5));
}

TEST(AsyncRwLock, ServesWaitersInArrivalOrderWritersBeforeLaterReaders) {
  AsyncRwLock lock;
  Journal journal;
  std::atomic<int> done{0};
  testing::run_coro(
      [&]() -> awaitable<void> {
        auto executor = co_await asio::this_coro::executor;
        auto first = co_await lock.write();
        // While the writer holds the lock: a reader, a writer and a reader queue up, in order.
        spawn(executor, hold(lock, journal, "r1", false), done);
        // The pause gives each task time to join the queue before the next one starts, which fixes
        // the arrival order.
        co_await pause(std::chrono::milliseconds(20));
        spawn(executor, hold(lock, journal, "w2", true), done);
        co_await pause(std::chrono::milliseconds(20));
        spawn(executor, hold(lock, journal, "r3", false), done);
        co_await pause(std::chrono::milliseconds(20));
        EXPECT_TRUE(journal.order.empty());
        // This lets in r1 alone, as w2 stands between the two readers; had r3 overtaken w2, its
        // "in" could fall before "r1 out".
        first.release();
        co_await wait_for(done, 3);
      },
      4);
  EXPECT_EQ(journal.order,
            (std::vector<std::string>{"r1 in", "r1 out", "w2 in", "w2 out", "r3 in", "r3 out"}));
}

struct Counters {
  std::atomic<int> readers{0};
  std::atomic<int> writers{0};
  std::atomic<int> max_readers{0};
  std::atomic<int> violations{0};
  long value = 0;  // changed only under the write lock
};

awaitable<void> worker(AsyncRwLock& lock, Counters& c, int t) {
  for (int i = 0; i < 50; ++i) {
    if ((t + i) % 4 == 0) {
      auto guard = co_await lock.write();
      if (c.writers.fetch_add(1) != 0 || c.readers.load() != 0) ++c.violations;
      ++c.value;
      c.writers.fetch_sub(1);
    } else {
      auto guard = co_await lock.read();
      int now = c.readers.fetch_add(1) + 1;
      int seen = c.max_readers.load();
      // A failed exchange reloads seen, so the loop ends once another reader has recorded as much.
      while (now > seen && !c.max_readers.compare_exchange_weak(seen, now)) {
      }
      if (c.writers.load() != 0) ++c.violations;
      co_await pause(std::chrono::milliseconds(1));  // hold it across a wake-up
      c.readers.fetch_sub(1);
    }
  }
}

TEST(AsyncRwLock, WritersExcludeEveryoneReadersShare) {
  AsyncRwLock lock;
  Counters counters;
  std::atomic<int> done{0};
  testing::run_coro(
      [&]() -> awaitable<void> {
        auto executor = co_await asio::this_coro::executor;
        for (int t = 0; t < 16; ++t) spawn(executor, worker(lock, counters, t), done);
        co_await wait_for(done, 16);
      },
      4);
  EXPECT_EQ(counters.violations.load(), 0);
  // For each i, 4 of the 16 values of t make (t + i) % 4 zero, so 50 rounds give 200 writes; a
  // smaller value would mean lost increments.
  EXPECT_EQ(counters.value, 16 * 50 / 4);
  EXPECT_GT(counters.max_readers.load(), 1);  // readers did share the lock
  EXPECT_EQ(lock.readers(), 0u);
  EXPECT_FALSE(lock.written());
}

}  // namespace
}  // namespace tallyglass::broker::detail
