#include "app/journal.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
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
    dir_ = std::filesystem::path(::testing::TempDir()) /
           ("tallyglass_journal_" + std::string(::testing::UnitTest::GetInstance()->current_test_info()->name()));
    std::filesystem::remove_all(dir_);
    std::filesystem::create_directories(dir_);
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }

  std::string path(const std::string& name) const { return (dir_ / name).string(); }

  static std::string contents(const std::string& path) {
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

}  // namespace
}  // namespace tallyglass
