// Runs a program on a real pseudo-terminal for end-to-end tests: its standard
// input and output are the terminal (as for a trader at a keyboard), its
// standard error goes to a pipe so that its bytes can be compared exactly.
//
//   PtyProcess p({.argv = {binary, "--websocket-url", url}});
//   ASSERT_TRUE(p.wait_for_output("ALERTS", 10s));
//   p.write("q");
//   EXPECT_EQ(p.wait_exit(10s), 0);
//   EXPECT_TRUE(p.err().ends_with("\nTallyglass stopped\n"));
#pragma once

#include <termios.h>

#include <chrono>
#include <functional>
#include <string>
#include <string_view>

#include "base/testing/subprocess.h"

namespace tallyglass::testing {

class PtyProcess {
 public:
  explicit PtyProcess(const ProcessSpec& spec);
  ~PtyProcess();  // kills the child if it still runs
  PtyProcess(const PtyProcess&) = delete;
  PtyProcess& operator=(const PtyProcess&) = delete;

  // write sends bytes as if typed at the terminal.
  void write(std::string_view bytes);

  // wait_input_taken waits until the child has read everything written to the terminal so
  // far (its input queue is empty), so that the next write arrives in a read of its own.
  // False when the time is up first.
  bool wait_input_taken(std::chrono::milliseconds timeout);

  // signal sends a signal to the child.
  void signal(int sig);

  // wait_for reads output until the predicate holds on what was read from the
  // terminal and from standard error, or the time is up. Returns the predicate's value.
  bool wait_for(const std::function<bool(const std::string& out, const std::string& err)>& done,
                std::chrono::milliseconds timeout);
  bool wait_for_output(std::string_view text, std::chrono::milliseconds timeout);

  // wait_exit reads until the child has ended and returns its exit status, or
  // -1 when it did not end in time (it is then killed) or ended by a signal.
  int wait_exit(std::chrono::milliseconds timeout);

  // term_signal is the signal that ended the child on its own, 0 when it exited or was killed
  // by wait_exit.
  int term_signal() const { return term_signal_; }

  // modes reads the terminal's current modes.
  termios modes() const;

  // master_fd is the terminal's master side, for changing its modes as a shell would.
  int master_fd() const { return master_; }

  // out is everything read from the terminal so far; err everything from standard error.
  const std::string& out() const { return out_; }
  const std::string& err() const { return err_; }
  void clear_output() { out_.clear(); }
  int pid() const { return pid_; }

 private:
  // pump reads what is available within the timeout; false when both streams are closed.
  bool pump(std::chrono::milliseconds timeout);

  int pid_ = -1;
  int master_ = -1;
  int err_fd_ = -1;
  bool master_open_ = true;
  bool err_open_ = true;
  bool exited_ = false;
  int status_ = -1;
  int term_signal_ = 0;
  std::string out_;
  std::string err_;
};

}  // namespace tallyglass::testing
