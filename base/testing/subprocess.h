// Runs a program as a child process for end-to-end tests and collects what it
// wrote and how it ended.
//
//   ProcessResult r = run_process({.argv = {binary, "--version"}});
//   EXPECT_EQ(r.status, 0);
//   EXPECT_EQ(r.out, "tallyglass 0.1.0\n");
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <linux/filter.h>

namespace tallyglass::testing {

// FailingCall is a system call that fails in the child with the given error number, as it does
// when the process has run out of what the call hands out: {SYS_dup, EMFILE} is a process with
// no descriptor left for a copy.
struct FailingCall {
  long number = 0;
  int error = 0;
  // When set, the call fails only when its first argument (its low 32 bits) is this value:
  // {SYS_rt_sigaction, EINVAL, SIGHUP} refuses a handler for SIGHUP alone.
  std::optional<std::uint32_t> first_argument;
};

struct ProcessSpec {
  std::vector<std::string> argv;
  // Variables set (or, with std::nullopt, removed) on top of this process's environment.
  std::map<std::string, std::optional<std::string>> env;
  std::string cwd;  // empty: this process's directory
  std::chrono::milliseconds timeout{std::chrono::seconds(30)};
  // Calls that fail in the child (a seccomp filter installed just before exec); the rest of
  // the kernel behaves as usual.
  std::vector<FailingCall> failing_calls;
};

// CallFilter is the seccomp program that makes the calls of a spec fail. It is built before
// fork, so that the child only has to install it.
class CallFilter {
 public:
  explicit CallFilter(const std::vector<FailingCall>& calls);
  // install, in the child between fork and exec (no allocation): false when the kernel refused
  // the filter. Nothing to do, and true, when no call is to fail.
  bool install() const;

 private:
  std::vector<sock_filter> program_;
};

struct ProcessResult {
  int status = -1;       // exit status, or -1 when the child did not exit normally
  int term_signal = 0;   // the signal that ended the child, if any
  bool timed_out = false;
  std::string out;
  std::string err;
};

// child_environment is this process's environment with spec.env applied, as
// NAME=VALUE entries for execve.
std::vector<std::string> child_environment(const ProcessSpec& spec);

// run_process starts the program with standard input from /dev/null, waits for
// it (killing it after the timeout) and returns its output streams.
ProcessResult run_process(const ProcessSpec& spec);

}  // namespace tallyglass::testing
