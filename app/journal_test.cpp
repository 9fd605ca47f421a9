#include "app/journal.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <fmt/format.h>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>

#include "base/testing/log_capture.h"

namespace tallyglass {
namespace {

using namespace std::chrono_literals;

class Journal : public ::testing::Test {
 protected:
  void SetUp() override {
    // Named after the running test so that tests do not share files; removing it first clears what
    // an interrupted run left behind.
    dir_ = std::filesystem::path(::testing::TempDir()) /
           ("tallyglass_journal_" + std::string(::testing::UnitTest::GetInstance()->current_test_info()->name()));
    std::filesystem::remove_all(dir_);
    std::filesystem::create_directories(dir_);
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }

  std::string path(const std::string& name) const { return (dir_ / name).string(); }

  static std::string contents(const std::string& path) {
    // Binary mode keeps the bytes as written. A file that cannot be opened reads as an empty
    // string, so a comparison fails instead of throwing.
    std::ifstream in(path, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  }

  std::filesystem::path dir_;
  testing::LogCapture log_;
};

TEST_F(Journal, OneLinePerMessageAppendedToWhatIsThere) {
  const std::string file = path("day.jsonl");
  std::ofstream(file) << "{\"type\":\"Ping\"}\n";
  auto opened = JournalFile::open(file);
  ASSERT_TRUE(opened) << opened.error().full_text();
  std::shared_ptr<JournalFile> journal = *opened;
  const struct {
    std::string message;
    std::string line;
  } cases[] = {
      {R"({"type":"Alert","data":{"symbol":"NVXA"}})", R"({"type":"Alert","data":{"symbol":"NVXA"}})"},
      // Whitespace between tokens, pretty-printed over several lines: one line, the same JSON.
      {"{\n\t\"type\": \"Status\",\r\n\t\"data\": {\"connected\": true}\n}\n", "{  \"type\": \"Status\",   \"data\": {\"connected\": true} } "},
      // Escaped control characters inside strings stay as they were received.
      {R"({"type":"Alert","data":{"company_name":"A\nB\u001b"}})", R"({"type":"Alert","data":{"company_name":"A\nB\u001b"}})"},
      {"[\"NewsContext\",{\"symbol\":\"\xC3\xA9\"}]", "[\"NewsContext\",{\"symbol\":\"\xC3\xA9\"}]"},
  };
  std::string expected = "{\"type\":\"Ping\"}\n";
  for (const auto& c : cases) {
    journal->record(c.message);
    expected += c.line + "\n";
  }
  journal->close();
  EXPECT_FALSE(journal->active());
  EXPECT_FALSE(journal->turned_off()) << "a close is no failure";
  journal->record("after close");  // dropped
  EXPECT_EQ(contents(file), expected);
  EXPECT_TRUE(log_.lines().empty());
}

TEST_F(Journal, WrittenWithoutWaitingForTheEnd) {
  const std::string file = path("live.jsonl");
  auto opened = JournalFile::open(file);
  ASSERT_TRUE(opened) << opened.error().full_text();
  std::shared_ptr<JournalFile> journal = *opened;
  journal->record("{\"type\":\"Ping\"}");
  // The writer's second passes; the bound only keeps a broken build from hanging.
  bool written = false;
  for (auto until = std::chrono::steady_clock::now() + 30s; !written && std::chrono::steady_clock::now() < until;) {
    std::this_thread::sleep_for(50ms);
    written = contents(file) == "{\"type\":\"Ping\"}\n";
  }
  EXPECT_TRUE(written) << contents(file);
  EXPECT_TRUE(journal->active());
  EXPECT_FALSE(journal->turned_off());
}

// A file that cannot be opened is the caller's error (the program does not start), with the
// system's reason under it; nothing is logged.
TEST_F(Journal, FilesThatCannotBeOpenedAreAnError) {
  std::filesystem::create_symlink(path("target.jsonl"), path("link.jsonl"));
  ASSERT_EQ(::mkfifo(path("fifo").c_str(), 0600), 0);
  std::filesystem::create_directory(path("dir"));
  const struct {
    std::string path;
    std::string error;
  } cases[] = {
      {path("link.jsonl"), "Too many levels of symbolic links (os error 40)"},
      {path("missing/day.jsonl"), "No such file or directory (os error 2)"},
      {path("fifo"), "No such device or address (os error 6)"},  // no reader: refused, not waited for
      {path("dir"), "Is a directory (os error 21)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    auto opened = JournalFile::open(c.path);
    ASSERT_FALSE(opened);
    EXPECT_EQ(opened.error().full_text(), "Failed to open journal " + c.path + ": " + c.error);
    EXPECT_EQ(opened.error(), Error::wrap("Failed to open journal " + c.path, Error(c.error)));
  }
  EXPECT_TRUE(log_.lines().empty());
  EXPECT_FALSE(std::filesystem::exists(path("target.jsonl"))) << "the link was followed";
}

TEST_F(Journal, AFullDiskTurnsItOffWithOneErrorLine) {
  auto opened = JournalFile::open("/dev/full");
  ASSERT_TRUE(opened) << opened.error().full_text();
  std::shared_ptr<JournalFile> journal = *opened;
  EXPECT_FALSE(journal->turned_off());
  journal->record("{\"type\":\"Ping\"}");
  EXPECT_TRUE(log_.wait_for(
      "ERROR Failed to write journal /dev/full: No space left on device (os error 28); the journal is off", 1, 30s));
  EXPECT_FALSE(journal->active());
  // Turned off before the line is logged: a screen that follows it never lags behind the log.
  EXPECT_TRUE(journal->turned_off());
  for (int i = 0; i < 100; ++i) journal->record("{\"type\":\"Ping\"}");
  journal->close();
  EXPECT_EQ(log_.count_prefix("ERROR"), 1u);
}

TEST_F(Journal, WhatDoesNotFitWhileTheWriterIsBehindIsDroppedWholeAndCounted) {
  const std::string file = path("bounded.jsonl");
  auto opened = JournalFile::open(file);
  ASSERT_TRUE(opened) << opened.error().full_text();
  std::shared_ptr<JournalFile> journal = *opened;
  // A message larger than all the journal may hold in waiting can never fit: it is dropped, the
  // messages around it are kept.
  journal->record("{\"n\":1}");
  journal->record(std::string(kJournalMaxPendingBytes, ' '));
  journal->record("{\"n\":2}");
  journal->close();
  EXPECT_EQ(contents(file), "{\"n\":1}\n{\"n\":2}\n");
  EXPECT_EQ(log_.count("WARN Journal fell behind: 1 message dropped"), 1u);
}

// A named pipe that the test reads, made as small as the kernel allows so that a few messages
// fill it.
class JournalPipe : public Journal {
 protected:
  void SetUp() override {
    Journal::SetUp();
    fifo_ = path("pipe.jsonl");
    ASSERT_EQ(::mkfifo(fifo_.c_str(), 0600), 0);
    reader_ = ::open(fifo_.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    ASSERT_GE(reader_, 0);
    capacity_ = ::fcntl(reader_, F_SETPIPE_SZ, 4096);
    ASSERT_GT(capacity_, 0);
  }
  void TearDown() override {
    if (reader_ >= 0) ::close(reader_);
    Journal::TearDown();
  }

  // wait_until_full waits until the writer has filled the pipe.
  bool wait_until_full() const {
    for (auto until = std::chrono::steady_clock::now() + 30s; std::chrono::steady_clock::now() < until;) {
      int waiting = 0;
      if (::ioctl(reader_, FIONREAD, &waiting) == 0 && waiting >= capacity_) return true;
      std::this_thread::sleep_for(5ms);
    }
    return false;
  }

  // read_all reads until `size` bytes came, or the bound passes.
  std::string read_all(std::size_t size) const {
    std::string got;
    char buffer[65536];
    for (auto until = std::chrono::steady_clock::now() + 30s;
         got.size() < size && std::chrono::steady_clock::now() < until;) {
      pollfd fd{.fd = reader_, .events = POLLIN, .revents = 0};
      if (::poll(&fd, 1, 100) <= 0) continue;
      const ssize_t n = ::read(reader_, buffer, sizeof buffer);
      if (n > 0) got.append(buffer, static_cast<std::size_t>(n));
      if (n == 0) break;
    }
    return got;
  }

  std::string fifo_;
  int reader_ = -1;
  int capacity_ = 0;
};

// A reader that pauses while the pipe is full loses nothing: the writer waits for room.
TEST_F(JournalPipe, AReaderThatPausesLosesNothing) {
  auto opened = JournalFile::open(fifo_);
  ASSERT_TRUE(opened) << opened.error().full_text();
  std::shared_ptr<JournalFile> journal = *opened;
  std::string expected;
  // Past the writer's wake size, so that it writes at once and finds the pipe full.
  for (int i = 0; expected.size() <= kJournalWakeBytes; ++i) {
    const std::string message = fmt::format("{{\"n\":{},\"pad\":\"{}\"}}", i, std::string(1000, 'x'));
    journal->record(message);
    expected += message + "\n";
  }
  ASSERT_TRUE(wait_until_full());
  // The reader's pause: the journal must still be on when it ends.
  const std::string error_line =
      "ERROR Failed to write journal " + fifo_ + ": Resource temporarily unavailable (os error 11); the journal is off";
  EXPECT_FALSE(log_.wait_for(error_line, 1, 500ms)) << "turned off while the reader paused";
  EXPECT_TRUE(journal->active());
  const std::string got = read_all(expected.size());
  EXPECT_TRUE(got == expected) << got.size() << " of " << expected.size() << " bytes";
  journal->close();
  EXPECT_FALSE(journal->turned_off());
  EXPECT_TRUE(log_.lines().empty());
}

// A reader that never reads again: after the stall limit the journal is off, as after any failed
// write; and a close during the wait for room ends within its own short bound.
TEST_F(JournalPipe, AReaderThatStopsTurnsItOffAfterABound) {
  const std::string error_line =
      "ERROR Failed to write journal " + fifo_ + ": Resource temporarily unavailable (os error 11); the journal is off";
  const struct {
    const char* name;
    std::chrono::milliseconds stall_limit;
    bool closed_while_waiting;
  } cases[] = {
      {.name = "the limit passes", .stall_limit = 200ms, .closed_while_waiting = false},
      {.name = "closed while waiting", .stall_limit = kJournalStallLimit, .closed_while_waiting = true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testing::LogCapture log;
    auto opened = JournalFile::open(fifo_, c.stall_limit);
    ASSERT_TRUE(opened) << opened.error().full_text();
    std::shared_ptr<JournalFile> journal = *opened;
    for (std::size_t recorded = 0; recorded <= kJournalWakeBytes; recorded += 1001) {
      journal->record(std::string(1000, ' '));
    }
    ASSERT_TRUE(wait_until_full());
    if (c.closed_while_waiting) {
      const auto start = std::chrono::steady_clock::now();
      journal->close();
      // Far below the stall limit: the close cut the wait short.
      EXPECT_LT(std::chrono::steady_clock::now() - start, kJournalStallLimit / 2);
    } else {
      EXPECT_TRUE(log.wait_for(error_line, 1, 30s)) << ::testing::PrintToString(log.lines());
      EXPECT_TRUE(journal->turned_off());
      journal->close();
    }
    EXPECT_EQ(log.count(error_line), 1u) << ::testing::PrintToString(log.lines());
    EXPECT_FALSE(journal->active());
    // Empty the pipe for the next case.
    char buffer[65536];
    while (::read(reader_, buffer, sizeof buffer) > 0) {
    }
  }
}

}  // namespace
}  // namespace tallyglass
