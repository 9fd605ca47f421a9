// The session journal: every message the source received and decoded, appended to a file one
// per line, as received, so that a recorded session replays with `tallyglass-feed ws --replay`.
//
//   auto opened = tallyglass::JournalFile::open("day.jsonl");    // an error ends the start-up
//   std::shared_ptr<JournalFile> journal = *opened;
//   settings.journal = journal;                                   // the source records into it
//   journal->turned_off();                                        // true once a write failed
//   ...
//   journal->close();                                             // at exit: the rest is written
//
// Rules it keeps:
// - The file is opened like the log: appended to, created when missing (mode 0666 before the
//   umask), never through a symbolic link; also without blocking (a named pipe with no reader
//   is refused rather than waited for).
// - A named pipe whose reader pauses is waited for, on the journal's thread: a write that finds
//   the pipe full waits for room, and only when none comes for kJournalStallLimit is that a
//   failed write. At close the wait is cut to kJournalCloseWait, so that a quit stays prompt.
// - record only copies the message into a buffer; a thread of the journal's own writes it out,
//   at the latest a second later, and close writes the rest. The source's task never waits for
//   the disk.
// - One message is one line. A decoded message is JSON, whose raw control characters can only
//   be the whitespace between its tokens (inside strings they are escaped), so each byte below
//   0x20 (a line feed, a carriage return, a tab) is written as a space: the line holds the same
//   JSON value.
// - Memory is bounded: besides the batch being written, at most kJournalMaxPendingBytes wait.
//   While the writer is that far behind, newly received messages are dropped whole (never cut)
//   and counted; after the writer's next batch one WARN line says how many: "Journal fell
//   behind: 3 messages dropped".
// - A file that cannot be opened is an error for the caller: a journal asked for and not kept
//   must not go unnoticed, so the program does not start. A file that fails later (a full disk,
//   a removed permission) logs one ERROR line and turns the journal off for the rest of the run
//   (turned_off() tells, for the screen); the program goes on.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

#include "base/error.h"
#include "sources/message_journal.h"

namespace tallyglass {

// kJournalMaxPendingBytes bounds the bytes waiting for the writer (a second of a fast feed).
inline constexpr std::size_t kJournalMaxPendingBytes = 16u << 20;

// kJournalWakeBytes: once this much waits, the writer is woken before its second is up.
inline constexpr std::size_t kJournalWakeBytes = 256u << 10;

// kJournalStallLimit: how long a write waits for a full pipe to take any byte before it fails.
inline constexpr std::chrono::milliseconds kJournalStallLimit{10'000};

// kJournalCloseWait: how long close lets the writer wait for room for what is left.
inline constexpr std::chrono::milliseconds kJournalCloseWait{100};

class JournalFile final : public MessageJournal {
 public:
  // open opens the file at path for appending and starts the writer; a failure is the error
  // "Failed to open journal {path}" over the system's reason ("No such file or directory (os
  // error 2)"). Nothing is logged. stall_limit replaces kJournalStallLimit.
  [[nodiscard]] static Result<std::shared_ptr<JournalFile>> open(const std::string& path,
                                                                 std::chrono::milliseconds stall_limit = kJournalStallLimit);

  ~JournalFile() override;  // closes
  JournalFile(const JournalFile&) = delete;
  JournalFile& operator=(const JournalFile&) = delete;

  // record appends the message as one line to what waits for the writer, or drops it (see the
  // banner). Safe from any thread.
  void record(std::string_view message) override;

  // close writes what waits, stops the writer and closes the file; later records are dropped.
  // Idempotent.
  void close();

  // active is false once the journal was turned off by a failed write, or closed.
  [[nodiscard]] bool active() const;

  // turned_off is true once a failed write turned the journal off (not after a mere close).
  [[nodiscard]] bool turned_off() const;

 private:
  JournalFile(std::string path, int fd, int wake_fd, std::chrono::milliseconds stall_limit);
  void write_loop();
  // write_out writes a batch; fails with the system's reason when the file failed.
  [[nodiscard]] Result<void> write_out(const std::string& batch);
  // wait_for_room waits until the file takes bytes again, close is called, or the deadline
  // passes; false when the wait ended without room (the deadline, or close's own bound).
  [[nodiscard]] bool wait_for_room(std::chrono::steady_clock::time_point deadline);

  const std::string path_;
  int fd_ = -1;
  int wake_fd_ = -1;  // an eventfd that close makes readable, to end a wait for room
  const std::chrono::milliseconds stall_limit_;
  mutable std::mutex mutex_;
  std::condition_variable wake_;
  std::string pending_;           // whole lines waiting for the writer
  std::size_t dropped_ = 0;       // messages dropped since the last WARN line
  bool stopping_ = false;
  bool failed_ = false;
  std::thread writer_;
};

}  // namespace tallyglass
