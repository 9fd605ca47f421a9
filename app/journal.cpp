#include "app/journal.h"

#include <fcntl.h>
#include <unistd.h>

#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include <cerrno>
#include <chrono>
#include <cstring>

namespace tallyglass {
namespace {

constexpr int kOpenFlags = O_WRONLY | O_APPEND | O_CREAT | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK | O_NOCTTY;

std::string system_error_text(int error) {
  return fmt::format("{} (os error {})", std::strerror(error), error);
}

// append_line appends the message and a line feed, each byte below 0x20 written as a space.
void append_line(std::string& out, std::string_view message) {
  const std::size_t start = out.size();
  out.append(message);
  for (std::size_t i = start; i < out.size(); ++i) {
    if (static_cast<unsigned char>(out[i]) < 0x20) out[i] = ' ';
  }
  out.push_back('\n');
}

}  // namespace

Result<std::shared_ptr<JournalFile>> JournalFile::open(const std::string& path) {
  int fd = ::open(path.c_str(), kOpenFlags, 0666);
  if (fd < 0) {
    return Error::wrap(fmt::format("Failed to open journal {}", path), Error(system_error_text(errno)));
  }
  return std::shared_ptr<JournalFile>(new JournalFile(path, fd));
}

JournalFile::JournalFile(std::string path, int fd) : path_(std::move(path)), fd_(fd) {
  writer_ = std::thread([this] { write_loop(); });
}

JournalFile::~JournalFile() { close(); }

void JournalFile::record(std::string_view message) {
  bool wake = false;
  {
    std::lock_guard lock(mutex_);
    if (failed_ || stopping_) return;
    if (pending_.size() + message.size() + 1 > kJournalMaxPendingBytes) {
      ++dropped_;
      return;
    }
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
  if (writer_.joinable()) writer_.join();
  ::close(fd_);
  fd_ = -1;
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
      batch.swap(pending_);
      pending_.clear();
      dropped = dropped_;
      dropped_ = 0;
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
  while (!rest.empty()) {
    const ssize_t n = ::write(fd_, rest.data(), rest.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return Error(system_error_text(n < 0 ? errno : EIO));
    rest.remove_prefix(static_cast<std::size_t>(n));
  }
  return {};
}

}  // namespace tallyglass
