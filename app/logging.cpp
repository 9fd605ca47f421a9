#include "app/logging.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>
#include <spdlog/logger.h>
#include <spdlog/sinks/base_sink.h>
#include <spdlog/spdlog.h>

#include <cerrno>
#include <cstdlib>
#include <ctime>
#include <iterator>
#include <mutex>

#include "app/text_escape.h"

namespace tallyglass {
namespace {

std::string_view level_name(spdlog::level::level_enum level) {
  switch (level) {
    case spdlog::level::trace:
      return "TRACE";
    case spdlog::level::debug:
      return "DEBUG";
    case spdlog::level::info:
      return "INFO";
    case spdlog::level::warn:
      return "WARN";
    default:
      return "ERROR";
  }
}

std::string_view level_colour(spdlog::level::level_enum level) {
  switch (level) {
    case spdlog::level::trace:
      return "\x1b[35m";
    case spdlog::level::debug:
      return "\x1b[34m";
    case spdlog::level::info:
      return "\x1b[32m";
    case spdlog::level::warn:
      return "\x1b[33m";
    default:
      return "\x1b[31m";
  }
}

// Opened without blocking: a named pipe planted at the path by someone else must neither hold
// the start-up in open() (no reader) nor a later write (a reader that never reads).
constexpr int kOpenFlags = O_WRONLY | O_APPEND | O_CREAT | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK | O_NOCTTY;

// kLogFileMode: the log names hosts, queues and users, so only its owner may read it.
constexpr mode_t kLogFileMode = 0600;

// open_log_file opens the log at path, or gives -1. Only a regular file is kept: a named pipe, a
// device or a socket could block a write or hand the lines to whoever holds the other end (on a
// regular file O_NONBLOCK changes nothing).
int open_log_file(const std::string& path) {
  int fd = ::open(path.c_str(), kOpenFlags, kLogFileMode);
  if (fd < 0) return -1;
  struct stat opened {};
  if (::fstat(fd, &opened) != 0 || !S_ISREG(opened.st_mode)) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// A sink that appends whole lines to a file descriptor it owns. O_APPEND makes
// each line land at the end even when another process appends too. After each
// line the file's size is looked at; past the rotation size the file is renamed
// with ".1" and a new one is opened with the same flags (never through a
// symbolic link). Another process writing the same log may have rotated it
// already: the file is renamed only while the path still names the file this
// sink writes to.
class AppendFileSink final : public spdlog::sinks::base_sink<std::mutex> {
 public:
  AppendFileSink(std::string path, int fd, bool colour, std::uint64_t rotate_bytes)
      : path_(std::move(path)), fd_(fd), colour_(colour), rotate_bytes_(rotate_bytes) {}
  ~AppendFileSink() override {
    if (fd_ >= 0) ::close(fd_);
  }
  AppendFileSink(const AppendFileSink&) = delete;
  AppendFileSink& operator=(const AppendFileSink&) = delete;

 protected:
  void sink_it_(const spdlog::details::log_msg& msg) override {
    if (fd_ < 0) return;
    std::string line = format_log_line(msg.time, msg.level, {msg.payload.data(), msg.payload.size()}, colour_);
    std::string_view rest = line;
    while (!rest.empty()) {
      ssize_t n = ::write(fd_, rest.data(), rest.size());
      if (n < 0) {
        if (errno == EINTR) continue;
        return;  // a log line that cannot be written is dropped
      }
      rest.remove_prefix(static_cast<std::size_t>(n));
    }
    struct stat written {};
    if (::fstat(fd_, &written) == 0 && static_cast<std::uint64_t>(written.st_size) > rotate_bytes_) rotate(written);
  }
  void flush_() override {}

 private:
  void rotate(const struct stat& current) {
    struct stat named {};
    if (::lstat(path_.c_str(), &named) == 0 && named.st_dev == current.st_dev && named.st_ino == current.st_ino) {
      // rename replaces an older ".1", and never follows a link planted there.
      ::rename(path_.c_str(), (path_ + ".1").c_str());
    }
    ::close(fd_);
    fd_ = open_log_file(path_);  // -1: logging stops
  }

  std::string path_;
  int fd_;
  bool colour_;
  std::uint64_t rotate_bytes_;
};

// message_text is the message as it goes into the line: escaped, and cut when
// it is too long.
std::string message_text(std::string_view message) {
  std::string out;
  if (message.size() <= kLogMessageMaxBytes) {
    append_escaped(out, message);
    return out;
  }
  std::size_t cut = kLogMessageMaxBytes;
  // Back to the start of a character, so that a cut never splits one.
  while (cut > 0 && (static_cast<unsigned char>(message[cut]) & 0xC0) == 0x80) --cut;
  append_escaped(out, message.substr(0, cut));
  fmt::format_to(std::back_inserter(out), "... ({} bytes)", message.size());
  return out;
}

}  // namespace

std::string format_log_line(std::chrono::system_clock::time_point time, spdlog::level::level_enum level,
                            std::string_view message, bool colour) {
  using namespace std::chrono;
  auto micros = duration_cast<microseconds>(time.time_since_epoch()).count();
  std::time_t seconds = static_cast<std::time_t>(micros / 1'000'000);
  auto fraction = micros % 1'000'000;
  if (fraction < 0) {
    fraction += 1'000'000;
    --seconds;
  }
  std::tm utc{};
  gmtime_r(&seconds, &utc);
  std::string stamp = fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}.{:06}Z", utc.tm_year + 1900, utc.tm_mon + 1,
                                  utc.tm_mday, utc.tm_hour, utc.tm_min, utc.tm_sec, fraction);
  if (colour) {
    return fmt::format("\x1b[2m{}\x1b[0m {}{:>5}\x1b[0m {}\n", stamp, level_colour(level), level_name(level),
                       message_text(message));
  }
  return fmt::format("{} {:>5} {}\n", stamp, level_name(level), message_text(message));
}

bool colour_wanted() {
  const char* no_color = std::getenv("NO_COLOR");
  return no_color == nullptr || *no_color == '\0';
}

bool install_file_logging(const std::string& path, bool colour, std::uint64_t rotate_bytes) {
  int fd = open_log_file(path);
  std::shared_ptr<spdlog::logger> logger;
  if (fd >= 0) {
    logger = std::make_shared<spdlog::logger>("tallyglass",
                                              std::make_shared<AppendFileSink>(path, fd, colour, rotate_bytes));
    logger->set_level(spdlog::level::info);
  } else {
    // No sink at all: the run goes on without logging.
    logger = std::make_shared<spdlog::logger>("tallyglass");
    logger->set_level(spdlog::level::off);
  }
  spdlog::set_default_logger(std::move(logger));
  return fd >= 0;
}

}  // namespace tallyglass
