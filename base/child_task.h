// child_task.h: ChildTask, a coroutine spawned by an owner that waits for its end on every way
// out. The child's return value, or the exception that ended it, comes back as a Result.
//
// Rules it keeps:
// - A child never outlives what it borrows: its owner joins it (waits for its end) before the
//   borrowed objects go, on every path, exceptions included. run_then_join does that for a
//   body of code; see below.
// - `wait()` can be raced (`a || b`) without losing the end, and any number of coroutines may
//   wait at once: the end is a flag read under a lock, and the wake-up that goes with it carries
//   no data.
// - An exception that ends the child is turned into an Error once, where the child completes:
//   its message is the exception's text, after the failure context given to spawn.
// - `executor` must be a strand (or a context run by one thread): cancel() hands the
//   cancellation to the child through it.
//
//   auto strand = co_await boost::asio::this_coro::executor;          // a strand
//   auto reader = tallyglass::ChildTask<Result<void>>::spawn(
//       strand, read_messages(stream), "WebSocket receive error");   // borrows `stream`
//   Result<void> end = co_await tallyglass::run_then_join(reader, [&]() -> awaitable<Result<void>> {
//     co_await (reader.wait() || other_work());   // raceable
//     if (reader.done()) co_return reader.take();
//     ...
//   }());
//   // here the reader has ended, whichever way the body ended
//
// A child of type Result<U> gives Result<U> (not Result<Result<U>>); one of type U gives
// Result<U>, and one of type void gives Result<void>.
#pragma once

#include "base/doorbell.h"
#include "base/error.h"

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <exception>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>

namespace tallyglass {

namespace detail {

template <class T>
struct ChildResult {
  using type = Result<T>;
};
template <class U>
struct ChildResult<boost::system::result<U, Error>> {
  using type = Result<U>;
};

template <class R>
struct ChildState {
  ChildState(boost::asio::any_io_executor ex, std::string context)
      : executor(std::move(ex)), bell(executor, 1), failure_context(std::move(context)) {}

  bool done() const {
    std::lock_guard lock(mutex);
    return ended;
  }

  void finish(R result) {
    {
      std::lock_guard lock(mutex);
      if (ended) return;
      outcome.emplace(std::move(result));
      ended = true;
    }
    bell.try_send(boost::system::error_code{});
  }

  Error failure(const char* what) const {
    if (failure_context.empty()) return Error(what);
    return Error(failure_context + ": " + what);
  }

  const boost::asio::any_io_executor executor;
  mutable std::mutex mutex;
  bool ended = false;
  std::optional<R> outcome;
  Doorbell bell;  // rung when the child ends, and passed on by each waiter it wakes
  boost::asio::cancellation_signal cancel;  // used on `executor` only
  const std::string failure_context;
};

// beneath_strands is the executor under any strands that wrap `executor`: a strand made on
// it is a strand of its own, not one nested in (and so serialised with) the caller's.
inline boost::asio::any_io_executor beneath_strands(boost::asio::any_io_executor executor) {
  for (;;) {
    if (auto* s = executor.target<boost::asio::strand<boost::asio::any_io_executor>>()) {
      executor = s->get_inner_executor();
    } else if (auto* t = executor.target<
                   boost::asio::strand<boost::asio::io_context::executor_type>>()) {
      return t->get_inner_executor();
    } else {
      return executor;
    }
  }
}

}  // namespace detail

// ChildTask is the owner's handle on one spawned child; move-only.
template <class T>
class ChildTask {
 public:
  using result_type = typename detail::ChildResult<T>::type;

  // spawn starts `body` on `executor` (a strand). An exception that ends it becomes an Error
  // "<failure_context>: <what>" (just "<what>" without a context).
  static ChildTask spawn(const boost::asio::any_io_executor& executor,
                         boost::asio::awaitable<T> body, std::string failure_context = {}) {
    auto state = std::make_shared<State>(executor, std::move(failure_context));
    boost::asio::co_spawn(
        executor, run(state, std::move(body)),
        boost::asio::bind_cancellation_slot(state->cancel.slot(), [state](std::exception_ptr e) {
          // run catches what the body throws; this only sees a failure to start it.
          if (e) state->finish(state->failure("the task could not run"));
        }));
    return ChildTask(std::move(state));
  }

  ChildTask(ChildTask&&) noexcept = default;
  ChildTask& operator=(ChildTask&&) noexcept = default;
  ChildTask(const ChildTask&) = delete;
  ChildTask& operator=(const ChildTask&) = delete;

  // done is true once the child has ended.
  bool done() const { return state_->done(); }

  // wait completes once the child has ended (at once when it has). Safe to race.
  boost::asio::awaitable<void> wait() const { return wait_for_end(state_); }

