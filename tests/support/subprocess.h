// Runs a program as a child process for end-to-end tests and collects what it
// wrote and how it ended.
//
//   ProcessResult r = run_process({.argv = {binary, "--version"}});
//   EXPECT_EQ(r.status, 0);
//   EXPECT_EQ(r.out, "tallyglass 0.1.0\n");
#pragma once

#include <chrono>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace tallyglass::testing {

struct ProcessSpec {
  std::vector<std::string> argv;
  // Variables set (or, with std::nullopt, removed) on top of this process's environment.
  std::map<std::string, std::optional<std::string>> env;
  std::string cwd;  // empty: this process's directory
  std::chrono::milliseconds timeout{std::chrono::seconds(30)};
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
