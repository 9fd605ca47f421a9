#include "app/terminal.h"

#include <fcntl.h>
#include <unistd.h>

#include <fmt/format.h>

#include <cerrno>
#include <cstring>

namespace tallyglass {

bool is_quit_key(const Key& key) {
  if (key.code == Key::Code::Esc) return true;
  if (key.code != Key::Code::Char) return false;
  if (key.ch == U'q' || key.ch == U'Q') return true;
  return key.ch == U'c' && key.control;
}

namespace {

bool is_csi_final(unsigned char c) { return c >= 0x40 && c <= 0x7E; }

// utf8_length is the length of the character starting with lead, 0 for a byte
// that cannot start one.
std::size_t utf8_length(unsigned char lead) {
  if (lead < 0x80) return 1;
  if (lead >= 0xC2 && lead <= 0xDF) return 2;
  if (lead >= 0xE0 && lead <= 0xEF) return 3;
  if (lead >= 0xF0 && lead <= 0xF4) return 4;
  return 0;
}

char32_t decode_utf8(std::string_view s) {
  auto b = [&](std::size_t i) { return static_cast<unsigned char>(s[i]); };
  switch (s.size()) {
    case 1:
      return b(0);
    case 2:
      return ((b(0) & 0x1Fu) << 6) | (b(1) & 0x3Fu);
    case 3:
      return ((b(0) & 0x0Fu) << 12) | ((b(1) & 0x3Fu) << 6) | (b(2) & 0x3Fu);
    default:
      return ((b(0) & 0x07u) << 18) | ((b(1) & 0x3Fu) << 12) | ((b(2) & 0x3Fu) << 6) | (b(3) & 0x3Fu);
  }
}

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
  while (i < input.size()) {
    auto c = static_cast<unsigned char>(input[i]);
    if (c == 0x1B) {
      if (i + 1 == input.size()) {  // a lone ESC at the end of a read is the Esc key
        keys.push_back({.code = Key::Code::Esc});
        ++i;
        continue;
      }
      auto next = static_cast<unsigned char>(input[i + 1]);
      if (next == '[') {  // CSI: parameters, then one final byte
        std::size_t j = i + 2;
        while (j < input.size() && !is_csi_final(static_cast<unsigned char>(input[j]))) ++j;
        keys.push_back({.code = Key::Code::Other});
        i = j < input.size() ? j + 1 : input.size();
        continue;
      }
      if (next == 'O') {  // SS3: one more byte (F1-F4, keypad)
        keys.push_back({.code = Key::Code::Other});
        i = std::min(i + 3, input.size());
        continue;
      }
      if (next == 0x1B) {  // ESC ESC: the first is Esc on its own
        keys.push_back({.code = Key::Code::Esc});
        ++i;
        continue;
      }
      // ESC and a character: that character with Alt.
      std::size_t len = utf8_length(next);
      if (len == 0 || i + 1 + len > input.size()) {
        keys.push_back({.code = Key::Code::Other, .alt = true});
        i += 2;
        continue;
      }
      Key key = len == 1 ? plain_key(next) : Key{.code = Key::Code::Char, .ch = decode_utf8(input.substr(i + 1, len))};
      key.alt = true;
      keys.push_back(key);
      i += 1 + len;
      continue;
    }
    std::size_t len = utf8_length(c);
    if (len == 0) {  // a stray continuation or invalid byte
      keys.push_back({.code = Key::Code::Other});
      ++i;
      continue;
    }
    if (i + len > input.size()) {  // a character split across two reads
      pending_ = std::string(input.substr(i));
      break;
    }
    keys.push_back(len == 1 ? plain_key(c) : Key{.code = Key::Code::Char, .ch = decode_utf8(input.substr(i, len))});
    i += len;
  }
  return keys;
}

namespace {
std::string system_error_text(int error) { return fmt::format("{} (os error {})", std::strerror(error), error); }
}  // namespace

boost::system::result<RawMode, std::string> RawMode::enable() {
  int fd = STDIN_FILENO;
  bool owns = false;
  if (::isatty(fd) == 0) {
    fd = ::open("/dev/tty", O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (fd < 0) return {boost::system::in_place_error, system_error_text(errno)};
    owns = true;
  }
  termios saved{};
  if (::tcgetattr(fd, &saved) != 0) {
    int error = errno;
    if (owns) ::close(fd);
    return {boost::system::in_place_error, system_error_text(error)};
  }
  // Reopening the terminal through its /proc entry gives a new open file
  // description of the same terminal.
  int key_fd = ::open(fmt::format("/proc/self/fd/{}", fd).c_str(), O_RDONLY | O_NOCTTY | O_CLOEXEC);
  if (key_fd < 0) {
    int error = errno;
    if (owns) ::close(fd);
    return {boost::system::in_place_error, system_error_text(error)};
  }
  termios raw = saved;
  ::cfmakeraw(&raw);
  if (::tcsetattr(fd, TCSADRAIN, &raw) != 0) {
    int error = errno;
    ::close(key_fd);
    if (owns) ::close(fd);
    return {boost::system::in_place_error, system_error_text(error)};
  }
  return RawMode(fd, owns, key_fd, saved);
}

RawMode::RawMode(RawMode&& other) noexcept
    : fd_(other.fd_), owns_fd_(other.owns_fd_), key_fd_(other.key_fd_), active_(other.active_), saved_(other.saved_) {
  other.active_ = false;
  other.owns_fd_ = false;
  other.fd_ = -1;
  other.key_fd_ = -1;
}

RawMode::~RawMode() {
  disable();
  if (key_fd_ >= 0) ::close(key_fd_);
  if (owns_fd_) ::close(fd_);
}

void RawMode::disable() {
  if (!active_) return;
  active_ = false;
  ::tcsetattr(fd_, TCSADRAIN, &saved_);  // a failure leaves nothing better to do
}

}  // namespace tallyglass
