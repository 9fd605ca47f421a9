// broker_test_support.h: what the broker tests need around the real RabbitMQ on loopback
// (scripts/start-rabbitmq): a virtual host of their own, the broker's own view of its queues,
// a way to close connections from the broker's side, an independent client (pika), and a
// small runner for coroutines.
//
//   tallyglass::broker::testing::ScopedVhost vhost;          // created now, deleted at the end
//   auto queues = vhost.queues();                            // name -> arguments, counts
//   vhost.close_connections();                               // as `rabbitmqctl close_connection`
//   auto result = run_python(vhost, "ch.queue_declare('q')");  // pika script, `ch` is a channel
//   auto value = run_coro([&]() -> awaitable<int> { co_return 1; });
//   SilentListener silent;                                   // takes connections, says nothing
//   auto cancelled = cancel_after(make_call, 100ms, [&] { silent.close(); });
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_future.hpp>
#include <chrono>
#include <functional>
#include <future>
#include <map>
#include <optional>
#include <string>
#include <type_traits>
#include <vector>

namespace tallyglass::broker::testing {

// QueueInfo is a queue as `rabbitmqctl list_queues` reports it.
struct QueueInfo {
  std::string name;
  // arguments: name -> "type value" as the broker sees them ("long 5000", "longstr q.dlq").
  std::map<std::string, std::string> arguments;
  int consumers = 0;
  int messages = 0;
  bool durable = false;
  bool auto_delete = false;
  bool exclusive = false;
};

// CommandResult is the outcome of a helper program.
struct CommandResult {
  int status = -1;
  std::string out;
  std::string err;
};

CommandResult rabbitmqctl(const std::vector<std::string>& args);

// ScopedVhost creates a fresh virtual host with full permissions for guest and deletes it (with
// everything in it, its connections closed) at the end, so tests can run in parallel.
class ScopedVhost {
 public:
  ScopedVhost();
  ~ScopedVhost();
  ScopedVhost(const ScopedVhost&) = delete;
  ScopedVhost& operator=(const ScopedVhost&) = delete;

  const std::string& name() const { return name_; }
  // url is amqp://guest:guest@127.0.0.1:5672/<vhost>.
  std::string url() const;
  std::map<std::string, QueueInfo> queues() const;
  std::vector<std::string> exchanges() const;
  // bindings lists "source -> destination" pairs, the default exchange's left out.
  std::vector<std::string> bindings() const;
  // connection_count counts the client connections to this vhost.
  int connection_count() const;
  // close_connections closes every client connection to this vhost from the broker's side;
  // returns how many were closed.
  int close_connections() const;
  // set_permissions sets guest's configure, write and read patterns.
  void set_permissions(const std::string& configure, const std::string& write,
                       const std::string& read) const;

 private:
  std::string name_;
};

// run_python runs /usr/bin/python3 with pika connected to the vhost: the script sees `conn`
// and a channel `ch`; what it prints is returned. `timeout` bounds the whole run.
CommandResult run_python(const ScopedVhost& vhost, const std::string& script,
                         std::chrono::milliseconds timeout = std::chrono::seconds(60));

// PythonPeer is a pika script that runs in the background until stop() or the end of the
// object; it prints "ready" when set up, which start() waits for.
class PythonPeer {
 public:
  PythonPeer(const ScopedVhost& vhost, const std::string& script);
  ~PythonPeer();
  PythonPeer(const PythonPeer&) = delete;
  PythonPeer& operator=(const PythonPeer&) = delete;
  // wait_ready waits until the script printed "ready"; false on timeout or an early end.
  bool wait_ready(std::chrono::milliseconds timeout = std::chrono::seconds(30));
  void stop();

 private:
  int pid_ = -1;
  int out_fd_ = -1;
  std::string path_;
};

// SilentListener listens on a free loopback port and never answers: the kernel completes the
// connections into its backlog, and nobody reads or writes them. A broker that takes the
// connection and says nothing, not even to a login.
class SilentListener {
 public:
  SilentListener();
  ~SilentListener();
  SilentListener(const SilentListener&) = delete;
  SilentListener& operator=(const SilentListener&) = delete;
  unsigned short port() const { return port_; }
  // close closes the listener: the connections waiting in its backlog are reset.
  void close();

 private:
  int fd_ = -1;
  unsigned short port_ = 0;
};

// CancelledCall is what a cancelled call gave back.
struct CancelledCall {
  // outcome is the call's text; nothing when it had not ended 10 s after the cancel.
  std::optional<std::string> outcome;
  // after_cancel is how long the call took to end once cancelled.
  std::chrono::milliseconds after_cancel{0};
  // threads_left counts the threads of the process beyond those it had before the call, once
  // the call's io_context is gone.
  long threads_left = 0;
};

// cancel_after runs make() as a ChildTask on an io_context of its own (one thread), cancels it
// (terminal) after `delay`, joins it and destroys the io_context. When the call has not ended
// 10 s after the cancel, `unstick` is called, so that it can end, and the io_context runs 10 s
// more before it goes.
CancelledCall cancel_after(const std::function<boost::asio::awaitable<std::string>()>& make,
                           std::chrono::milliseconds delay, const std::function<void()>& unstick);

// run_coro runs the coroutine on a fresh pool of `threads` threads and returns its result.
template <class F>
auto run_coro(F make, int threads = 2) {
  boost::asio::thread_pool pool(static_cast<std::size_t>(threads));
  auto future = boost::asio::co_spawn(pool, make(), boost::asio::use_future);
  if constexpr (std::is_void_v<decltype(future.get())>) {
    future.get();
    pool.join();
  } else {
    auto result = future.get();
    pool.join();
    return result;
  }
}

}  // namespace tallyglass::broker::testing
