// The tallyglass-feed program as users run it, checked with an independent client: Python's
// websockets module (/usr/bin/python3), and tallyglass's own decoder on what it received; over
// QUIC, tallyglass's QUIC source.
#include "base/testing/log_capture.h"
#include "sources/quic_consumer.h"
#include "sources/server_message.h"
#include "tests/sources/source_harness.h"
#include "tests/sources/test_certificates.h"

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <memory>
#include <mutex>
#include <regex>
#include <string>
#include <thread>
#include <vector>

// POSIX leaves this declaration to the program. Handing it to posix_spawn gives the feed the
// test's environment as it is at that moment, so a setenv made before the spawn, such as TMPDIR
// below, reaches it.
extern char** environ;

namespace tallyglass {
namespace {

using namespace std::chrono_literals;
using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::HasSubstr;
using ::testing::Not;

// FeedProcess runs tallyglass-feed with the given arguments and collects its standard error.
class FeedProcess {
 public:
  // Takes the arguments by value, since argv needs writable, null-terminated strings that stay put
  // until the spawn. The binary goes in front as argv[0], which posix_spawn also uses as the path
  // to run, without searching PATH.
  explicit FeedProcess(std::vector<std::string> args) {
    args.insert(args.begin(), TALLYGLASS_FEED_BINARY);
    int fds[2];
    if (::pipe(fds) != 0) throw std::runtime_error("pipe");
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // These actions run in the child, in this order: the pipe's write end becomes descriptor 2,
    // then the read end is closed. Standard output is not redirected, so output() holds standard
    // error alone.
    posix_spawn_file_actions_adddup2(&actions, fds[1], 2);
    posix_spawn_file_actions_addclose(&actions, fds[0]);
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    // posix_spawn returns its error number instead of setting errno. The result is kept and
    // checked only after the cleanup, so the actions and the write end are released on failure as
    // well.
    int rc = posix_spawn(&pid_, argv[0], &actions, nullptr, argv.data(), environ);
    // The parent has to give up its own copy of the write end, too. While it stayed open, the
    // reader's read would never return 0 and joining the thread would hang.
    posix_spawn_file_actions_destroy(&actions);
    ::close(fds[1]);
    if (rc != 0) throw std::runtime_error("posix_spawn");
    // Reading in the background keeps the pipe from filling up and blocking the feed. The
    // descriptor is copied into the lambda because the fds array is gone once the constructor
    // returns; the thread then owns and closes it.
    reader_ = std::thread([this, fd = fds[0]] {
      std::array<char, 4096> buffer;
      std::string pending;
      for (;;) {
        ssize_t n = ::read(fd, buffer.data(), buffer.size());
        // 0 means that no process holds the write end any more, normally because the feed has
        // exited; an error ends the loop as well.
        if (n <= 0) break;
        std::lock_guard lock(mutex_);
        output_.append(buffer.data(), static_cast<std::size_t>(n));
      }
      ::close(fd);
    });
  }

  // A test that returns early, for example through a failed ASSERT, still stops its feed here.
  // After wait_exit the signal is skipped, because the system may have given the reaped pid to
  // another process.
  ~FeedProcess() {
    if (!exited_) {
      ::kill(pid_, SIGTERM);
      wait_exit();
    }
    if (reader_.joinable()) reader_.join();
  }

  // wait_for_output waits until standard error matches `pattern`; returns the first match's
  // first group (or the whole match).
  std::string wait_for_output(const std::string& pattern, std::chrono::milliseconds timeout = 10s) {
    // The search covers everything printed so far, not just new text. A line that is already there
    // matches at once, even after the feed has exited, and waiting twice for the same text doesn't
    // wait for a second occurrence.
    std::regex re(pattern);
    auto deadline = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < deadline) {
      {
        // The lock lasts for one search only. It must be free during the sleep, so that the reader
        // can append, and before the failure message below, which calls output() and takes the
        // same non-recursive mutex.
        std::lock_guard lock(mutex_);
        std::smatch match;
        if (std::regex_search(output_, match, re)) return match.size() > 1 ? match[1] : match[0];
      }
      std::this_thread::sleep_for(10ms);
    }
    ADD_FAILURE() << "no output matching " << pattern << " in:\n" << output();
    return {};
  }

  // Returns a copy made under the lock, since the reader may still be appending. Only after
  // wait_exit or terminate is the text complete, which matters when a test checks that something
  // was not printed.
  std::string output() {
    std::lock_guard lock(mutex_);
    return output_;
  }

  // For signals other than terminate's SIGTERM; it names the feed only until wait_exit has reaped
  // it.
  pid_t pid() const { return pid_; }

