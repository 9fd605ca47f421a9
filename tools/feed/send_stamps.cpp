/*
 * Stamps go through one buffered stdio stream, so a failed write may surface late: record only
 * remembers it, and close reports it along with whatever the final flush turns up.
 * open_requested_stamps comes first and finish_stamps last, folding such a failure into the exit
 * status. If only the destructor closes the file, the error is dropped.
 */
#include "tools/feed/send_stamps.h"

#include "tools/feed/feed_command.h"

#include <fmt/format.h>

#include <cerrno>
#include <cinttypes>
#include <cstring>
#include <ctime>

namespace tallyglass::feed {

Result<std::unique_ptr<SendStamps>> SendStamps::open(const std::string& path) {
  std::FILE* file = std::fopen(path.c_str(), "w");
  if (file == nullptr) {
    return Error(fmt::format("cannot write send stamps to {}: {}", path, std::strerror(errno)));
  }
  // A large buffer: at thousands of messages a second the file is written a few times a second.
  std::setvbuf(file, nullptr, _IOFBF, 1 << 20);
  return std::unique_ptr<SendStamps>(new SendStamps(file, path));
}

SendStamps::~SendStamps() { (void)close(); }

void SendStamps::record(std::uint32_t connection, std::uint64_t message) {
  if (file_ == nullptr) return;
  timespec now{};
  ::clock_gettime(CLOCK_MONOTONIC, &now);
  // Seconds are widened before multiplying, so 12 s and 5 ns give 12000000005.
  const auto ns = static_cast<std::uint64_t>(now.tv_sec) * 1'000'000'000u +
                  static_cast<std::uint64_t>(now.tv_nsec);
  if (std::fprintf(file_, "%" PRIu32 " %" PRIu64 " %" PRIu64 "\n", connection, message, ns) < 0) {
    failed_ = true;
  }
}

Result<void> SendStamps::close() {
  if (file_ == nullptr) return {};
  // The error flag has to be read before fclose, which ends the stream's life even when it fails.
  int errors = std::ferror(file_);
  if (std::fclose(file_) != 0) errors = 1;
  // Null makes later record calls do nothing and a second close, such as the destructor's,
  // succeed.
  file_ = nullptr;
  if (errors || failed_) return Error(fmt::format("cannot write send stamps to {}", path_));
  return {};
}

bool open_requested_stamps(const std::string& path, std::unique_ptr<SendStamps>& stamps) {
  if (path.empty()) return true;
  auto opened = SendStamps::open(path);
  if (!opened) {
    print_line(opened.error().full_text());
    return false;
  }
  stamps = std::move(*opened);
  return true;
}

int finish_stamps(SendStamps* stamps, int status) {
  if (stamps == nullptr) return status;
  if (auto closed = stamps->close(); !closed) {
    print_line(closed.error().full_text());
    // A status that is already nonzero is kept, so 2 stays 2.
    if (status == 0) return 1;
  }
  return status;
}

}  // namespace tallyglass::feed
