// async_rw_lock.h: AsyncRwLock, a fair read-write lock for coroutines on a multi-threaded
// io_context. Several readers may hold it at once, a writer alone. Fair: a waiting writer is
// served before readers that arrive after it, and waiters are served in arrival order.
// Waiting suspends the coroutine (no thread blocks); a granted waiter resumes on its own
// executor. A wait cannot be cancelled.
//
//   detail::AsyncRwLock lock;
//   {
//     auto guard = co_await lock.read();    // shared
//   }                                        // released at the end of the scope
//   auto guard = co_await lock.write();     // exclusive
#pragma once

#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/execution/outstanding_work.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/prefer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cstddef>
#include <deque>
#include <memory>
#include <mutex>
#include <utility>
#include <vector>

namespace tallyglass::broker::detail {

class AsyncRwLock {
 public:
  // Guard releases what it holds when it ends; move-only.
  class Guard {
   public:
    Guard() = default;
    Guard(AsyncRwLock* lock, bool writer) : lock_(lock), writer_(writer) {}
    Guard(Guard&& other) noexcept
        : lock_(std::exchange(other.lock_, nullptr)), writer_(other.writer_) {}
    Guard& operator=(Guard&& other) noexcept {
      if (this != &other) {
        release();
        lock_ = std::exchange(other.lock_, nullptr);
        writer_ = other.writer_;
      }
      return *this;
    }
    Guard(const Guard&) = delete;
    Guard& operator=(const Guard&) = delete;
    ~Guard() { release(); }
    void release() {
      if (lock_) std::exchange(lock_, nullptr)->release(writer_);
    }

   private:
    AsyncRwLock* lock_ = nullptr;
    bool writer_ = false;
  };

  AsyncRwLock() = default;
  AsyncRwLock(const AsyncRwLock&) = delete;
  AsyncRwLock& operator=(const AsyncRwLock&) = delete;

  boost::asio::awaitable<Guard> read() {
    co_await acquire(false);
    co_return Guard(this, false);
  }
  boost::asio::awaitable<Guard> write() {
    co_await acquire(true);
    co_return Guard(this, true);
  }

  // State for tests: readers holding the lock, and whether a writer holds it.
  std::size_t readers() const {
    std::lock_guard lock(mutex_);
    return readers_;
  }
  bool written() const {
    std::lock_guard lock(mutex_);
    return writer_;
  }

 private:
  struct Waiter {
    virtual ~Waiter() = default;
    virtual void grant() = 0;  // resumes the waiting coroutine on its executor
  };

  template <class Handler>
  struct HandlerWaiter final : Waiter {
    explicit HandlerWaiter(Handler h)
        : handler(std::move(h)),
          work(boost::asio::prefer(boost::asio::get_associated_executor(handler),
                                   boost::asio::execution::outstanding_work.tracked)) {}
    void grant() override {
      auto executor = std::move(work);
      boost::asio::post(executor, [h = std::move(handler)]() mutable { std::move(h)(); });
    }
    Handler handler;
    std::decay_t<decltype(boost::asio::prefer(
        std::declval<boost::asio::associated_executor_t<Handler>>(),
        boost::asio::execution::outstanding_work.tracked))>
        work;
  };

  struct Entry {
    bool writer;
    std::unique_ptr<Waiter> waiter;
  };

  boost::asio::awaitable<void> acquire(bool writer) {
    return boost::asio::async_initiate<const boost::asio::use_awaitable_t<>, void()>(
        [this, writer](auto handler) {
          auto waiter = std::make_unique<HandlerWaiter<decltype(handler)>>(std::move(handler));
          bool now = false;
          {
            std::lock_guard lock(mutex_);
            if (waiters_.empty() && !writer_ && (!writer || readers_ == 0)) {
              now = true;
              if (writer) {
                writer_ = true;
              } else {
                ++readers_;
              }
            } else {
              waiters_.push_back(Entry{writer, std::move(waiter)});
            }
          }
          if (now) waiter->grant();
        },
        boost::asio::use_awaitable);
  }

  void release(bool writer) {
    std::vector<std::unique_ptr<Waiter>> granted;
    {
      std::lock_guard lock(mutex_);
      if (writer) {
        writer_ = false;
      } else {
        --readers_;
      }
      // Serve the queue in order: a writer when nobody holds the lock, or the run of readers
      // at its head when no writer holds it.
      while (!waiters_.empty() && !writer_) {
        Entry& next = waiters_.front();
        if (next.writer) {
          if (readers_ != 0) break;
          writer_ = true;
        } else {
          ++readers_;
        }
        granted.push_back(std::move(next.waiter));
        waiters_.pop_front();
        if (writer_) break;
      }
    }
    for (auto& waiter : granted) waiter->grant();
  }

  mutable std::mutex mutex_;
  std::size_t readers_ = 0;
  bool writer_ = false;
  std::deque<Entry> waiters_;
};

}  // namespace tallyglass::broker::detail