  // terminate sends SIGTERM and waits for the end; the exit status.
  int terminate() {
    ::kill(pid_, SIGTERM);
    return wait_exit();
  }

  // Blocks without a time limit, so the feed must have been signalled or be about to end by
  // itself. A normal end gives the exit code, a death by signal 128 plus its number as in a shell:
  // an unhandled SIGTERM (15) gives 143, so a test expecting 0 also proves that the feed handled
  // the signal.
  int wait_exit() {
    int status = 0;
    ::waitpid(pid_, &status, 0);
    exited_ = true;
    if (reader_.joinable()) reader_.join();  // all of the output has been read
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  }

 private:
  pid_t pid_ = 0;
  bool exited_ = false;
  // Must be joined in the destructor's body: mutex_ and output_, which the thread uses, are
  // declared after it and so destroyed before it.
  std::thread reader_;
  // Guards output_, which the reader thread writes and the test thread reads.
  std::mutex mutex_;
  std::string output_;
};

// A minimal client: reads COUNT messages (each through json.loads) and prints each on a line;
// a refused upgrade prints "refused STATUS".
constexpr std::string_view kPythonClient = R"(
import asyncio, json, ssl, sys, websockets
async def main(url, count):
    try:
        async with websockets.connect(url, max_size=None) as ws:
            for _ in range(count):
                message = await asyncio.wait_for(ws.recv(), 10)
                json.loads(message)
                print(message, flush=True)
    except websockets.exceptions.InvalidStatusCode as e:
        print(f"refused {e.status_code}", flush=True)
asyncio.run(main(sys.argv[1], int(sys.argv[2])))
)";

// Runs the client to its end and returns its standard output, one entry per line. A refused
// upgrade is caught in the script, which then exits with 0, so "refused 401" comes back as an
// ordinary line; a timeout or invalid JSON raises instead and fails the status check.
std::vector<std::string> run_python_client(const std::string& url, int count) {
  // Static, so the script is written once and shared by later calls.
  static testing::TempFile script{std::string(kPythonClient), ".py"};
  // The quotes keep the shell from interpreting characters of the URL such as the ? before
  // api_key.
  std::string command = fmt::format("/usr/bin/python3 {} '{}' {}", script.path(), url, count);
  FILE* pipe = ::popen(command.c_str(), "r");
  if (pipe == nullptr) return {"popen failed"};
  std::vector<std::string> lines;
  std::string line;
  std::array<char, 65536> buffer;
  while (std::fgets(buffer.data(), buffer.size(), pipe)) {
    line += buffer.data();
    // fgets returns at most 65535 characters at a time, so a longer message arrives in pieces that
    // are joined until the newline shows up.
    if (!line.empty() && line.back() == '\n') {
      line.pop_back();
      lines.push_back(std::move(line));
      // A moved-from string has an unspecified value; clearing it makes it a known empty start for
      // the next line.
      line.clear();
    }
  }
  int status = ::pclose(pipe);
  EXPECT_EQ(status, 0) << "python client failed";
  return lines;
}

// Finds the first "type":"..." without spaces anywhere in the text. The array form, such as
// ["Status",{...}], has no such key and gives "?".
std::string type_of(const std::string& message) {
  std::smatch match;
  static const std::regex re(R"re("type":"([A-Za-z]+)")re");
  if (std::regex_search(message, match, re)) return match[1];
  return "?";
}

TEST(FeedToolTest, DemoServesDecodableRowsAndNews) {
  // Port 0 lets the system pick a free port, so tests can run side by side; the real number is
  // then read from the start line.
  FeedProcess feed({"ws", "--listen", "127.0.0.1:0", "--verbose", "--demo", "--rate", "400"});
  std::string port = feed.wait_for_output(R"(serving ws://127\.0\.0\.1:(\d+)/api/ws/alerts)");
  ASSERT_FALSE(port.empty());
  auto messages = run_python_client(fmt::format("ws://127.0.0.1:{}/api/ws/alerts", port), 60);
  ASSERT_EQ(messages.size(), 60u);
  EXPECT_EQ(messages.front(), R"({"type":"Status","data":{"connected":true}})");
  std::vector<std::string> types;
  for (const auto& message : messages) {
    auto decoded = decode_server_message(message);
    EXPECT_TRUE(decoded.has_value()) << message << "\n" << (decoded ? "" : decoded.error().what());
    types.push_back(type_of(message));
  }
  EXPECT_THAT(types, Contains("Alert"));
  EXPECT_THAT(types, Contains("NewsContext"));
  // The client leaves after its 60 messages, and the feed must notice that while it goes on
  // running.
  feed.wait_for_output("connection ended");
}

