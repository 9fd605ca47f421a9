// Where the terminal display sends its bytes. The display hands over each frame, the legend
// and the bell as one piece; the sink writes it out completely or drops what it cannot write.
//
//   tallyglass::FdSink out{STDOUT_FILENO};
//   out.write("\a");
#pragma once

#include <string_view>

namespace tallyglass {

// OutputSink receives whole pieces of terminal output; write errors are ignored.
class OutputSink {
 public:
  virtual ~OutputSink() = default;
  // write sends bytes and flushes them; it never reports a failure.
  virtual void write(std::string_view bytes) = 0;
};

// FdSink writes to a file descriptor it does not own (standard output or error, a pipe, a
// pseudo-terminal), retrying short writes and interruptions, giving up on any other error.
class FdSink final : public OutputSink {
 public:
  explicit FdSink(int fd) : fd_(fd) {}
  void write(std::string_view bytes) override;

 private:
  int fd_;
};

}  // namespace tallyglass
