// io_thread.h: ConnectionCore, the I/O thread of one connection with its request queue, its
// wake-up eventfd and its reaper, and the requests coroutines hand it (CallTask, SendTask).
//
// A coroutine's call becomes a CallTask in the queue; the thread runs it with the connection's
// IoSide and posts the result to the caller's executor. A call supports Asio per-operation
// cancellation (terminal or partial, as ChildTask::cancel() or an `||` race emit it): the
// caller is then answered at once on its own executor with "the call was cancelled", and the
// request is detached from it. The request keeps nothing of the caller (no frame, no executor,
// no outstanding work): if it has not run yet it is not sent at all; if it is under way its
// outcome is dropped on the I/O thread, after its undo step (a consumer started for nobody is
// cancelled, a channel opened for nobody closed). A call given up therefore never keeps its
// connection alive, and the connection's last handle ends the thread as usual.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/cancellation_type.hpp>
#include <boost/asio/execution/outstanding_work.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/prefer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <atomic>
#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <utility>

#include "base/error.h"
#include "broker/amqp_url.h"
#include "broker/detail/io_side.h"

namespace tallyglass::broker::detail {

// cancelled_call is the error a cancelled call completes with.
inline Error cancelled_call() { return Error("the call was cancelled"); }

// Task is a request for the I/O thread.
struct Task {
  virtual ~Task() = default;
  // run executes the request on the I/O thread.
  virtual void run(IoSide& io) = 0;
  // abort completes the request with an error when the connection ended before it ran.
  virtual void abort(const Error& error) = 0;
};

// NothingToUndo is the undo step of a call whose outcome needs none when nobody takes it.
struct NothingToUndo {
  template <class R>
  void operator()(IoSide&, R&) const {}
};

// CallCompletion is where one call's result goes: the caller's completion handler, with
// outstanding work on its executor, until the result or a cancellation takes them (whichever
// comes first; the other then finds nothing). Shared by the request in the queue and, weakly,
// by the handler installed in the caller's cancellation slot.
template <class R, class Handler>
class CallCompletion {
 public:
  explicit CallCompletion(Handler handler)
      : slot_(boost::asio::get_associated_cancellation_slot(handler)),
        work_(boost::asio::prefer(boost::asio::get_associated_executor(handler),
                                  boost::asio::execution::outstanding_work.tracked)),
        handler_(std::move(handler)) {}

  // watch_cancellation installs the cancellation handler in the caller's slot; on the caller's
  // executor, from the initiation.
  static void watch_cancellation(const std::shared_ptr<CallCompletion>& self) {
    if (self->slot_.is_connected()) self->slot_.template emplace<OnCancel>(self);
  }

  // waiting is true while the caller still waits for the result.
  bool waiting() const {
    std::lock_guard lock(mutex_);
    return handler_.has_value();
  }

  // deliver hands `result` to the caller (moving it) and returns true; false, leaving `result`
  // untouched, when the caller has stopped waiting.
  bool deliver(R& result) {
    std::optional<Handler> handler;
    std::optional<Work> work;
    {
      std::lock_guard lock(mutex_);
      if (!handler_) return false;
      handler.emplace(std::move(*handler_));
      handler_.reset();
      work.emplace(std::move(*work_));
      work_.reset();
    }
    // The slot is cleared on the caller's executor, just before the handler resumes the caller:
    // the slot belongs to that executor, and nothing of this call stays in it.
    boost::asio::post(
        *work, [handler = std::move(*handler), slot = slot_, result = std::move(result)]() mutable {
          slot.clear();
          std::move(handler)(std::move(result));
        });
    return true;
  }

 private:
  using Work = std::decay_t<decltype(boost::asio::prefer(
      std::declval<boost::asio::associated_executor_t<Handler>>(),
      boost::asio::execution::outstanding_work.tracked))>;

  // OnCancel answers the caller at once with cancelled_call(); it holds the completion weakly,
  // so that the slot keeps nothing alive.
  struct OnCancel {
    explicit OnCancel(const std::shared_ptr<CallCompletion>& completion) : completion(completion) {}
    void operator()(boost::asio::cancellation_type_t type) {
      using boost::asio::cancellation_type;
      if ((type & (cancellation_type::terminal | cancellation_type::partial)) ==
          cancellation_type::none) {
        return;
      }
      auto self = completion.lock();
      if (!self) return;
      R cancelled(boost::system::in_place_error, cancelled_call());
      self->deliver(cancelled);
    }
    std::weak_ptr<CallCompletion> completion;
  };

  boost::asio::cancellation_slot slot_;
  mutable std::mutex mutex_;
  std::optional<Work> work_;
  std::optional<Handler> handler_;
};

// CallTask runs fn(IoSide&) -> R on the I/O thread for a caller that may stop waiting. When
// nobody takes the result, undo(IoSide&, R&) is called with it on the I/O thread.
template <class R, class Fn, class Completion, class Undo>
class CallTask final : public Task {
 public:
  CallTask(Fn fn, Undo undo, std::shared_ptr<Completion> completion)
      : fn_(std::move(fn)), undo_(std::move(undo)), completion_(std::move(completion)) {}