// SIGTERM ends the QUIC feed politely: each client is told (CONNECTION_CLOSE) and reconnects
// after its usual pause, instead of finding out through its idle timeout.
TEST(FeedToolTest, QuicFeedStoppedBySigtermClosesItsConnections) {
  FeedProcess feed({"quic", "--listen", "127.0.0.1:0", "--demo", "--rate", "50"});
  std::string ca = feed.wait_for_output(R"(SSL_CERT_FILE=(\S+))");
  std::string port = feed.wait_for_output(R"(serving quic://127\.0\.0\.1:(\d+))");
  ASSERT_FALSE(port.empty());
  ::setenv("SSL_CERT_FILE", ca.c_str(), 1);
  // Capturing starts before the consumer runs, so that none of its lines are missed.
  testing::LogCapture log;
  testing::SourceHarness harness;
  auto run = harness.run(std::make_unique<QuicConsumer>(fmt::format("quic://127.0.0.1:{}", port), "k"));
  ASSERT_TRUE(harness.wait_events(3));  // Connected and the first messages
  EXPECT_EQ(feed.terminate(), 0);
  EXPECT_TRUE(log.wait_for("ERROR QUIC alert: uni stream accept error: closed by peer: application "
                           "error 0 (server stopping)"))
      << ::testing::PrintToString(log.lines());
  // The consumer would go on reconnecting, so it is told to stop before run.get() waits for its
  // end.
  harness.raise();
  run.get();
  ::unsetenv("SSL_CERT_FILE");
}

// Without --verbose the feed reports no progress (it may share the terminal of the program
// it feeds); its start line, with the address to connect to, is always there.
TEST(FeedToolTest, ProgressLinesOnlyWithVerbose) {
  for (bool verbose : {false, true}) {
    SCOPED_TRACE(verbose ? "verbose" : "quiet");
    std::vector<std::string> args = {"ws", "--listen", "127.0.0.1:0", "--demo"};
    if (verbose) args.push_back("--verbose");
    FeedProcess feed(args);
    std::string port = feed.wait_for_output(R"(serving ws://127\.0\.0\.1:(\d+)/api/ws/alerts)");
    ASSERT_FALSE(port.empty());
    EXPECT_EQ(run_python_client(fmt::format("ws://127.0.0.1:{}/api/ws/alerts", port), 1).size(), 1u);
    // Waiting for this line before SIGTERM ensures that the feed has seen the client leave. In the
    // quiet case there is nothing to wait for; terminate collects the whole output before the
    // absence checks.
    if (verbose) feed.wait_for_output("connection ended");
    EXPECT_EQ(feed.terminate(), 0);
    const std::string output = feed.output();
    EXPECT_THAT(output, HasSubstr("tallyglass-feed: serving ws://127.0.0.1:" + port));
    EXPECT_EQ(output.find("client connected") != std::string::npos, verbose) << output;
    EXPECT_EQ(output.find("connection ended") != std::string::npos, verbose) << output;
  }
}

// The QUIC feed's throw-away certificate folder is removed on every way out: SIGINT, SIGTERM,
// and a failure after it was made.
TEST(FeedToolTest, QuicFeedRemovesItsThrowAwayCertificateFolder) {
  struct Case {
    const char* name;
    std::vector<std::string> extra;
    int signal;  // 0: the feed ends by itself
    int status;
  };
  const Case cases[] = {
      {.name = "SIGINT", .extra = {}, .signal = SIGINT, .status = 0},
      {.name = "SIGTERM", .extra = {}, .signal = SIGTERM, .status = 0},
      {.name = "a failure after the certificate", .extra = {"--send-stamps", "/nonexistent/dir/stamps"},
       .signal = 0, .status = 1},
  };
  // A temporary folder of the test's own, named by pid to keep parallel runs apart. It starts out
  // empty, so whatever is in it after the feed has ended was left by the feed.
  const std::string tmp = ::testing::TempDir() + "feed_tmpdir_" + std::to_string(::getpid());
  std::filesystem::create_directories(tmp);
  const char* before = std::getenv("TMPDIR");
  // Copied before setenv, which may invalidate the pointer from getenv. nullopt keeps an unset
  // variable apart from an empty one, so that the end of the test can restore either.
  const std::optional<std::string> saved = before ? std::optional<std::string>(before) : std::nullopt;
  ::setenv("TMPDIR", tmp.c_str(), 1);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> args = {"quic", "--listen", "127.0.0.1:0", "--demo"};
    args.insert(args.end(), c.extra.begin(), c.extra.end());
    FeedProcess feed(args);
    std::string ca = feed.wait_for_output(R"(SSL_CERT_FILE=(\S+))");
    EXPECT_TRUE(ca.starts_with(tmp + "/tallyglass-feed-")) << ca;
    // With a signal, the feed must be serving first, so that the folder is in use when the signal
    // arrives. The failing case never gets that far: its stamps path can't be opened, and it exits
    // with 1 by itself.
    if (c.signal != 0) {
      feed.wait_for_output("serving quic://");
      EXPECT_TRUE(std::filesystem::exists(ca)) << ca;
      ::kill(feed.pid(), c.signal);
    }
    EXPECT_EQ(feed.wait_exit(), c.status) << feed.output();
    EXPECT_TRUE(std::filesystem::is_empty(tmp)) << feed.output();
  }
  if (saved) {
    ::setenv("TMPDIR", saved->c_str(), 1);
  } else {
    ::unsetenv("TMPDIR");
  }
  std::filesystem::remove_all(tmp);
}

