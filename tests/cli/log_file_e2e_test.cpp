// The log's path is fixed and lies in a /tmp every local user may write to. Another user can
// put a named pipe there before the program starts: with no reader (an open() that would wait
// for one), or held open and never read (a write that would wait for room). The built program,
// on a real pseudo-terminal, must start, draw its box and stop at once on every way out, with
// logging simply off.
#include <gtest/gtest.h>

#include <pwd.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "tests/support/program_log.h"
#include "tests/support/pty_process.h"

namespace tallyglass {
namespace {

using namespace std::chrono_literals;
using testing::kProgramLogPath;
using testing::ProcessSpec;
using testing::PtyProcess;
using testing::run_process;

// Run as nobody: makes the pipe at the log's path, fills it while holding it open for reading
// and writing (so that it has a reader that never reads), says so, and waits to be killed.
constexpr const char* kFullPipeScript = R"py(
import os, sys
path = sys.argv[1]
os.mkfifo(path, 0o622)
fd = os.open(path, os.O_RDWR | os.O_NONBLOCK)
try:
    while True:
        os.write(fd, b"x" * 4096)
except BlockingIOError:
    pass
print("pipe full", flush=True)
sys.stdin.read()
)py";

class LogPipe : public ::testing::Test {
 protected:
  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "acting as another user needs root";
    const passwd* nobody = ::getpwnam("nobody");
    if (nobody == nullptr) GTEST_SKIP() << "no user nobody";
    nobody_uid_ = nobody->pw_uid;
    dir_ = std::filesystem::path(::testing::TempDir()) /
           ("tallyglass_log_pipe_" + std::string(::testing::UnitTest::GetInstance()->current_test_info()->name()));
    std::filesystem::create_directories(dir_);
    std::ofstream(dir_ / "tallyglass.toml") << "[agent]\n[display]\n";
    ::unlink(kProgramLogPath);
  }
  void TearDown() override {
    helper_.reset();
    ::unlink(kProgramLogPath);
    if (!dir_.empty()) std::filesystem::remove_all(dir_);
  }

  static std::vector<std::string> as_nobody(std::vector<std::string> argv) {
    argv.insert(argv.begin(), {"/usr/bin/setpriv", "--reuid=nobody", "--regid=nogroup", "--clear-groups"});
    return argv;
  }

  // plant makes the pipe as nobody, with or without a reader that never reads.
  void plant(bool held_full) {
    if (held_full) {
      helper_ = std::make_unique<PtyProcess>(
          ProcessSpec{.argv = as_nobody({"/usr/bin/python3", "-c", kFullPipeScript, kProgramLogPath})});
      ASSERT_TRUE(helper_->wait_for_output("pipe full", 30s)) << helper_->out() << helper_->err();
    } else {
      auto made = run_process({.argv = as_nobody({"/usr/bin/mkfifo", "-m", "0622", kProgramLogPath})});
      ASSERT_EQ(made.status, 0) << made.err;
    }
    struct stat planted {};
    ASSERT_EQ(::lstat(kProgramLogPath, &planted), 0);
    ASSERT_TRUE(S_ISFIFO(planted.st_mode));
    ASSERT_EQ(planted.st_uid, nobody_uid_);
  }

  std::unique_ptr<PtyProcess> start() const {
    std::map<std::string, std::optional<std::string>> env;
    for (const char* name : {"QUORVANTA_CONFIG", "RABBITMQ_URL", "WEBSOCKET_URL", "API_KEY", "PROTOCOL", "QUIC_URL"}) {
      env.emplace(name, std::nullopt);
    }
    env["NO_COLOR"] = "1";
    // Port 1 on loopback refuses: the source keeps reconnecting, and logging each attempt.
    return std::make_unique<PtyProcess>(ProcessSpec{
        .argv = {TALLYGLASS_BINARY, "--websocket-url", "ws://127.0.0.1:1/api/ws/alerts"},
        .env = env,
        .cwd = dir_.string()});
  }

  uid_t nobody_uid_ = 0;
  std::filesystem::path dir_;
  std::unique_ptr<PtyProcess> helper_;
};

TEST_F(LogPipe, APipeAtTheLogPathNeverHoldsTheProgram) {
  const struct {
    const char* name;
    bool held_full;
    int signal;  // 0: the q key
  } cases[] = {
      {.name = "no reader, q", .held_full = false, .signal = 0},
      {.name = "a reader that never reads, q", .held_full = true, .signal = 0},
      {.name = "a reader that never reads, SIGINT", .held_full = true, .signal = SIGINT},
      {.name = "a reader that never reads, SIGTERM", .held_full = true, .signal = SIGTERM},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    helper_.reset();
    ::unlink(kProgramLogPath);
    plant(c.held_full);
    if (HasFatalFailure()) return;
    auto p = start();
    ASSERT_TRUE(p->wait_for_output("alerts (standard) - q", 20s)) << p->out() << p->err();
    if (c.signal == 0) {
      p->write("q");
    } else {
      p->signal(c.signal);
    }
    EXPECT_EQ(p->wait_exit(20s), 0) << p->err();
    EXPECT_TRUE(p->err().ends_with("\nTallyglass stopped\n")) << p->err();
    struct stat after {};
    ASSERT_EQ(::lstat(kProgramLogPath, &after), 0);
    EXPECT_TRUE(S_ISFIFO(after.st_mode)) << "the planted pipe was replaced";
  }
}

}  // namespace
}  // namespace tallyglass
