/*
 * Runs the shutdown signal across real threads: a reader waits in a coroutine on a pool while the
 * test thread, or a thread it starts, raises the signal or drops writers. wait_for_change hands
 * back a future holding the result of changed() and the value read afterwards, so (true, true)
 * means raised and (false, false) means that the writers are gone. Waits on the future are
 * bounded, which turns a lost wake-up into a failure instead of a hang.
 */
#include "sources/shutdown_signal.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_future.hpp>
#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <thread>

namespace tallyglass {
namespace {

using namespace std::chrono_literals;

// Waits in a coroutine on the pool; returns what changed() reported and the value read after.
std::future<std::pair<bool, bool>> wait_for_change(boost::asio::thread_pool& pool,
                                                   ShutdownReader reader) {
  // The reader came in by value, so its bell is registered before the coroutine starts, and a
  // raise right after this call cannot slip past it.
  return boost::asio::co_spawn(
      pool,
      [reader = std::move(reader)]() mutable -> boost::asio::awaitable<std::pair<bool, bool>> {
        bool changed = co_await reader.changed();
        co_return std::pair{changed, reader.is_raised()};
      },
      boost::asio::use_future);
}

TEST(ShutdownSignalTest, WaitEndsWhenRaisedFromAnotherThread) {
  boost::asio::thread_pool pool(2);
  auto [writer, reader] = make_shutdown_signal(pool.get_executor());
  EXPECT_FALSE(reader.is_raised());
  auto waited = wait_for_change(pool, reader);
  // The timeout is the expected outcome: with nothing stored and a writer alive, the wait must
  // still be pending.
  ASSERT_EQ(waited.wait_for(50ms), std::future_status::timeout) << "ended without a change";
  std::thread raiser([&writer = writer] { EXPECT_TRUE(writer.raise()); });
  raiser.join();
  ASSERT_EQ(waited.wait_for(5s), std::future_status::ready);
  EXPECT_EQ(waited.get(), std::pair(true, true));
  pool.join();
}

TEST(ShutdownSignalTest, RaiseBeforeTheWaitIsNotMissed) {
  boost::asio::thread_pool pool(2);
  auto [writer, reader] = make_shutdown_signal(pool.get_executor());
  writer.raise();
  // The raise moved the store counter from 0 to 1 while this reader has seen 0. The copy passed on
  // below keeps that 0, so its wait ends without needing a ring.
  EXPECT_TRUE(reader.has_changed());
  auto waited = wait_for_change(pool, reader);
  ASSERT_EQ(waited.wait_for(5s), std::future_status::ready);
  EXPECT_EQ(waited.get(), std::pair(true, true));
  pool.join();
}

TEST(ShutdownSignalTest, WaitEndsWithFailureWhenEveryWriterIsGone) {
  boost::asio::thread_pool pool(2);
  auto [writer, reader] = make_shutdown_signal(pool.get_executor());
  // The copy brings the writer count to 2. The first release leaves 1 and the wait goes on; the
  // second leaves 0 and ends it.
  ShutdownWriter second = writer;  // the Ctrl+C watcher's copy
  auto waited = wait_for_change(pool, reader);
  writer.release();
  ASSERT_EQ(waited.wait_for(100ms), std::future_status::timeout) << "one writer is still alive";
  second.release();
  ASSERT_EQ(waited.wait_for(5s), std::future_status::ready);
  EXPECT_EQ(waited.get(), std::pair(false, false));
  pool.join();
}

TEST(ShutdownSignalTest, RaiseReportsWhetherAnyReaderIsLeft) {
  boost::asio::thread_pool pool(1);
  auto [writer, reader] = make_shutdown_signal(pool.get_executor());
  // Two readers now exist. Each is then moved into a block-scoped variable, whose destruction
  // takes its bell off the list.
  ShutdownReader copy = reader;
  { ShutdownReader gone = std::move(reader); }
  EXPECT_TRUE(writer.raise());
  { ShutdownReader gone = std::move(copy); }
  // No bell is left to ring, so the result is false, but the value is stored all the same.
  EXPECT_FALSE(writer.raise());
  EXPECT_TRUE(writer.is_raised());
  pool.join();
}

TEST(ShutdownSignalTest, AMovedFromWriterGivesAReaderOfNoSignal) {
  boost::asio::thread_pool pool(1);
  auto [writer, reader] = make_shutdown_signal(pool.get_executor());
  // Takes the state along with its place in the writer count, leaving `writer` without a signal.
  ShutdownWriter kept = std::move(writer);
  ShutdownReader orphan = writer.subscribe();  // NOLINT(bugprone-use-after-move): the case tested
  EXPECT_FALSE(orphan.is_raised());
  EXPECT_FALSE(writer.raise());
  auto waited = wait_for_change(pool, orphan);
  ASSERT_EQ(waited.wait_for(5s), std::future_status::ready);
  EXPECT_EQ(waited.get(), std::pair(false, false));
  // The signal itself is untouched: the writer that was moved to still raises it.
  EXPECT_TRUE(kept.raise());
  EXPECT_TRUE(reader.is_raised());
  pool.join();
}

}  // namespace
}  // namespace tallyglass
