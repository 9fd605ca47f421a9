// send_stamps.h: the send stamps of tallyglass-feed (--send-stamps FILE), one line per message
// sent, for measuring latency from the feed to a client's screen on the same clock.
//
//   auto stamps = tallyglass::feed::SendStamps::open(path);   // Result<unique_ptr<SendStamps>>
//   (*stamps)->record(/*connection=*/1, /*message=*/7);
#pragma once

#include "base/error.h"

#include <cstdint>
#include <cstdio>
#include <memory>
#include <string>
#include <utility>

namespace tallyglass::feed {

// SendStamps writes a line "CONNECTION MESSAGE NANOSECONDS" for every message sent: the
// connection's number, the message's number on it and CLOCK_MONOTONIC when it was recorded;
// what the numbers count is the subcommand's (quic_feed.h, amqp_command.cpp). Buffered;
// written out by close().
class SendStamps {
 public:
  // open creates (or truncates) `path`; the error says why it cannot.
  static Result<std::unique_ptr<SendStamps>> open(const std::string& path);
  ~SendStamps();
  SendStamps(const SendStamps&) = delete;
  SendStamps& operator=(const SendStamps&) = delete;

  void record(std::uint32_t connection, std::uint64_t message);
  // close writes out what is buffered; an error when the file could not be written.
  Result<void> close();

 private:
  SendStamps(std::FILE* file, std::string path) : file_(file), path_(std::move(path)) {}
  std::FILE* file_;
  std::string path_;
  bool failed_ = false;
};

// open_requested_stamps opens the stamps file that `path` names into `stamps` (none when `path`
// is empty); false, with the reason printed, when it cannot be opened.
bool open_requested_stamps(const std::string& path, std::unique_ptr<SendStamps>& stamps);

// finish_stamps writes out what `stamps` holds (when there are any) and turns an exit `status`
// of 0 into 1, with the reason printed, when that failed.
int finish_stamps(SendStamps* stamps, int status);

}  // namespace tallyglass::feed
