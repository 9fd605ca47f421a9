#include "app/terminal.h"

#include "base/utf8.h"

#include <fcntl.h>
#include <pthread.h>
#include <sched.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <fmt/format.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <iterator>

namespace tallyglass {

namespace {

// Set by the SIGWINCH handler, taken by ResizeWatch::take; a lock-free atomic is safe to store
// from a signal handler.
std::atomic<bool> window_resized{false};
static_assert(std::atomic<bool>::is_always_lock_free);

extern "C" void note_resize(int) { window_resized.store(true, std::memory_order_relaxed); }

}  // namespace

std::optional<TerminalSize> window_size(int fd) {
  winsize size{};
  if (::ioctl(fd, TIOCGWINSZ, &size) != 0 || size.ws_col == 0 || size.ws_row == 0) return std::nullopt;
  return TerminalSize{.columns = size.ws_col, .rows = size.ws_row};
}

ResizeWatch::ResizeWatch() {
  struct ::sigaction action {};
  action.sa_handler = note_resize;
  sigemptyset(&action.sa_mask);
  action.sa_flags = SA_RESTART;
  installed_ = ::sigaction(SIGWINCH, &action, &previous_) == 0;
}

ResizeWatch::~ResizeWatch() {
  if (installed_) ::sigaction(SIGWINCH, &previous_, nullptr);
}

bool ResizeWatch::take() { return window_resized.exchange(false, std::memory_order_relaxed); }

bool is_quit_key(const Key& key) {
  if (key.code == Key::Code::Esc) return true;
  if (key.code != Key::Code::Char) return false;
  if (key.ch == U'q' || key.ch == U'Q') return true;
  return key.ch == U'c' && key.control;
}

bool is_pause_key(const Key& key) {
  return key.code == Key::Code::Char && (key.ch == U'p' || key.ch == U'P') && !key.control && !key.alt;
}

namespace {

bool is_csi_final(unsigned char c) { return c >= 0x40 && c <= 0x7E; }

// plain_key decodes one byte without a preceding ESC.
Key plain_key(unsigned char c) {
  switch (c) {
    case '\r':
    case '\n':
      return {.code = Key::Code::Enter};
    case '\t':
      return {.code = Key::Code::Tab};
    case 0x7F:
    case 0x08:
      return {.code = Key::Code::Backspace};
    case 0x00:
      return {.code = Key::Code::Char, .ch = U' ', .control = true};
    default:
      break;
  }
  if (c >= 0x01 && c <= 0x1A) {
    return {.code = Key::Code::Char, .ch = static_cast<char32_t>(U'a' + (c - 0x01)), .control = true};
  }
  if (c < 0x20) return {.code = Key::Code::Other, .control = true};
  return {.code = Key::Code::Char, .ch = c};
}

}  // namespace

std::vector<Key> KeyDecoder::feed(std::string_view input) {
  std::string joined;
  if (!pending_.empty()) {
    joined = pending_ + std::string(input);
    pending_.clear();
    input = joined;
  }
  std::vector<Key> keys;
  std::size_t i = 0;
  if (skipping_) {  // the rest of a sequence already given as a key, up to its final byte
    while (i < input.size() && !is_csi_final(static_cast<unsigned char>(input[i]))) ++i;
    if (i == input.size()) return keys;
    skipping_ = false;
    ++i;
  }
  // hold keeps the start of a sequence that the next read may complete; one that grows
  // beyond any real key's sequence is a key of its own instead, so nothing is held for ever,
  // and the rest of it is skipped as the same sequence read at once would be.
  const auto hold = [&](std::size_t from) {
    if (input.size() - from > kMaxHeldSequence) {
      keys.push_back({.code = Key::Code::Other});
      skipping_ = input[from + 1] == '[';
    } else {
      pending_ = std::string(input.substr(from));
    }
    i = input.size();
  };
  while (i < input.size()) {
    auto c = static_cast<unsigned char>(input[i]);
    if (c == 0x1B) {
      if (i + 1 == input.size()) {  // a lone ESC: Esc, unless the rest of a sequence follows
        hold(i);
        continue;
      }
      auto next = static_cast<unsigned char>(input[i + 1]);
      if (next == '[') {  // CSI: parameters, then one final byte
        std::size_t j = i + 2;
        while (j < input.size() && !is_csi_final(static_cast<unsigned char>(input[j]))) ++j;
        if (j == input.size()) {
          hold(i);
          continue;
        }
        keys.push_back({.code = Key::Code::Other});
        i = j + 1;
        continue;
      }
      if (next == 'O') {  // SS3: one more byte (F1-F4, keypad)
        if (i + 2 == input.size()) {
          hold(i);
          continue;
        }
        keys.push_back({.code = Key::Code::Other});
        i += 3;
        continue;
      }
      if (next == 0x1B) {  // ESC ESC: the first is Esc on its own
        keys.push_back({.code = Key::Code::Esc});
        ++i;
        continue;
      }
      // ESC and a character: that character with Alt.
      if (read_utf8(input.substr(i + 1)).cut_short) {
        hold(i);
        continue;
      }
      const Utf8Char c = decode_utf8(input.substr(i + 1));
      const std::size_t len = c.length;
      if (len == 0) {
        keys.push_back({.code = Key::Code::Other, .alt = true});
        i += 2;
        continue;
      }
      Key key = len == 1 ? plain_key(next) : Key{.code = Key::Code::Char, .ch = c.value};
      key.alt = true;
      keys.push_back(key);
      i += 1 + len;
      continue;
    }
    const Utf8Read read = read_utf8(input.substr(i));
    if (read.cut_short) {  // a character split across two reads
      pending_ = std::string(input.substr(i));
      break;
    }
    if (read.length == 0) {  // a stray continuation, an invalid byte or a broken sequence
      keys.push_back({.code = Key::Code::Other});
      ++i;
      continue;
    }
    keys.push_back(read.length == 1 ? plain_key(c) : Key{.code = Key::Code::Char, .ch = read.value});
    i += read.length;
  }
  return keys;
}

std::vector<Key> KeyDecoder::expire() {
  skipping_ = false;
  if (pending_.empty()) return {};
  Key key{.code = pending_ == "\x1b" ? Key::Code::Esc : Key::Code::Other};
  pending_.clear();
  return {key};
}

namespace {
std::string system_error_text(int error) { return fmt::format("{} (os error {})", std::strerror(error), error); }

// What the signal handlers need: written before `terminal_raw` is raised, only
// read by the handlers while it is raised.
std::atomic<bool> terminal_raw{false};
static_assert(std::atomic<bool>::is_always_lock_free);
int terminal_fd = -1;
termios terminal_saved{};
termios terminal_raw_modes{};
int continued_write_fd = -1;
// How many SIGTSTP or SIGCONT handlers are running now. A handler counts itself before it looks
// at `terminal_raw`, so once the handlers are removed and this is back to zero, none of them
// can still write to `continued_write_fd`, and the owner may close it.
std::atomic<int> handlers_running{0};
static_assert(std::atomic<int>::is_always_lock_free);

struct RunningHandler {
  RunningHandler() { handlers_running.fetch_add(1); }
  ~RunningHandler() { handlers_running.fetch_sub(1); }
  RunningHandler(const RunningHandler&) = delete;
  RunningHandler& operator=(const RunningHandler&) = delete;
};

constexpr int kFatalSignals[] = {SIGSEGV, SIGBUS, SIGFPE, SIGABRT};
struct sigaction fatal_previous[std::size(kFatalSignals)]{};
struct sigaction stop_previous {};
struct sigaction continue_previous {};

// The handlers use async-signal-safe calls only (tcsetattr, sigaction,
// pthread_sigmask, raise, write) and keep errno for the code they interrupted.

// on_fatal_signal puts the saved modes back, then hands the signal to the
// handling that was in place before: it is raised again, blocked until this
// handler returns, and then ends the process as it would have.
extern "C" void on_fatal_signal(int sig) {
  int saved_errno = errno;
  if (terminal_raw.exchange(false)) ::tcsetattr(terminal_fd, TCSANOW, &terminal_saved);
  for (std::size_t i = 0; i < std::size(kFatalSignals); ++i) {
    if (kFatalSignals[i] == sig) ::sigaction(sig, &fatal_previous[i], nullptr);
  }
  ::raise(sig);
  errno = saved_errno;
}

void switch_raw_on_again() {
  if (!terminal_raw.load()) return;
  ::tcsetattr(terminal_fd, TCSANOW, &terminal_raw_modes);
  char wake = 1;
  [[maybe_unused]] ssize_t n = ::write(continued_write_fd, &wake, 1);  // a full pipe is woken already
}

// on_stop_signal puts the saved modes back and stops the process the way
// SIGTSTP would have. When it goes on (continued, or never stopped: the
// system discards the stop of a process group without a job-control shell),
// raw mode is switched on again.
extern "C" void on_stop_signal(int) {
  RunningHandler running;
  int saved_errno = errno;
  if (terminal_raw.load()) ::tcsetattr(terminal_fd, TCSANOW, &terminal_saved);
  struct sigaction stop_default {};
  stop_default.sa_handler = SIG_DFL;
  sigemptyset(&stop_default.sa_mask);
  struct sigaction mine {};
  ::sigaction(SIGTSTP, &stop_default, &mine);
  sigset_t tstp;
  sigemptyset(&tstp);
  sigaddset(&tstp, SIGTSTP);
  sigset_t mask;
  ::pthread_sigmask(SIG_UNBLOCK, &tstp, &mask);
  ::raise(SIGTSTP);  // the process stops here until SIGCONT
  ::pthread_sigmask(SIG_SETMASK, &mask, nullptr);
  ::sigaction(SIGTSTP, &mine, nullptr);
  switch_raw_on_again();
  errno = saved_errno;
}

// on_continue_signal switches raw mode on again (after SIGSTOP the shell may
// have put its own modes) and wakes the owner.
extern "C" void on_continue_signal(int) {
  RunningHandler running;
  int saved_errno = errno;
  switch_raw_on_again();
  errno = saved_errno;
}

void install_signal_handlers(int fd, const termios& saved, const termios& raw, int continued_write) {
  terminal_fd = fd;
  terminal_saved = saved;
  terminal_raw_modes = raw;
  continued_write_fd = continued_write;
  terminal_raw.store(true);
  struct sigaction action {};
  sigemptyset(&action.sa_mask);
  action.sa_handler = on_fatal_signal;
  for (std::size_t i = 0; i < std::size(kFatalSignals); ++i) {
    ::sigaction(kFatalSignals[i], &action, &fatal_previous[i]);
  }
  action.sa_flags = SA_RESTART;
  action.sa_handler = on_stop_signal;
  ::sigaction(SIGTSTP, &action, &stop_previous);
  action.sa_handler = on_continue_signal;
  ::sigaction(SIGCONT, &action, &continue_previous);
}

void remove_signal_handlers() {
  terminal_raw.store(false);
  for (std::size_t i = 0; i < std::size(kFatalSignals); ++i) {
    ::sigaction(kFatalSignals[i], &fatal_previous[i], nullptr);
  }
  ::sigaction(SIGTSTP, &stop_previous, nullptr);
  ::sigaction(SIGCONT, &continue_previous, nullptr);
}

}  // namespace

Result<RawMode> RawMode::enable() {
  int fd = STDIN_FILENO;
  bool owns = false;
  if (::isatty(fd) == 0) {
    fd = ::open("/dev/tty", O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (fd < 0) return Error(system_error_text(errno));
    owns = true;
  }
  termios saved{};
  if (::tcgetattr(fd, &saved) != 0) {
    int error = errno;
    if (owns) ::close(fd);
    return Error(system_error_text(error));
  }
  // Reopening the terminal through its /proc entry gives a new open file
  // description of the same terminal.
  int key_fd = ::open(fmt::format("/proc/self/fd/{}", fd).c_str(), O_RDONLY | O_NOCTTY | O_CLOEXEC);
  if (key_fd < 0) {
    int error = errno;
    if (owns) ::close(fd);
    return Error(system_error_text(error));
  }
  int continued[2];
  if (::pipe2(continued, O_NONBLOCK | O_CLOEXEC) != 0) {
    int error = errno;
    ::close(key_fd);
    if (owns) ::close(fd);
    return Error(system_error_text(error));
  }
  termios raw = saved;
  ::cfmakeraw(&raw);
  if (::tcsetattr(fd, TCSADRAIN, &raw) != 0) {
    int error = errno;
    ::close(continued[0]);
    ::close(continued[1]);
    ::close(key_fd);
    if (owns) ::close(fd);
    return Error(system_error_text(error));
  }
  install_signal_handlers(fd, saved, raw, continued[1]);
  return RawMode(fd, owns, key_fd, continued[0], saved);
}

RawMode::RawMode(RawMode&& other) noexcept
    : fd_(other.fd_),
      owns_fd_(other.owns_fd_),
      key_fd_(other.key_fd_),
      continued_fd_(other.continued_fd_),
      active_(other.active_),
      saved_(other.saved_) {
  other.active_ = false;
  other.owns_fd_ = false;
  other.fd_ = -1;
  other.key_fd_ = -1;
  other.continued_fd_ = -1;
}

RawMode::~RawMode() {
  disable();
  if (continued_fd_ >= 0) {
    // A handler that began before the handlers were removed may still be about to write to
    // the pipe; it ends without blocking, so this wait is short.
    while (handlers_running.load() != 0) ::sched_yield();
    ::close(continued_fd_);
    ::close(continued_write_fd);  // the handlers that wrote to it are gone
    continued_write_fd = -1;
  }
  if (key_fd_ >= 0) ::close(key_fd_);
  if (owns_fd_) ::close(fd_);
}

void RawMode::disable() {
  if (!active_) return;
  active_ = false;
  remove_signal_handlers();
  ::tcsetattr(fd_, TCSADRAIN, &saved_);  // a failure leaves nothing better to do
}

}  // namespace tallyglass
