// The keyboard side of the terminal: raw mode and key decoding; and the window's size.
//
//   auto raw = RawMode::enable();             // stdin when it is a terminal, else /dev/tty
//   if (!raw) return Error::wrap("Failed to enable raw mode", raw.error());
//   KeyDecoder decoder;
//   for (const Key& key : decoder.feed(bytes_read)) {
//     if (is_quit_key(key)) { ... }
//   }
//   // nothing more read within KeyDecoder::kEscapeWait while decoder.waiting():
//   for (const Key& key : decoder.expire()) { ... }   // a lone ESC is Esc
//   raw->disable();                           // also done by the destructor
//
//   ResizeWatch resized;                      // notes SIGWINCH from here on
//   display.set_terminal_size(window_size(STDOUT_FILENO));
//   if (resized.take()) display.set_terminal_size(window_size(STDOUT_FILENO));
#pragma once

#include <signal.h>
#include <termios.h>


#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/display/terminal_display.h"
#include "base/error.h"

namespace tallyglass {

// window_size is the size of the terminal window on fd (TIOCGWINSZ), or nothing when fd is
// not a terminal or the terminal does not know its size.
std::optional<TerminalSize> window_size(int fd);

// ResizeWatch notes every SIGWINCH (the terminal window changed size) while it lives, so that
// the owner of the display reads the new size before it draws again. One watch at a time.
class ResizeWatch {
 public:
  ResizeWatch();
  ~ResizeWatch();  // puts the previous handling of SIGWINCH back
  ResizeWatch(const ResizeWatch&) = delete;
  ResizeWatch& operator=(const ResizeWatch&) = delete;

  // take is true once after one or more SIGWINCH since the last take.
  bool take();

 private:
  struct ::sigaction previous_ {};
  bool installed_ = false;
};

// Key is one key press read from the terminal.
struct Key {
  enum class Code { Char, Esc, Enter, Tab, Backspace, Other };
  Code code = Code::Other;
  char32_t ch = 0;  // the character, for Code::Char
  bool control = false;
  bool alt = false;

  friend bool operator==(const Key&, const Key&) = default;
};

// is_quit_key: c with Control, q or Q with any modifiers, and Esc.
bool is_quit_key(const Key& key);

// is_pause_key: p or P without Control or Alt (the pause, when switched on).
bool is_pause_key(const Key& key);

// KeyDecoder splits the bytes of one or more reads into key presses. Several
// keys may arrive in one read, and one key may arrive in several (a slow link
// splits an arrow key's ESC from the rest); an escape sequence (an arrow or
// function key) is one key of code Other, never Esc. ESC followed by another
// character is that character with Alt. An ESC, or the start of a sequence,
// that ends a read is held: the next read may complete it, and when nothing
// has come kEscapeWait later the owner calls expire, which makes a lone ESC
// the Esc key, as terminal programs do.
class KeyDecoder {
 public:
  // kEscapeWait is how long a held ESC waits for the rest of a sequence: long
  // enough for the bytes of one key split on their way, short enough that Esc
  // still acts at once to the hand.
  static constexpr std::chrono::milliseconds kEscapeWait{50};

  std::vector<Key> feed(std::string_view bytes);

  // waiting is true while the decoder holds bytes that the next read may
  // complete into a key.
  bool waiting() const { return !pending_.empty() || skipping_; }

  // expire ends the wait: a held lone ESC is the Esc key, any other held start
  // of a key is one key of code Other; nothing is held afterwards, and the rest
  // of a sequence too long to hold is no longer skipped.
  std::vector<Key> expire();

 private:
  // The longest start of a sequence that is held for the next read; longer
  // ones are no key a terminal sends.
  static constexpr std::size_t kMaxHeldSequence = 32;

  std::string pending_;  // the start of a key carried to the next read
  // A sequence too long to hold was given as one key: its bytes up to its final
  // byte are skipped, so that it counts as one key however the reads cut it.
  bool skipping_ = false;
};

// RawMode holds the terminal in raw mode (no line buffering, no echo, no
// signal keys, no output processing) and restores the saved modes once.
//
// While raw mode is on, signals cannot leave the terminal raw behind: a fatal
// signal (SIGSEGV, SIGBUS, SIGFPE, SIGABRT) puts the saved modes back, from the
// signal handler and with async-signal-safe calls only, before the process ends
// as it would have (the handling in place before, such as a core dump, then
// takes the signal); SIGTSTP puts them back before the process stops, and
// SIGCONT switches raw mode on again (after SIGSTOP too, since the shell may
// have put its own modes back meanwhile) and makes continued_fd() readable so
// that the owner redraws. One RawMode at a time.
class RawMode {
 public:
  // enable switches the terminal of standard input to raw mode, or /dev/tty
  // when standard input is not a terminal. The error is the system's text,
  // such as "Inappropriate ioctl for device (os error 25)".
  [[nodiscard]] static Result<RawMode> enable();

  RawMode(RawMode&& other) noexcept;
  RawMode& operator=(RawMode&&) = delete;
  RawMode(const RawMode&) = delete;
  RawMode& operator=(const RawMode&) = delete;
  ~RawMode();

  // fd is the terminal whose modes were changed.
  int fd() const { return fd_; }

  // key_fd is a descriptor of the same terminal opened anew for reading keys.
  // It has an open file description of its own, so that making it
  // non-blocking for an event loop never makes standard output non-blocking
  // (which would tear frames and leave the shell's terminal non-blocking).
  int key_fd() const { return key_fd_; }

  // disable restores the modes saved by enable and the signal handling that
  // was in place before; later calls do nothing.
  void disable();

  // continued_fd becomes readable each time the process is continued after a
  // stop; the owner reads what is there (non-blocking) and redraws.
  int continued_fd() const { return continued_fd_; }

 private:
  RawMode(int fd, bool owns_fd, int key_fd, int continued_fd, const termios& saved)
      : fd_(fd), owns_fd_(owns_fd), key_fd_(key_fd), continued_fd_(continued_fd), saved_(saved) {}

  int fd_ = -1;
  bool owns_fd_ = false;
  int key_fd_ = -1;
  int continued_fd_ = -1;
  bool active_ = true;
  termios saved_{};
};

}  // namespace tallyglass