  // take returns the child's outcome once it has ended; a second take, or one before the
  // end, returns an Error saying so.
  result_type take() {
    std::lock_guard lock(state_->mutex);
    if (!state_->ended) return Error("the task has not ended");
    if (!state_->outcome) return Error("the task's result was already taken");
    result_type result = std::move(*state_->outcome);
    state_->outcome.reset();
    return result;
  }

  // cancel asks the child to stop: terminal cancellation of the operation it awaits. Does
  // nothing once it has ended.
  void cancel() const {
    boost::asio::dispatch(state_->executor, [state = state_] {
      if (!state->done()) state->cancel.emit(boost::asio::cancellation_type::terminal);
    });
  }

  // join waits for the end and takes the outcome.
  boost::asio::awaitable<result_type> join() {
    co_await wait();
    co_return take();
  }

 private:
  using State = detail::ChildState<result_type>;

  explicit ChildTask(std::shared_ptr<State> state) : state_(std::move(state)) {}

  static boost::asio::awaitable<void> run(std::shared_ptr<State> state,
                                          boost::asio::awaitable<T> body) {
    std::optional<result_type> outcome;
    try {
      if constexpr (std::is_void_v<T>) {
        co_await std::move(body);
        outcome.emplace();
      } else {
        outcome.emplace(co_await std::move(body));
      }
    } catch (const std::exception& e) {
      outcome.emplace(state->failure(e.what()));
    } catch (...) {
      outcome.emplace(state->failure("unknown exception"));
    }
    state->finish(std::move(*outcome));
  }

  // The end is the flag, not the ring. The bell wakes one waiter per ring, so a waiter that
  // wakes to the end rings it again for the next one: every waiter sees the end.
  static boost::asio::awaitable<void> wait_for_end(std::shared_ptr<State> state) {
    bool waited = false;
    while (!state->done()) {
      co_await wait_for_ring(state->bell);
      waited = true;
    }
    if (waited) state->bell.try_send(boost::system::error_code{});
  }

  std::shared_ptr<State> state_;
};

// CancelChild is run_then_join's default stop: the child's cancel().
struct CancelChild {
  template <class T>
  void operator()(const ChildTask<T>& child) const {
    child.cancel();
  }
};

// run_then_join runs `body`; on every way out of it (a value or an exception) it calls
// `stop(child)` unless the child has already ended (by default: the child's cancel()), then
// waits for the child's end. Gives body's value, or rethrows body's exception once the child
// has ended.
//
// Pass `stop` as a named object: GCC 12 destroys twice a lambda, an aggregate or a converted
// temporary (a lambda into a std::function) given as a prvalue to a by-value parameter of a
// coroutine inside a co_await expression. The same holds for every coroutine of this program.
template <class R, class T, class Stop = CancelChild>
boost::asio::awaitable<R> run_then_join(ChildTask<T>& child, boost::asio::awaitable<R> body,
                                        Stop stop = {}) {
  std::exception_ptr failure;
  std::optional<std::conditional_t<std::is_void_v<R>, bool, R>> value;
  try {
    if constexpr (std::is_void_v<R>) {
      co_await std::move(body);
      value.emplace(true);
    } else {
      value.emplace(co_await std::move(body));
    }
  } catch (...) {
    failure = std::current_exception();
  }
  if (!child.done()) stop(std::as_const(child));
  // A cancellation of this coroutine (say, by a race it is part of) must not cut the join short.
  co_await boost::asio::this_coro::reset_cancellation_state();
  co_await child.wait();
  if (failure) std::rethrow_exception(failure);
  if constexpr (std::is_void_v<R>) {
    co_return;
  } else {
    co_return std::move(*value);
  }
}

// make_own_strand makes a strand of the executor beneath any strands that wrap `executor`: a
// strand of its own, beside the caller's rather than nested in (and serialised with) it.
inline boost::asio::strand<boost::asio::any_io_executor> make_own_strand(
    const boost::asio::any_io_executor& executor) {
  return boost::asio::make_strand(detail::beneath_strands(executor));
}

// run_on_own_strand runs `body` as a child on a new strand of the current executor and waits
// for its end; a cancellation of the caller is passed on to the child, which is joined on
// every way out. What a source uses to give each connection a strand of its own, so that the
// connection's operations may be raced (`||`) on a multi-threaded context.
template <class T>
boost::asio::awaitable<typename ChildTask<T>::result_type> run_on_own_strand(
    boost::asio::awaitable<T> body, const char* failure_context = "") {
  auto strand = make_own_strand(co_await boost::asio::this_coro::executor);
  auto child = ChildTask<T>::spawn(strand, std::move(body), failure_context);
  auto end = child.join();
  co_return co_await run_then_join(child, std::move(end));
}

}  // namespace tallyglass
