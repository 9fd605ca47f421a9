/*
 * Callers and the disk are kept apart by two buffers: record appends lines to pending_ under
 * mutex_, and the writer thread swaps that buffer for an empty one and writes it with the lock
 * released. The same mutex guards the drop count and the two flags, stopping_ and failed_, through
 * which the threads tell each other to finish. The writer can sleep on the condition variable or
 * in poll, so close signals both, then joins the thread before it closes the descriptors.
 */
#include "app/journal.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>

namespace tallyglass {
namespace {

// O_NONBLOCK outlasts the open: a write to a full pipe then returns EAGAIN, without which
// write_out could not keep its deadline.
constexpr int kOpenFlags = O_WRONLY | O_APPEND | O_CREAT | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK | O_NOCTTY;

std::string system_error_text(int error) {
  return fmt::format("{} (os error {})", std::strerror(error), error);
}

// append_line appends the message and a line feed, each byte below 0x20 written as a space.
void append_line(std::string& out, std::string_view message) {
  const std::size_t start = out.size();
  out.append(message);
  for (std::size_t i = start; i < out.size(); ++i) {
    // Where char is signed, a UTF-8 byte such as 0xC3 is -61 and would be blanked without the
    // cast.
    if (static_cast<unsigned char>(out[i]) < 0x20) out[i] = ' ';
  }
  out.push_back('\n');
}

}  // namespace

Result<std::shared_ptr<JournalFile>> JournalFile::open(const std::string& path,
                                                       std::chrono::milliseconds stall_limit) {
  int fd = ::open(path.c_str(), kOpenFlags, 0666);
  if (fd < 0) {
    return Error::wrap(fmt::format("Failed to open journal {}", path), Error(system_error_text(errno)));
  }
  int wake_fd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (wake_fd < 0) {
    // Saved first, because the close that follows may overwrite errno.
    const int error = errno;
    ::close(fd);
    return Error::wrap(fmt::format("Failed to open journal {}", path), Error(system_error_text(error)));
  }
  return std::shared_ptr<JournalFile>(new JournalFile(path, fd, wake_fd, stall_limit));
}

JournalFile::JournalFile(std::string path, int fd, int wake_fd, std::chrono::milliseconds stall_limit)
    : path_(std::move(path)), fd_(fd), wake_fd_(wake_fd), stall_limit_(stall_limit) {
  writer_ = std::thread([this] { write_loop(); });
}

JournalFile::~JournalFile() { close(); }

void JournalFile::record(std::string_view message) {
  bool wake = false;
  {
    std::lock_guard lock(mutex_);
    if (failed_ || stopping_) return;
    // The 1 is the line feed: with nothing waiting, a message of 16777215 bytes just fits and one
    // of 16777216 is dropped.
    if (pending_.size() + message.size() + 1 > kJournalMaxPendingBytes) {
      ++dropped_;
      return;
    }
    // Only the record that crosses the threshold notifies. A writer busy at that moment misses
    // nothing, since it tests the size before it sleeps again.
    const bool was_below = pending_.size() < kJournalWakeBytes;
    append_line(pending_, message);
    wake = was_below && pending_.size() >= kJournalWakeBytes;
  }
  if (wake) wake_.notify_one();
}

void JournalFile::close() {
  {
    std::lock_guard lock(mutex_);
    if (stopping_) return;
    stopping_ = true;
  }
  wake_.notify_one();
  const std::uint64_t one = 1;
  [[maybe_unused]] ssize_t rung = ::write(wake_fd_, &one, sizeof one);  // ends a wait for room
  // The writer uses both descriptors until it returns, so they are closed only after the join.
  if (writer_.joinable()) writer_.join();
  ::close(fd_);
  fd_ = -1;
  ::close(wake_fd_);
  wake_fd_ = -1;
}

bool JournalFile::active() const {
  std::lock_guard lock(mutex_);
  return !failed_ && !stopping_;
}

bool JournalFile::turned_off() const {
  std::lock_guard lock(mutex_);
  return failed_;
}

void JournalFile::write_loop() {
  using namespace std::chrono_literals;
  std::string batch;
  for (;;) {
    std::size_t dropped = 0;
    bool last = false;
    {
      std::unique_lock lock(mutex_);
      wake_.wait_for(lock, 1s, [this] { return stopping_ || pending_.size() >= kJournalWakeBytes; });
      // batch is empty here, so the swap is cheap under the lock and hands its capacity back to
      // pending_ for reuse.
      batch.swap(pending_);
      pending_.clear();
      dropped = dropped_;
      dropped_ = 0;
      // Read under the same lock as the swap: record refuses once stopping_ is set, so a last
      // batch holds everything still accepted.
      last = stopping_;
    }
    if (!batch.empty()) {
      if (auto written = write_out(batch); !written) {
        {
          std::lock_guard lock(mutex_);
          failed_ = true;
          pending_.clear();
          pending_.shrink_to_fit();
        }
        spdlog::error("Failed to write journal {}: {}; the journal is off", path_, written.error().message());
        return;
      }
    }
    // The messages dropped were newer than the batch just written, older than what follows.
    if (dropped > 0) spdlog::warn("Journal fell behind: {} {} dropped", dropped, dropped == 1 ? "message" : "messages");
    batch.clear();
    if (last) return;
  }
}

Result<void> JournalFile::write_out(const std::string& batch) {
  std::string_view rest = batch;
  // The bound is on a stall: every byte taken gives the reader the whole limit again.
  auto deadline = std::chrono::steady_clock::now() + stall_limit_;
  while (!rest.empty()) {
    const ssize_t n = ::write(fd_, rest.data(), rest.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      if (!wait_for_room(deadline)) return Error(system_error_text(EAGAIN));
      continue;
    }
    // A return of 0 sets no errno, so EIO stands in for it.
    if (n <= 0) return Error(system_error_text(n < 0 ? errno : EIO));
    rest.remove_prefix(static_cast<std::size_t>(n));
    deadline = std::chrono::steady_clock::now() + stall_limit_;
  }
  return {};
}

bool JournalFile::wait_for_room(std::chrono::steady_clock::time_point deadline) {
  using namespace std::chrono;
  std::optional<steady_clock::time_point> closing;  // when close was first seen
  for (;;) {
    const auto now = steady_clock::now();
    if (!closing) {
      std::lock_guard lock(mutex_);
      if (stopping_) closing = now;
    }
    // With 8 s left before the deadline, a close cuts the wait to 100 ms; with 40 ms left, the 40
    // ms stand.
    const auto until = closing ? std::min(deadline, *closing + kJournalCloseWait) : deadline;
    if (now >= until) return false;
    pollfd fds[2] = {{.fd = fd_, .events = POLLOUT, .revents = 0}, {.fd = wake_fd_, .events = POLLIN, .revents = 0}};
    // Once closing, the wake descriptor stays readable: only the file is waited on.
    const nfds_t count = closing ? 1 : 2;
    // The cast rounds down: 0.4 ms left would become 0 and make poll spin, so 1 ms is added.
    const auto left = duration_cast<milliseconds>(until - now) + 1ms;
    const int ready = ::poll(fds, count, static_cast<int>(left.count()));
    if (ready < 0 && errno != EINTR) return false;
    // Room, or an error the next write reports (a reader gone is EPIPE there).
    if (ready > 0 && fds[0].revents != 0) return true;
  }
}

}  // namespace tallyglass
