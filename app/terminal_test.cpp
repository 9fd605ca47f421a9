#include "app/terminal.h"

#include <fcntl.h>
#include <pty.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <gtest/gtest.h>

namespace tallyglass {
namespace {

Key ch(char32_t c) { return {.code = Key::Code::Char, .ch = c}; }
Key ctrl(char32_t c) { return {.code = Key::Code::Char, .ch = c, .control = true}; }
Key alt(char32_t c) { return {.code = Key::Code::Char, .ch = c, .alt = true}; }
const Key kEsc{.code = Key::Code::Esc};
const Key kOther{.code = Key::Code::Other};

TEST(KeyDecoder, SplitsReadsIntoKeys) {
  struct Case {
    const char* name;
    std::vector<std::string> reads;
    std::vector<Key> keys;
  };
  const Case cases[] = {
      {"one letter", {"q"}, {ch(U'q')}},
      {"several keys in one read", {"abQ"}, {ch(U'a'), ch(U'b'), ch(U'Q')}},
      {"control c", {"\x03"}, {ctrl(U'c')}},
      {"lone escape", {"\x1b"}, {kEsc}},
      {"arrow key is not escape", {"\x1b[A"}, {kOther}},
      {"arrow then q", {"\x1b[Aq"}, {kOther, ch(U'q')}},
      {"function key with parameters", {"\x1b[15~x"}, {kOther, ch(U'x')}},
      {"SS3 key", {"\x1bOP"}, {kOther}},
      {"alt q", {"\x1bq"}, {alt(U'q')}},
      {"escape twice", {"\x1b\x1b"}, {kEsc, kEsc}},
      {"escape then arrow", {"\x1b\x1b[B"}, {kEsc, kOther}},
      {"utf-8 letter", {"\xc3\xa9"}, {ch(U'\u00e9')}},
      {"utf-8 split across reads", {"\xe2\x82", "\xac" "c"}, {ch(U'\u20ac'), ch(U'c')}},
      // A lead byte whose sequence breaks off is a key of its own; what follows is read on.
      {"broken utf-8 sequence", {"\xc3(q"}, {kOther, ch(U'('), ch(U'q')}},
      {"enter and tab", {"\r\t"}, {{.code = Key::Code::Enter}, {.code = Key::Code::Tab}}},
      // A key split across reads, as a slow link delivers it, is still one key.
      {"arrow whose escape came alone", {"\x1b", "[A"}, {kOther}},
      {"arrow split after the bracket", {"\x1b[", "A"}, {kOther}},
      {"arrow split in its parameters", {"\x1b[1;", "5A", "q"}, {kOther, ch(U'q')}},
      {"SS3 key split", {"\x1b", "O", "P"}, {kOther}},
      {"escape then a letter in the next read", {"\x1b", "q"}, {alt(U'q')}},
      {"alt with a split utf-8 letter", {"\x1b\xc3", "\xa9"}, {alt(U'\u00e9')}},
      {"keys then a lone escape", {"ab\x1b"}, {ch(U'a'), ch(U'b'), kEsc}},
      {"escape left incomplete", {"\x1b["}, {kOther}},
      // A sequence too long to hold is one key however the reads cut it: the rest of it, up to
      // its final byte, is no key of its own.
      {"an endless sequence is one key", {"\x1b[" + std::string(40, '1'), "1;2A", "q"}, {kOther, ch(U'q')}},
      {"an endless sequence read at once", {"\x1b[" + std::string(40, '1') + "1;2Aq"}, {kOther, ch(U'q')}},
      {"an endless sequence read byte by byte",
       [] {
         std::vector<std::string> reads;
         for (const char b : "\x1b[" + std::string(40, '1') + "1;2Aq") reads.emplace_back(1, b);
         return reads;
       }(),
       {kOther, ch(U'q')}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    KeyDecoder decoder;
    std::vector<Key> keys;
    for (const auto& read : c.reads) {
      auto part = decoder.feed(read);
      keys.insert(keys.end(), part.begin(), part.end());
    }
    // Nothing more comes: what is still held is decided, as the loop does after a moment.
    auto rest = decoder.expire();
    keys.insert(keys.end(), rest.begin(), rest.end());
    EXPECT_FALSE(decoder.waiting());
    EXPECT_EQ(keys, c.keys);
  }
}

// A lone ESC is held, not yet the Esc key, until the rest of a sequence comes or the wait ends.
TEST(KeyDecoder, HoldsALoneEscapeUntilItsWaitEnds) {
  KeyDecoder decoder;
  EXPECT_TRUE(decoder.feed("\x1b").empty());
  EXPECT_TRUE(decoder.waiting());
  EXPECT_EQ(decoder.feed("[B"), std::vector<Key>{kOther});
  EXPECT_FALSE(decoder.waiting());
  EXPECT_TRUE(decoder.expire().empty());

  EXPECT_TRUE(decoder.feed("\x1b").empty());
  EXPECT_EQ(decoder.expire(), std::vector<Key>{kEsc});
  EXPECT_FALSE(decoder.waiting());
}

TEST(KeyDecoder, QuitKeys) {
  struct Case {
    const char* bytes;
    bool quits;
  };
  const Case cases[] = {{"q", true},  {"Q", true},      {"\x03", true},  {"\x1b", true},  {"\x1bq", true},
                        {"c", false}, {"C", false},     {"\x1b[A", false}, {"x", false}, {"\x1b" "c", false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.bytes);
    KeyDecoder decoder;
    auto keys = decoder.feed(c.bytes);
    auto rest = decoder.expire();
    keys.insert(keys.end(), rest.begin(), rest.end());
    ASSERT_EQ(keys.size(), 1u);
    EXPECT_EQ(is_quit_key(keys[0]), c.quits);
  }
}

TEST(KeyDecoder, PauseKeys) {
  struct Case {
    const char* bytes;
    bool pauses;
  };
  // p or P alone; Ctrl+P (0x10) and Alt+p are other keys.
  const Case cases[] = {{"p", true}, {"P", true}, {"\x10", false}, {"\x1bp", false}, {"q", false}, {"o", false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.bytes);
    KeyDecoder decoder;
    auto keys = decoder.feed(c.bytes);
    ASSERT_EQ(keys.size(), 1u);
    EXPECT_EQ(is_pause_key(keys[0]), c.pauses);
    EXPECT_FALSE(is_pause_key(keys[0]) && is_quit_key(keys[0]));
  }
}

// Raw mode on a real pseudo-terminal: the modes change, and come back exactly.
TEST(RawMode, SwitchesAndRestoresAPseudoTerminal) {
  int master = -1;
  int slave = -1;
  ASSERT_EQ(::openpty(&master, &slave, nullptr, nullptr, nullptr), 0);
  int saved_stdin = ::dup(STDIN_FILENO);
  ASSERT_EQ(::dup2(slave, STDIN_FILENO), STDIN_FILENO);

  termios before{};
  ASSERT_EQ(::tcgetattr(slave, &before), 0);
  {
    auto raw = RawMode::enable();
    ASSERT_TRUE(raw.has_value()) << raw.error().full_text();
    termios during{};
    ASSERT_EQ(::tcgetattr(slave, &during), 0);
    EXPECT_EQ(during.c_lflag & (ICANON | ECHO | ISIG), 0u);
    EXPECT_EQ(during.c_oflag & OPOST, 0u);
    // The key descriptor is the same terminal with a description of its own:
    // making it non-blocking leaves standard input (and output) blocking.
    ASSERT_GE(raw->key_fd(), 0);
    EXPECT_TRUE(::isatty(raw->key_fd()));
    ::fcntl(raw->key_fd(), F_SETFL, ::fcntl(raw->key_fd(), F_GETFL) | O_NONBLOCK);
    EXPECT_EQ(::fcntl(STDIN_FILENO, F_GETFL) & O_NONBLOCK, 0);
    ASSERT_EQ(::write(master, "k", 1), 1);
    char key = 0;
    for (int i = 0; i < 100 && ::read(raw->key_fd(), &key, 1) != 1; ++i) ::usleep(10'000);
    EXPECT_EQ(key, 'k');
    raw->disable();
    termios after{};
    ASSERT_EQ(::tcgetattr(slave, &after), 0);
    EXPECT_EQ(after.c_lflag, before.c_lflag);
    EXPECT_EQ(after.c_iflag, before.c_iflag);
    EXPECT_EQ(after.c_oflag, before.c_oflag);
    // A second disable (and the destructor) must not change anything further.
    ::tcsetattr(slave, TCSANOW, &during);
    raw->disable();
    termios untouched{};
    ASSERT_EQ(::tcgetattr(slave, &untouched), 0);
    EXPECT_EQ(untouched.c_lflag, during.c_lflag);
  }
  ::dup2(saved_stdin, STDIN_FILENO);
  ::close(saved_stdin);
  ::close(slave);
  ::close(master);
}

TEST(RawMode, FailsWithoutATerminal) {
  // A child without a controlling terminal and with stdin from /dev/null.
  pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    ::setsid();
    int devnull = ::open("/dev/null", O_RDONLY);
    ::dup2(devnull, STDIN_FILENO);
    auto raw = RawMode::enable();
    bool ok = !raw.has_value() && raw.error() == Error("No such device or address (os error 6)");
    ::_exit(ok ? 0 : 1);
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
}

// The window's size read from a real pseudo-terminal, and a SIGWINCH noted once.
TEST(WindowSize, ReadsThePseudoTerminalsSizeAndNotesResizes) {
  int master = -1;
  int slave = -1;
  winsize size{.ws_row = 24, .ws_col = 80, .ws_xpixel = 0, .ws_ypixel = 0};
  ASSERT_EQ(::openpty(&master, &slave, nullptr, nullptr, &size), 0);
  EXPECT_EQ(window_size(slave), (TerminalSize{.columns = 80, .rows = 24}));

  ResizeWatch watch;
  EXPECT_FALSE(watch.take());
  size = {.ws_row = 10, .ws_col = 120, .ws_xpixel = 0, .ws_ypixel = 0};
  ASSERT_EQ(::ioctl(master, TIOCSWINSZ, &size), 0);
  ::raise(SIGWINCH);  // the kernel signals the terminal's foreground group, which is not this test
  EXPECT_TRUE(watch.take());
  EXPECT_FALSE(watch.take());
  EXPECT_EQ(window_size(slave), (TerminalSize{.columns = 120, .rows = 10}));

  // A terminal that does not know its size, and a pipe, have none.
  size = {};
  ASSERT_EQ(::ioctl(master, TIOCSWINSZ, &size), 0);
  EXPECT_EQ(window_size(slave), std::nullopt);
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  EXPECT_EQ(window_size(fds[1]), std::nullopt);
  ::close(fds[0]);
  ::close(fds[1]);
  ::close(slave);
  ::close(master);
}

}  // namespace
}  // namespace tallyglass