TEST(FeedToolTest, ApiKeyIsRequiredAndNeverPrinted) {
  FeedProcess feed({"ws", "--listen", "127.0.0.1:0", "--verbose", "--demo", "--api-key", "s3cret-key",
                    "--path", "/alerts"});
  std::string port = feed.wait_for_output(R"(serving ws://127\.0\.0\.1:(\d+)/alerts)");
  auto base = fmt::format("ws://127.0.0.1:{}/alerts", port);
  EXPECT_THAT(run_python_client(base, 1), ElementsAre("refused 401"));
  EXPECT_THAT(run_python_client(base + "?api_key=wrong", 1), ElementsAre("refused 401"));
  // The key is right here, so the 404 comes from the path alone.
  EXPECT_THAT(run_python_client(fmt::format("ws://127.0.0.1:{}/other?api_key=s3cret-key", port), 1),
              ElementsAre("refused 404"));
  auto accepted = run_python_client(base + "?api_key=s3cret-key", 1);
  EXPECT_THAT(accepted, ElementsAre(R"({"type":"Status","data":{"connected":true}})"));
  // The connection line is the one that reports the requested path with its query, so it must have
  // been printed before the absence of the key means anything.
  feed.wait_for_output("client connected");
  EXPECT_THAT(feed.output(), Not(HasSubstr("s3cret-key")));
}

TEST(FeedToolTest, ReplaySendsGoodLinesInOrderAndReportsBadOnes) {
  const std::vector<std::string> good = {
      R"({"type":"Status","data":{"connected":false}})",
      R"({"data":null,"type":"Ping"})",
      R"(["Status",{"connected":true}])",
      R"({"type":"Heartbeat"})",  // a well-formed envelope is replayed even if unknown
  };
  // The feed counts lines from 1, including the blank fourth one: the bad lines are 2, 5 and 7.
  // The sixth ends in CRLF, and its \r must not reach the client, since the comparison below is
  // exact.
  std::string text = good[0] + "\n" + "this is not json\n" + good[1] + "\n\n" + "[1,2]\n" +
                     good[2] + "\r\n" + R"({"data":{}})" + "\n" + good[3] + "\n";
  testing::TempFile file(text, ".jsonl");
  FeedProcess feed({"ws", "--listen", "127.0.0.1:0", "--replay", file.path(), "--ping-interval", "0"});
  std::string port = feed.wait_for_output(R"(serving ws://127\.0\.0\.1:(\d+)/api/ws/alerts)");
  std::string out = feed.output();
  EXPECT_THAT(out, HasSubstr(file.path() + ":2: not JSON"));
  EXPECT_THAT(out, HasSubstr(file.path() + ":5: the array form needs the type name first; line skipped"));
  EXPECT_THAT(out, HasSubstr(file.path() + ":7: the message has no \"type\" text; line skipped"));
  EXPECT_THAT(out, HasSubstr("replay of 4 messages"));

  // The greeting precedes the replay: 1 + 4 good lines make the 5 messages asked for. Pings are
  // off, so nothing else can slip in between.
  std::vector<std::string> expected = {R"({"type":"Status","data":{"connected":true}})"};
  expected.insert(expected.end(), good.begin(), good.end());
  EXPECT_THAT(run_python_client(fmt::format("ws://127.0.0.1:{}/api/ws/alerts", port), 5),
              ElementsAreArray(expected));
}

