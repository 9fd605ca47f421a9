// io_thread.cpp: the I/O thread of a connection (ConnectionCore): it serves the request queue,
// drains the broker's frames after every wake-up and at least once a second (which keeps the
// heartbeats going and finds a dead broker), and ends when asked to, with the reaper's help
// when the broker no longer answers.
#include "broker/detail/io_thread.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <system_error>

namespace tallyglass::broker::detail {
namespace {

constexpr int kIdlePollMs = 1000;  // the longest the I/O thread sleeps: keeps heartbeats
// How long a connection asked to stop lets its I/O thread end by itself (the close handshake
// with a live broker takes about a millisecond) before it shuts the socket down under a call
// that is blocked.
constexpr std::chrono::milliseconds kStopGrace{100};

Error closed(const Error& reason) {
  return Error(fmt::format("the connection is closed: {}", reason.message()));
}

}  // namespace

UniqueFd::~UniqueFd() {
  if (fd_ >= 0) ::close(fd_);
}

void UniqueFd::reset(int fd) {
  if (fd_ >= 0) ::close(fd_);
  fd_ = fd;
}

Result<std::shared_ptr<ConnectionCore>> ConnectionCore::start(AmqpUrl url) noexcept {
  try {
    return std::make_shared<ConnectionCore>(std::move(url));
  } catch (const std::exception& e) {
    return Error(std::string("cannot start the connection: ") + e.what());
  } catch (...) {
    return Error("cannot start the connection");
  }
}

ConnectionCore::ConnectionCore(AmqpUrl url) : url_(std::move(url)) {
  wake_fd_.reset(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
  if (!wake_fd_.valid()) throw std::system_error(errno, std::generic_category(), "eventfd");
  thread_ = std::thread([this] {
    try {
      thread_main();
    } catch (...) {
      abandon();
    }
    std::lock_guard lock(mutex_);
    thread_ended_ = true;
    thread_end_.notify_all();
  });
}

ConnectionCore::~ConnectionCore() {
  request_stop();
  if (reaper_.joinable()) {
    reaper_.join();
  } else {
    reap();  // no thread could be started for it
  }
  if (thread_.joinable()) thread_.join();
}

void ConnectionCore::submit(std::unique_ptr<Task> task) {
  bool wake = false;
  Error reason;
  {
    std::lock_guard lock(mutex_);
    if (accepting_) {
      wake = queue_.empty();
      queue_.push_back(std::move(task));
    } else {
      reason = final_error_;
    }
  }
  if (task) {
    task->abort(closed(reason));
    return;
  }
  if (wake) ring();
}

void ConnectionCore::request_stop() {
  bool first = false;
  {
    std::lock_guard lock(mutex_);
    first = !stop_requested_;
    stop_requested_ = true;
  }
  ring();
  if (first) {
    try {
      reaper_ = std::thread([this] { reap(); });
    } catch (const std::system_error&) {
      // No thread to spare: the destructor reaps instead.
    }
  }
}

void ConnectionCore::reap() {
  std::unique_lock lock(mutex_);
  while (!thread_end_.wait_for(lock, kStopGrace, [this] { return thread_ended_; })) {
    if (socket_copy_.valid()) ::shutdown(socket_copy_.get(), SHUT_RDWR);
  }
}

void ConnectionCore::ring() {
  std::uint64_t one = 1;
  [[maybe_unused]] auto n = ::write(wake_fd_.get(), &one, sizeof one);
}

void ConnectionCore::thread_main() {
  // A copy of the socket's descriptor: shutting the socket down through it cannot touch
  // another file that reused the number after the library closed its own.
  IoSide io(url_, connected_, heartbeat_, [this](int fd) {
    std::lock_guard lock(mutex_);
    if (!socket_copy_.valid() && fd >= 0) socket_copy_.reset(::fcntl(fd, F_DUPFD_CLOEXEC, 0));
  });
  std::deque<std::unique_ptr<Task>> batch;
  for (;;) {
    bool stop = false;
    {
      std::lock_guard lock(mutex_);
      batch.swap(queue_);
      stop = stop_requested_;
    }
    if (stop) io.letting_go();  // the requests that come with the stop are waited for briefly
    // Nothing a request or a frame does may end this thread: whatever throws ends the
    // connection instead (IoSide::guarded), and the owner reconnects as after any failure.
    for (auto& task : batch) {
      io.guarded([&] {
        if (io.finished()) {
          task->abort(closed(io.final_error()));
        } else {
          task->run(io);
        }
      });
    }
    batch.clear();
    if (stop) io.guarded([&] { io.close_by_client(); });
    if (io.finished()) break;

    pollfd fds[2] = {{wake_fd_.get(), POLLIN, 0}, {-1, POLLIN, 0}};
    int count = 1;
    int timeout = -1;  // before the connection is made, only requests wake the thread
    if (io.connected()) {
      io.drain_frames();
      if (io.finished()) break;
      fds[1].fd = io.socket_fd();
      count = 2;
      timeout = io.has_buffered() ? 0 : kIdlePollMs;
    }
    ::poll(fds, count, timeout);
    if (fds[0].revents & POLLIN) {
      std::uint64_t value;
      [[maybe_unused]] auto n = ::read(wake_fd_.get(), &value, sizeof value);
    }
  }
  {
    std::lock_guard lock(mutex_);
    accepting_ = false;
    batch.swap(queue_);
    final_error_ = io.final_error();
  }
  for (auto& task : batch) {
    io.guarded([&] { task->abort(closed(io.final_error())); });
  }
}

void ConnectionCore::abandon() noexcept {
  std::deque<std::unique_ptr<Task>> left;
  {
    std::lock_guard lock(mutex_);
    accepting_ = false;
    left.swap(queue_);
  }
  connected_.store(false);
  for (auto& task : left) {
    try {
      task->abort(Error("the connection is closed: connection failed"));
    } catch (...) {
      // Nothing is left to tell it with.
    }
  }
}

}  // namespace tallyglass::broker::detail