  // run completes with the request's result or, when the request threw (which ends the
  // connection), with the connection's error: its caller never waits in vain. A request whose
  // caller stopped waiting before it ran is not sent.
  void run(IoSide& io) override {
    if (!completion_->waiting()) return;
    std::optional<R> result;
    if (!io.guarded([&] { result.emplace(fn_(io)); })) {
      result.emplace(boost::system::in_place_error, io.final_error());
    }
    if (completion_->deliver(*result)) return;
    io.guarded([&] { undo_(io, *result); });
  }
  void abort(const Error& error) override {
    R result(boost::system::in_place_error, error);
    completion_->deliver(result);
  }

 private:
  Fn fn_;
  Undo undo_;
  std::shared_ptr<Completion> completion_;
};

// SendTask runs fn on the I/O thread with nobody waiting for it.
template <class Fn>
class SendTask final : public Task {
 public:
  explicit SendTask(Fn fn) : fn_(std::move(fn)) {}
  void run(IoSide& io) override { fn_(io); }
  void abort(const Error&) override {}

 private:
  Fn fn_;
};

// UniqueFd owns a file descriptor and closes it at its end.
class UniqueFd {
 public:
  UniqueFd() = default;
  explicit UniqueFd(int fd) : fd_(fd) {}
  ~UniqueFd();
  UniqueFd(const UniqueFd&) = delete;
  UniqueFd& operator=(const UniqueFd&) = delete;
  int get() const { return fd_; }
  bool valid() const { return fd_ >= 0; }
  void reset(int fd);

 private:
  int fd_ = -1;
};

// ConnectionCore is shared by the connection's handles: the request queue, the wake-up
// eventfd, the I/O thread and the states the handles read.
class ConnectionCore : public std::enable_shared_from_this<ConnectionCore> {
 public:
  // start makes the core and starts its I/O thread; an Error when the system has no eventfd,
  // thread or memory to spare. Never throws.
  static Result<std::shared_ptr<ConnectionCore>> start(AmqpUrl url) noexcept;

  explicit ConnectionCore(AmqpUrl url);  // throws when the eventfd or the thread cannot be made
  // The destructor asks the I/O thread to close the connection and end, and waits for it.
  ~ConnectionCore();
  ConnectionCore(const ConnectionCore&) = delete;
  ConnectionCore& operator=(const ConnectionCore&) = delete;

  // submit hands a task to the I/O thread, or aborts it when the connection has ended.
  void submit(std::unique_ptr<Task> task);

  // call runs fn(IoSide&) -> R on the I/O thread and returns its result to the caller's
  // executor; undo(IoSide&, R&) cleans up after a result nobody takes (see above).
  template <class R, class Fn, class Undo = NothingToUndo>
  boost::asio::awaitable<R> call(Fn fn, Undo undo = {}) {
    return boost::asio::async_initiate<const boost::asio::use_awaitable_t<>, void(R)>(
        [self = shared_from_this()](auto handler, Fn f, Undo u) {
          using Completion = CallCompletion<R, decltype(handler)>;
          auto completion = std::make_shared<Completion>(std::move(handler));
          Completion::watch_cancellation(completion);
          self->submit(std::make_unique<CallTask<R, Fn, Completion, Undo>>(
              std::move(f), std::move(u), std::move(completion)));
        },
        boost::asio::use_awaitable, std::move(fn), std::move(undo));
  }

  // send runs fn(IoSide&) on the I/O thread without waiting.
  template <class Fn>
  void send(Fn fn) {
    submit(std::make_unique<SendTask<Fn>>(std::move(fn)));
  }

  // request_stop asks the I/O thread to close the connection and end. A broker that stopped
  // answering (but keeps the socket open) would hold the thread in the call it is in, waiting
  // for a reply, until the heartbeats give up; a thread of its own (the reaper) gives it
  // kStopGrace to end and then shuts the socket down under it, which makes that call fail at
  // once.
  void request_stop();

  bool connected() const { return connected_.load(); }
  int heartbeat() const { return heartbeat_.load(); }

 private:
  // reap waits for the I/O thread's end; every kStopGrace that passes without it, the socket
  // (once open) is shut down through a descriptor of its own.
  void reap();
  void ring();
  void thread_main();
  // abandon is the last resort when the thread itself cannot go on (it could not even set up
  // its side of the connection): stop taking requests and fail the ones waiting.
  void abandon() noexcept;

  AmqpUrl url_;
  UniqueFd wake_fd_;
  std::atomic<bool> connected_{false};
  std::atomic<int> heartbeat_{0};
  std::mutex mutex_;
  std::deque<std::unique_ptr<Task>> queue_;
  bool accepting_ = true;
  bool stop_requested_ = false;
  Error final_error_;
  UniqueFd socket_copy_;       // under mutex_: a duplicate of the connection's socket
  bool thread_ended_ = false;  // under mutex_
  std::condition_variable thread_end_;
  std::thread reaper_;  // started by the first request_stop
  std::thread thread_;  // last: started when everything else is in place
};

}  // namespace tallyglass::broker::detail
