/*
 * Exercises the log's line format, its message escaping and size limit, the NO_COLOR switch, and
 * the way the log file is opened and rotated. The formatting tests pass a fixed time to
 * format_log_line, so whole lines can be compared. The file tests install a file behind spdlog's
 * default logger, log through the ordinary spdlog calls and read the results back with slurp. That
 * logger is shared by the whole process, so these tests finish by swapping in a logger without
 * sinks, which lets go of the file.
 */
#include "app/logging.h"

#include <gtest/gtest.h>
#include <spdlog/spdlog.h>
#include <fcntl.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace tallyglass {
namespace {

using std::chrono::microseconds;
using std::chrono::system_clock;

// 2024-05-01T13:45:07.123456Z
const system_clock::time_point kTime{microseconds{1714571107123456}};

TEST(Logging, LineFormat) {
  struct Case {
    spdlog::level::level_enum level;
    bool colour;
    const char* line;
  };
  const Case cases[] = {
      {spdlog::level::info, false, "2024-05-01T13:45:07.123456Z  INFO hello world\n"},
      {spdlog::level::warn, false, "2024-05-01T13:45:07.123456Z  WARN hello world\n"},
      {spdlog::level::err, false, "2024-05-01T13:45:07.123456Z ERROR hello world\n"},
      {spdlog::level::info, true, "\x1b[2m2024-05-01T13:45:07.123456Z\x1b[0m \x1b[32m INFO\x1b[0m hello world\n"},
      {spdlog::level::warn, true, "\x1b[2m2024-05-01T13:45:07.123456Z\x1b[0m \x1b[33m WARN\x1b[0m hello world\n"},
      {spdlog::level::err, true, "\x1b[2m2024-05-01T13:45:07.123456Z\x1b[0m \x1b[31mERROR\x1b[0m hello world\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    EXPECT_EQ(format_log_line(kTime, c.level, "hello world", c.colour), c.line);
  }
  // The epoch with an empty message shows that zero fields keep their padding and that the space
  // after the level stays even when nothing follows it.
  EXPECT_EQ(format_log_line(system_clock::time_point{}, spdlog::level::info, "", false),
            "1970-01-01T00:00:00.000000Z  INFO \n");
}

TEST(Logging, MessagesAreEscapedAndBounded) {
  struct Case {
    const char* name;
    std::string message;
    std::string text;  // what follows "2024-05-01T13:45:07.123456Z  WARN "
  };
  // The sequence is 4 bytes, so the whole is 16388. The limit counts bytes before escaping: the
  // cut keeps the sequence and 16380 x's, although the escaped text comes out longer than 16384
  // bytes.
  const std::string huge = "\x1b[2J" + std::string(kLogMessageMaxBytes, 'x');
  // A cut that would split a character backs up to its start.
  const std::string split = std::string(kLogMessageMaxBytes - 1, 'y') + "é and more";
  // In the first case the literal is broken after \x07 because a hex escape swallows every hex
  // digit that follows, and the C of Corp is one. In the last, é takes two bytes from offset
  // 16383, so a cut at 16384 would halve it and only the 16383 y's remain.
  const Case cases[] = {
      {"window title", "Failed to parse WebSocket message: x - Evil\x1b]2;PWNED\x07" "Corp",
       "Failed to parse WebSocket message: x - Evil\\u{1b}]2;PWNED\\u{7}Corp"},
      {"line ends stay on one line", "a\r\nb", "a\\r\\nb"},
      {"printable text unchanged", "Received NewsContext for Société Générale", "Received NewsContext for Société Générale"},
      {"too long", huge,
       "\\u{1b}[2J" + std::string(kLogMessageMaxBytes - 4, 'x') + fmt::format("... ({} bytes)", huge.size())},
      {"cut between characters", split,
       std::string(kLogMessageMaxBytes - 1, 'y') + fmt::format("... ({} bytes)", split.size())},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(format_log_line(kTime, spdlog::level::warn, c.message, false),
              "2024-05-01T13:45:07.123456Z  WARN " + c.text + "\n");
    // With colour, the line's own ANSI sequences stay raw while those in the message are still
    // escaped.
    EXPECT_EQ(format_log_line(kTime, spdlog::level::warn, c.message, true),
              "\x1b[2m2024-05-01T13:45:07.123456Z\x1b[0m \x1b[33m WARN\x1b[0m " + c.text + "\n");
  }
}

// The environment belongs to the whole process, so the variable is removed again at the end. A
// variable that is set but empty counts as unset.
TEST(Logging, ColourFollowsNoColor) {
  ::unsetenv("NO_COLOR");
  EXPECT_TRUE(colour_wanted());
  ::setenv("NO_COLOR", "", 1);
  EXPECT_TRUE(colour_wanted());
  ::setenv("NO_COLOR", "1", 1);
  EXPECT_FALSE(colour_wanted());
  ::unsetenv("NO_COLOR");
}

// A file that cannot be opened gives an empty string, the same as an empty file.
std::string slurp(const std::string& path) {
  std::ifstream in(path);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

TEST(Logging, AppendsInfoAndAboveOnly) {
  std::string path = ::testing::TempDir() + "tallyglass_logging_test.log";
  ::unlink(path.c_str());
  { std::ofstream(path) << "earlier run\n"; }
  ASSERT_TRUE(install_file_logging(path, false));
  spdlog::debug("not written");
  spdlog::info("first");
  spdlog::warn("second {}", 2);
  spdlog::error("third");
  spdlog::set_default_logger(std::make_shared<spdlog::logger>("none"));  // closes the file

  std::istringstream lines(slurp(path));
  std::string line;
  std::vector<std::string> got;
  while (std::getline(lines, line)) got.push_back(line);
  // One earlier line plus three logged ones: the debug line must be missing. A wrong count ends
  // the test before the indexing below.
  ASSERT_EQ(got.size(), 4u);
  EXPECT_EQ(got[0], "earlier run");
  EXPECT_TRUE(got[1].ends_with("Z  INFO first")) << got[1];
  EXPECT_TRUE(got[2].ends_with("Z  WARN second 2")) << got[2];
  EXPECT_TRUE(got[3].ends_with("Z ERROR third")) << got[3];
  // The time is the real clock's, so only its width is checked: equal length means the part before
  // the compared ending has the expected number of characters.
  EXPECT_EQ(got[1].size(), std::string("2024-05-01T13:45:07.123456Z  INFO first").size());
}

// What is not a regular file the program may create or append to turns logging off at once:
// nothing reaches what the path names, and nothing waits (a named pipe without a reader would
// hold open() forever; one with a reader that never reads, every write once it is full).
TEST(Logging, OnlyARegularFileIsLoggedTo) {
  const std::string dir = ::testing::TempDir() + "tallyglass_logging_kinds/";
  // Leftovers of an aborted run would make symlink and mkfifo fail because the names exist.
  std::filesystem::remove_all(dir);
  std::filesystem::create_directories(dir);
  const std::string target = dir + "target.log";
  { std::ofstream(target) << "theirs\n"; }
  ASSERT_EQ(::symlink(target.c_str(), (dir + "link.log").c_str()), 0);
  ASSERT_EQ(::mkfifo((dir + "lonely.fifo").c_str(), 0666), 0);
  ASSERT_EQ(::mkfifo((dir + "read.fifo").c_str(), 0666), 0);
  // Non-blocking, since opening a pipe for reading would otherwise wait for a writer. With this
  // end held open, a writer's open can succeed, so the refusal has to come from the file's type.
  const int reader = ::open((dir + "read.fifo").c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  ASSERT_GE(reader, 0);
  std::filesystem::create_directory(dir + "dir.log");
  const struct {
    std::string path;
    const char* what;
  } cases[] = {
      {dir + "link.log", "a symbolic link"},
      {dir + "lonely.fifo", "a named pipe without a reader"},
      {dir + "read.fifo", "a named pipe with a reader"},
      {"/dev/null", "a character device"},
      {dir + "dir.log", "a directory"},
      {"/nonexistent-dir/tallyglass.log", "a missing directory"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_FALSE(install_file_logging(c.path, false));
    spdlog::error("must go nowhere");
  }
  spdlog::set_default_logger(std::make_shared<spdlog::logger>("none"));
  // Starting at -1 means a zero below can only have come from the ioctl, which reports the bytes
  // left unread in the pipe.
  int waiting = -1;
  ASSERT_EQ(::ioctl(reader, FIONREAD, &waiting), 0);
  EXPECT_EQ(waiting, 0) << "a line reached the pipe";
  EXPECT_EQ(slurp(target), "theirs\n");
  ::close(reader);
  std::filesystem::remove_all(dir);
}

TEST(Logging, FileIsRotatedPastItsSizeKeepingOneOlderFile) {
  const std::string path = ::testing::TempDir() + "tallyglass_logging_rotate.log";
  const std::string older = path + ".1";
  ::unlink(path.c_str());
  { std::ofstream(older) << "from long ago\n"; }
  // 54-byte lines; past 100 bytes, every second line ends a file.
  ASSERT_TRUE(install_file_logging(path, false, 100));
  for (int i = 0; i < 7; ++i) spdlog::info("line {:02} of the log.", i);
  spdlog::set_default_logger(std::make_shared<spdlog::logger>("none"));

  auto lines_of = [](const std::string& text) {
    std::vector<std::string> messages;
    std::istringstream in(text);
    // Searching for the level with its spaces and skipping those 6 characters drops the time
    // stamp, which differs from run to run.
    for (std::string line; std::getline(in, line);) messages.push_back(line.substr(line.find(" INFO ") + 6));
    return messages;
  };
  EXPECT_EQ(lines_of(slurp(older)), (std::vector<std::string>{"line 04 of the log.", "line 05 of the log."}));
  EXPECT_EQ(lines_of(slurp(path)), (std::vector<std::string>{"line 06 of the log."}));
  ::unlink(path.c_str());
  ::unlink(older.c_str());
}

TEST(Logging, RotationNeverFollowsALink) {
  const std::string path = ::testing::TempDir() + "tallyglass_logging_rotate_link.log";
  const std::string target = ::testing::TempDir() + "tallyglass_logging_rotate_target.log";
  ::unlink(path.c_str());
  ::unlink((path + ".1").c_str());
  ::unlink(target.c_str());
  { std::ofstream(target) << "theirs\n"; }
  // A link planted as the older file is replaced, not written through.
  ASSERT_EQ(::symlink(target.c_str(), (path + ".1").c_str()), 0);
  // With a limit of 10 bytes a single line is enough to rotate the file.
  ASSERT_TRUE(install_file_logging(path, false, 10));
  spdlog::info("first file");
  struct stat older {};
  // lstat looks at the name itself; stat would follow a surviving link to the target, a regular
  // file, and the check would pass wrongly.
  ASSERT_EQ(::lstat((path + ".1").c_str(), &older), 0);
  EXPECT_TRUE(S_ISREG(older.st_mode));
  EXPECT_EQ(slurp(target), "theirs\n");
  // A link planted at the path after a rotation is not opened: logging stops.
  ::unlink(path.c_str());
  ASSERT_EQ(::symlink(target.c_str(), path.c_str()), 0);
  spdlog::info("second file, rotated away at once");  // written to the file opened before the link
  spdlog::info("must go nowhere");
  spdlog::set_default_logger(std::make_shared<spdlog::logger>("none"));
  EXPECT_EQ(slurp(target), "theirs\n");
  ::unlink(path.c_str());
  ::unlink((path + ".1").c_str());
  ::unlink(target.c_str());
}

// The log names hosts, queues and users: in a shared /tmp only its owner may read it, whatever
// the umask.
TEST(Logging, NewFileIsReadableByItsOwnerOnly) {
  std::string path = ::testing::TempDir() + "tallyglass_logging_mode.log";
  ::unlink(path.c_str());
  // With no mask, the file shows exactly the mode it was created with. A mask of 077 would turn
  // even 0666 into 0600 and hide a mistake.
  mode_t old = ::umask(0);
  bool opened = install_file_logging(path, false);
  ::umask(old);
  // Checked only after the mask is restored, because a failed ASSERT returns from the test at
  // once.
  ASSERT_TRUE(opened);
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  spdlog::set_default_logger(std::make_shared<spdlog::logger>("none"));
  ::unlink(path.c_str());
}

}  // namespace
}  // namespace tallyglass