TEST(FeedToolTest, LoopedReplayWithRateAndPings) {
  // With a single line in the file, a run without the loop would give just two Status messages,
  // the greeting and that line.
  testing::TempFile file(R"({"type":"Status","data":{"connected":false}})" "\n", ".jsonl");
  FeedProcess feed({"ws", "--listen", "127.0.0.1:0", "--replay", file.path(), "--loop", "--rate",
                    "20", "--ping-interval", "0.3"});
  std::string port = feed.wait_for_output(R"(serving ws://127\.0\.0\.1:(\d+)/api/ws/alerts)");
  auto started = std::chrono::steady_clock::now();
  auto messages = run_python_client(fmt::format("ws://127.0.0.1:{}/api/ws/alerts", port), 16);
  auto elapsed = std::chrono::steady_clock::now() - started;
  ASSERT_EQ(messages.size(), 16u);
  std::vector<std::string> types;
  for (const auto& m : messages) types.push_back(type_of(m));
  EXPECT_THAT(types, Contains("Ping"));
  // At 20 a second the lines are 50 ms apart, so a ping every 300 ms comes about once in six
  // lines. Of 16 messages about 2 are pings and 14 Status; 12 leaves room for timing.
  EXPECT_GE(std::count(types.begin(), types.end(), "Status"), 12);  // the loop went round
  EXPECT_GT(elapsed, 400ms) << "--rate 20 was not respected";
}

TEST(FeedToolTest, WssWithTheGivenCertificate) {
  auto authority = testing::TestAuthority::create("feed test CA");
  auto identity = authority.issue({"127.0.0.1"}, {"localhost"});
  testing::TempFile cert(identity.certificate_chain_pem);
  testing::TempFile key(identity.private_key_pem);
  testing::TempFile ca(authority.certificate_pem());
  FeedProcess feed({"ws", "--listen", "127.0.0.1:0", "--demo", "--tls-cert", cert.path(),
                    "--tls-key", key.path()});
  std::string port = feed.wait_for_output(R"(serving wss://127\.0\.0\.1:(\d+)/api/ws/alerts)");
  ::setenv("SSL_CERT_FILE", ca.path().c_str(), 1);  // trusted by Python's default context
  auto messages = run_python_client(fmt::format("wss://localhost:{}/api/ws/alerts", port), 2);
  ::unsetenv("SSL_CERT_FILE");
  ASSERT_EQ(messages.size(), 2u);
  EXPECT_EQ(messages.front(), R"({"type":"Status","data":{"connected":true}})");
}

TEST(FeedToolTest, UsageErrorsAreClear) {
  // One file serves several cases: it exists, so it passes the check for a missing file, but it is
  // neither a usable certificate or key nor a line of JSON to replay.
  testing::TempFile cert("not a certificate");
  struct Case {
    std::vector<std::string> args;
    int status;
    std::string message;
  };
  // Status 2 stands for arguments rejected as such, 1 for a failure in using them: a bad
  // certificate, an address that can't be bound, a replay without messages. The address in the
  // listen failure belongs to a range reserved for documentation, so no local interface should
  // have it.
  const Case cases[] = {
      {{"ws", "--listen", "127.0.0.1:0"}, 2, "one of --demo or --replay FILE is required"},
      {{"ws", "--demo"}, 2, "--listen is required"},
      {{"ws", "--listen", "localhost", "--demo"}, 2, "--listen must be HOST:PORT, got 'localhost'"},
      {{"ws", "--listen", "127.0.0.1:0", "--demo", "--replay", cert.path()}, 2, "excludes"},
      {{"ws", "--listen", "127.0.0.1:0", "--replay", "/nonexistent/day.jsonl"}, 2,
       "File does not exist: /nonexistent/day.jsonl"},
      {{"ws", "--listen", "127.0.0.1:0", "--demo", "--tls-cert", cert.path()}, 2, "requires --tls-key"},
      {{"ws", "--listen", "127.0.0.1:0", "--demo", "--tls-cert", cert.path(), "--tls-key",
        cert.path()},
       1, "cannot use the TLS certificate or key"},
      {{"ws", "--listen", "203.0.113.7:0", "--demo"}, 1, "cannot listen on 203.0.113.7:0"},
      {{"ws", "--listen", "127.0.0.1:0", "--replay", cert.path()}, 1, "holds no message to replay"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(fmt::format("{}", fmt::join(c.args, " ")));
    FeedProcess feed(c.args);
    // No signal is sent, so each case relies on the feed ending by itself; wait_exit also
    // completes the output for the next check.
    EXPECT_EQ(feed.wait_exit(), c.status);
    EXPECT_THAT(feed.output(), HasSubstr(c.message));
  }
}

}  // namespace
}  // namespace tallyglass
