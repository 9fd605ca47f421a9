// The running program end to end: the built tallyglass on a real
// pseudo-terminal, fed by the real tallyglass-feed over WebSocket on loopback.
#include <gtest/gtest.h>

#include <fmt/format.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/syscall.h>

#include <cctype>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <sstream>
#include <thread>

#include "base/testing/subprocess.h"
#include "tests/sources/scripted_server.h"
#include "tests/support/program_log.h"
#include "tests/support/pty_process.h"

namespace tallyglass {
namespace {

using namespace std::chrono_literals;
using testing::ProcessSpec;
using testing::PtyProcess;
using testing::ScriptedServer;
using testing::program_log_size;
using testing::program_log_since;
using feed::FeedSession;

// alert_line is one "Alert" server message with a ready-made row.
std::string alert_line(std::string_view symbol, char tier, std::string_view company = "Test Company") {
  return fmt::format(
      R"j({{"type":"Alert","data":{{"timestamp":"2026-01-05T14:30:00Z","bar_timestamp":"2026-01-05T14:30:00Z",)j"
      R"j("symbol":"{}","alert_type":"hod_break","alert_type_code":"H","alert_type_display":"HOD Break",)j"
      R"j("price":5.5,"move_amount":0.25,"move_percent":4.76,"volume":1250000,"volume_display":"1.3M",)j"
      R"j("volume_ratio":3.1,"tier":"{}","tier_display":"{}","details":"Lvl: $5.25","country":"US",)j"
      R"j("float_display":"12.0M(5%)","float_shares":12000000,"short_percent":5.0,"market_cap_display":"$66M",)j"
      R"j("company_name":"{}","sector":"Technology","industry":"Software","data_source":"test",)j"
      R"j("recommendation":"TAKE","confidence_score":0.8,"historical_win_rate":0.5,"sample_size":40,)j"
      R"j("reasoning":[],"reversal_signals":[],"breaking_news_keywords":[],"has_breaking_news":false,)j"
      R"j("subscription_type":"realtime"}}}})j",
      symbol, tier, tier, company);
}

std::string news_line(std::string_view symbol, std::string_view headline) {
  return fmt::format(
      R"j({{"type":"NewsContext","data":{{"symbol":"{}","timestamp":"2026-01-05T14:31:00Z","has_breaking_news":true,)j"
      R"j("articles":[{{"provider":"wire","article_id":"a1","headline":"{}","article_time":"2026-01-05T14:29:00Z",)j"
      R"j("matched_keywords":["merger"]}}],"lookback_minutes":60,"keywords":["merger"],"news_sentiment":0.8}}}})j",
      symbol, headline);
}

// A feed on a free loopback port, serving a replay file (or the demo).
class Feed {
 public:
  explicit Feed(std::vector<std::string> args) {
    args.insert(args.begin(), {TALLYGLASS_FEED_BINARY, "ws", "--listen", "127.0.0.1:0"});
    process_ = std::make_unique<PtyProcess>(ProcessSpec{.argv = args});
    bool up = process_->wait_for(
        [](const std::string& out, const std::string& err) {
          return (out + err).find("/api/ws/alerts") != std::string::npos;
        },
        120s);  // a large replay file takes a while to load under the sanitizers
    std::string text = process_->out() + process_->err();
    auto at = text.find("ws://");
    auto end = text.find("/api/ws/alerts", at);
    if (up && at != std::string::npos) url_ = text.substr(at, end - at) + "/api/ws/alerts";
  }
  const std::string& url() const { return url_; }

 private:
  std::unique_ptr<PtyProcess> process_;
  std::string url_;
};

// The feed serving QUIC on a free loopback port with a throw-away certificate; ca_file() is the
// authority a client trusts through SSL_CERT_FILE.
class QuicFeed {
 public:
  explicit QuicFeed(std::vector<std::string> args) {
    args.insert(args.begin(), {TALLYGLASS_FEED_BINARY, "quic", "--listen", "127.0.0.1:0"});
    process_ = std::make_unique<PtyProcess>(ProcessSpec{.argv = args});
    bool up = process_->wait_for(
        [](const std::string& out, const std::string& err) {
          return (out + err).find("serving quic://") != std::string::npos;
        },
        120s);
    std::string text = process_->out() + process_->err();
    auto field = [&](std::string_view start) {
      auto at = text.find(start);
      if (at == std::string::npos) return std::string();
      return text.substr(at, text.find_first_of(" \r\n", at) - at);
    };
    if (up) url_ = field("quic://");
    std::string ca = field("SSL_CERT_FILE=");
    if (!ca.empty()) ca_file_ = ca.substr(ca.find('=') + 1);
  }
  const std::string& url() const { return url_; }
  const std::string& ca_file() const { return ca_file_; }
  // wait_for_output waits until the feed has printed `text`.
  bool wait_for_output(const std::string& text, std::chrono::milliseconds timeout) {
    return process_->wait_for(
        [&](const std::string& out, const std::string& err) {
          return (out + err).find(text) != std::string::npos;
        },
        timeout);
  }

 private:
  std::unique_ptr<PtyProcess> process_;
  std::string url_;
  std::string ca_file_;
};

class RunningProgram : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = std::filesystem::path(::testing::TempDir()) /
           ("tallyglass_run_" + std::string(::testing::UnitTest::GetInstance()->current_test_info()->name()));
    std::filesystem::create_directories(dir_);
    write("tallyglass.toml", "[agent]\n[display]\ndisplay_lines = 5\naudio_alerts = false\n");
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }

  std::string write(const std::string& name, const std::string& text) {
    std::string path = (dir_ / name).string();
    std::ofstream(path) << text;
    return path;
  }

  std::string replay(const std::vector<std::string>& lines) {
    std::string text;
    for (const auto& l : lines) text += l + "\n";
    return write("replay.jsonl", text);
  }

  // start runs the program on a pseudo-terminal with `source_args` choosing the source (by
  // default the WebSocket URL `url`).
  std::unique_ptr<PtyProcess> start(const std::string& url, std::vector<std::string> extra = {},
                                    std::map<std::string, std::optional<std::string>> more_env = {},
                                    std::optional<std::vector<std::string>> source_args = {},
                                    std::vector<testing::FailingCall> failing_calls = {}) {
    std::vector<std::string> argv = {TALLYGLASS_BINARY};
    if (source_args) {
      argv.insert(argv.end(), source_args->begin(), source_args->end());
    } else {
      argv.insert(argv.end(), {"--websocket-url", url});
    }
    argv.insert(argv.end(), extra.begin(), extra.end());
    std::map<std::string, std::optional<std::string>> env;
    for (const char* name : {"QUORVANTA_CONFIG", "RABBITMQ_URL", "WEBSOCKET_URL", "API_KEY", "PROTOCOL", "QUIC_URL"}) {
      env.emplace(name, std::nullopt);
    }
    env["NO_COLOR"] = "1";
    for (auto& [name, value] : more_env) env[name] = value;
    return std::make_unique<PtyProcess>(
        ProcessSpec{.argv = argv, .env = env, .cwd = dir_.string(), .failing_calls = std::move(failing_calls)});
  }

  static bool stopped_cleanly(PtyProcess& p) {
    int status = p.wait_exit(30s);
    EXPECT_EQ(status, 0) << p.err();
    EXPECT_TRUE(p.err().ends_with("\nTallyglass stopped\n")) << p.err();
    return status == 0;
  }

  std::filesystem::path dir_;
};

TEST_F(RunningProgram, DrawsRowsAndEachQuitKeyStopsCleanly) {
  Feed feed({"--replay", replay({alert_line("QKEY", 'A')}), "--loop", "--rate", "20"});
  ASSERT_FALSE(feed.url().empty());
  for (const char* key : {"q", "Q", "\x1b", "\x03"}) {
    SCOPED_TRACE(::testing::PrintToString(std::string(key)));
    auto p = start(feed.url());
    termios before = p->modes();
    ASSERT_TRUE(p->wait_for_output("QKEY", 20s)) << p->out();
    EXPECT_NE(p->out().find("ALERTS"), std::string::npos);
    EXPECT_NE(p->err().find("Connection: WebSocket (" + feed.url() + ")\n\n"), std::string::npos) << p->err();
    EXPECT_NE(p->err().find("Alert Types:"), std::string::npos) << p->err();
    p->write(key);
    if (!stopped_cleanly(*p)) continue;
    termios after = p->modes();
    EXPECT_EQ(after.c_lflag, before.c_lflag);
    EXPECT_EQ(after.c_iflag, before.c_iflag);
    EXPECT_EQ(after.c_oflag, before.c_oflag);
  }
}

// Live alerts over QUIC from the feed, trusted through SSL_CERT_FILE; q ends the program cleanly
// and the feed sees the connection closed.
TEST_F(RunningProgram, ShowsAlertsOverQuicAndQuits) {
  QuicFeed feed({"--verbose", "--replay", replay({alert_line("QUIC", 'A')}), "--loop", "--rate", "20"});
  ASSERT_FALSE(feed.url().empty());
  ASSERT_FALSE(feed.ca_file().empty());
  auto p = start(feed.url(), {}, {{"SSL_CERT_FILE", feed.ca_file()}},
                 std::vector<std::string>{"--protocol", "quic", "--quic-url", feed.url()});
  ASSERT_TRUE(p->wait_for_output("QUIC", 20s)) << p->out() << p->err();
  EXPECT_NE(p->err().find("Connection: QUIC (" + feed.url() + ")\n\n"), std::string::npos) << p->err();
  p->write("q");
  stopped_cleanly(*p);
  EXPECT_TRUE(feed.wait_for_output(
      "QUIC connection ended (closed by client: application code 0, reason \"shutdown\")", 10s));
}

TEST_F(RunningProgram, OtherKeysDoNotQuit) {
  Feed feed({"--replay", replay({alert_line("KEYS", 'A')}), "--loop", "--rate", "20"});
  ASSERT_FALSE(feed.url().empty());
  auto p = start(feed.url());
  ASSERT_TRUE(p->wait_for_output("KEYS", 20s));
  // Plain c, Shift+C, an arrow key (an escape sequence, not Esc), several keys in one read.
  p->write("c");
  p->write("C");
  p->write("\x1b[A");
  p->write("xyz");
  // The box keeps being redrawn after the keys: rows go on arriving.
  p->clear_output();
  EXPECT_TRUE(p->wait_for_output("KEYS", 10s));
  EXPECT_FALSE(p->wait_for([](const std::string&, const std::string& err) {
    return err.find("Tallyglass stopped") != std::string::npos;
  }, 1500ms));
  // Standard output must stay blocking (a non-blocking terminal tears frames).
  std::ifstream fdinfo("/proc/" + std::to_string(p->pid()) + "/fdinfo/1");
  std::string line;
  while (std::getline(fdinfo, line) && !line.starts_with("flags:")) {
  }
  ASSERT_TRUE(line.starts_with("flags:"));
  EXPECT_EQ(std::stoul(line.substr(6), nullptr, 8) & O_NONBLOCK, 0u) << line;
  p->write("q");
  stopped_cleanly(*p);
}

// A slow link may split an arrow key after its ESC. The ESC read alone waits for the rest of
// the sequence, so the arrow does not quit; an ESC that nothing follows is Esc and quits at
// once, long before the next redraw tick (a minute away here), with no alert coming meanwhile.
TEST_F(RunningProgram, AnEscapeReadAloneWaitsForTheRestOfItsKey) {
  write("tallyglass.toml", "[agent]\n[display]\naudio_alerts = false\nupdate_interval_ms = 60000\n");
  Feed feed({"--replay", replay({alert_line("SPLIT", 'A')})});
  ASSERT_FALSE(feed.url().empty());
  auto p = start(feed.url());
  ASSERT_TRUE(p->wait_for_output("SPLIT", 20s)) << p->out();
  for (const char* rest : {"[A", "[1;5B", "OP"}) {
    SCOPED_TRACE(rest);
    p->write("\x1b");
    // The gap a slow link leaves: the terminal hands the ESC on, the program reads it alone.
    std::this_thread::sleep_for(5ms);
    ASSERT_TRUE(p->wait_input_taken(10s));
    p->write(rest);
    std::this_thread::sleep_for(5ms);
    ASSERT_TRUE(p->wait_input_taken(10s));
  }
  EXPECT_FALSE(p->wait_for([](const std::string&, const std::string& err) {
    return err.find("Tallyglass stopped") != std::string::npos;
  }, 1500ms)) << p->err();
  p->write("\x1b");
  EXPECT_TRUE(p->wait_for([](const std::string&, const std::string& err) {
    return err.find("Tallyglass stopped") != std::string::npos;
  }, 10s)) << p->err();
  stopped_cleanly(*p);
}

TEST_F(RunningProgram, TierFilterAndNewsAttachedToRows) {
  // Rows arrive in order: C, then A and B, then the news, then a marker row.
  Feed feed({"--replay",
             replay({alert_line("CCCC", 'C'), alert_line("AAAA", 'A', "Alpha Corp"), alert_line("BBBB", 'B'),
                     news_line("AAAA", "Alpha Corp agrees merger"), alert_line("DONE", 'A')})});
  ASSERT_FALSE(feed.url().empty());
  auto p = start(feed.url(), {"--tier", "b", "--standard"});
  ASSERT_TRUE(p->wait_for_output("DONE", 20s)) << p->out();
  EXPECT_TRUE(p->wait_for_output("Alpha Corp agrees merger", 5s)) << p->out();
  EXPECT_NE(p->out().find("BBBB"), std::string::npos);
  EXPECT_EQ(p->out().find("CCCC"), std::string::npos) << "a tier C row was shown with --tier b";
  p->write("q");
  stopped_cleanly(*p);
}

TEST_F(RunningProgram, InterruptFromOutsideStopsThroughTheSource) {
  Feed feed({"--replay", replay({alert_line("SIGS", 'A')}), "--loop", "--rate", "20"});
  ASSERT_FALSE(feed.url().empty());
  for (int sig : {SIGINT, SIGTERM, SIGHUP}) {
    SCOPED_TRACE(sig);
    std::size_t offset = program_log_size();
    auto p = start(feed.url());
    termios before = p->modes();
    ASSERT_TRUE(p->wait_for_output("SIGS", 20s));
    p->signal(sig);
    if (!stopped_cleanly(*p)) continue;
    std::string log = program_log_since(offset);
    EXPECT_NE(log.find(" INFO Shutdown signal received\n"), std::string::npos) << log;
    EXPECT_NE(log.find(" INFO Shutdown signal received, closing WebSocket\n"), std::string::npos) << log;
    termios after = p->modes();
    EXPECT_EQ(after.c_lflag, before.c_lflag);
  }
}

TEST_F(RunningProgram, CtrlCAtTheKeyboardIsAQuitKeyNotASignal) {
  Feed feed({"--replay", replay({alert_line("CTRL", 'A')}), "--loop", "--rate", "20"});
  std::size_t offset = program_log_size();
  ASSERT_FALSE(feed.url().empty());
  auto p = start(feed.url());
  ASSERT_TRUE(p->wait_for_output("CTRL", 20s));
  p->write("\x03");
  stopped_cleanly(*p);
  EXPECT_EQ(program_log_since(offset).find("Shutdown signal received\n"), std::string::npos);
}

TEST_F(RunningProgram, QuitsInTheMiddleOfABurst) {
  std::vector<std::string> lines;
  lines.reserve(100'000);
  for (int i = 0; i < 100'000; ++i) lines.push_back(alert_line(fmt::format("B{:05}", i), 'A'));
  Feed feed({"--replay", replay(lines)});
  ASSERT_FALSE(feed.url().empty());
  auto p = start(feed.url());
  ASSERT_TRUE(p->wait_for_output("B0", 60s));
  p->write("q");
  // A generous bound (sanitizer builds are many times slower): the speed
  // itself is measured by the benchmark.
  EXPECT_EQ(p->wait_exit(120s), 0);
  EXPECT_TRUE(p->err().ends_with("\nTallyglass stopped\n"));
}

// own_controls_only is true when every control byte the program wrote to the terminal belongs to
// its own sequences: line starts "\r\x1b[K", the line ends of the reserved space (the terminal
// turns "\n" into "\r\n" before raw mode), cursor up, SGR colours, and nothing else. The output
// is read while the program writes, so a sequence cut off at its very end is taken as one of
// those whose start it matches.
::testing::AssertionResult own_controls_only(std::string_view out) {
  for (std::size_t i = 0; i < out.size(); ++i) {
    const auto b = static_cast<unsigned char>(out[i]);
    if (b == '\n') continue;
    if (b == '\r') {
      const std::string_view rest = out.substr(i);
      if (rest.starts_with("\r\x1b[K") || rest.starts_with("\r\n") ||
          std::string_view("\r\x1b[K").starts_with(rest)) {
        continue;
      }
      return ::testing::AssertionFailure() << "carriage return at " << i;
    }
    if (b == 0x1b) {
      std::size_t j = i + 1;
      if (j == out.size()) break;
      if (out[j] != '[') return ::testing::AssertionFailure() << "escape at " << i;
      ++j;
      while (j < out.size() && std::isdigit(static_cast<unsigned char>(out[j]))) ++j;
      if (j == out.size()) break;
      if (out[j] != 'A' && out[j] != 'K' && out[j] != 'm') {
        return ::testing::AssertionFailure() << "sequence " << ::testing::PrintToString(out.substr(i, j - i + 1));
      }
      i = j;
      continue;
    }
    if (b < 0x20 || b == 0x7F) return ::testing::AssertionFailure() << "control byte " << int{b} << " at " << i;
    if (b == 0xC2 && i + 1 < out.size() && static_cast<unsigned char>(out[i + 1]) <= 0x9F) {
      return ::testing::AssertionFailure() << "C1 control at " << i;
    }
  }
  return ::testing::AssertionSuccess();
}

TEST_F(RunningProgram, PeerTextCannotControlTheTerminal) {
  // JSON escapes in the server's messages: a window title, erasing the screen, hiding the cursor,
  // mouse reporting and the alternate screen, a carriage return and a tab in a headline, a bidi
  // override and a C1 control.
  Feed feed({"--replay",
             replay({alert_line("TITLE", 'A', "Evil\\u001b]2;PWNED\\u0007Corp"),
                     alert_line("\\u001b[2J\\u001b[H", 'A'),
                     alert_line("MODES", 'A', "\\u001b[?25l\\u001b[?1000h\\u001b[?1049hX\\u202eY\\u009bZ"),
                     alert_line("HEAD", 'A'), news_line("HEAD", "Over\\rwrite\\tthe border"),
                     alert_line("DONE", 'A')})});
  ASSERT_FALSE(feed.url().empty());
  auto p = start(feed.url(), {"--standard"});
  ASSERT_TRUE(p->wait_for_output("DONE", 20s)) << p->out();
  ASSERT_TRUE(p->wait_for_output("Over\uFFFDwrite\uFFFDthe border", 5s)) << p->out();
  const std::string out = p->out();
  EXPECT_TRUE(own_controls_only(out));
  EXPECT_NE(out.find("Evil\uFFFD]2;PWNED\uFFFDCorp"), std::string::npos);
  EXPECT_NE(out.find("\uFFFD[2J\uFFFD[H"), std::string::npos);
  EXPECT_NE(out.find("\uFFFD[?25l\uFFFD[?1000h\uFFFD[?1049hX\uFFFDY\uFFFDZ"), std::string::npos);
  p->write("q");
  stopped_cleanly(*p);
}

TEST_F(RunningProgram, StartupFailuresAfterTheBanner) {
  // Without a terminal, raw mode cannot be switched on.
  auto no_tty = testing::run_process(
      {.argv = {TALLYGLASS_BINARY, "--websocket-url", "ws://127.0.0.1:9/x"}, .cwd = dir_.string()});
  EXPECT_EQ(no_tty.status, 1);
  EXPECT_TRUE(no_tty.err.ends_with("Error: Failed to enable raw mode\n\nCaused by:\n"
                                   "    No such device or address (os error 6)\n"))
      << no_tty.err;
  EXPECT_NE(no_tty.err.find("Alert Types:"), std::string::npos) << "the legend comes before raw mode";

  // The QUIC source starts without any I/O; the run then stops at raw mode like any other.
  {
    auto r = testing::run_process(
        {.argv = {TALLYGLASS_BINARY, "--protocol", "quic", "--quic-url", "quic://127.0.0.1:9"},
         .cwd = dir_.string()});
    EXPECT_EQ(r.status, 1);
    EXPECT_TRUE(r.err.ends_with("Error: Failed to enable raw mode\n\nCaused by:\n"
                                "    No such device or address (os error 6)\n"))
        << r.err;
  }
  // The broker source with no broker URL at all: the consumer cannot be created.
  {
    auto r = testing::run_process(
        {.argv = {TALLYGLASS_BINARY}, .env = {{"RABBITMQ_URL", std::nullopt}}, .cwd = dir_.string()});
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find("Error: Failed to create alert consumer\n\nCaused by:\n    0: Failed to create RabbitMQ pool\n"),
              std::string::npos)
        << r.err;
  }
}

// A WebSocket server that misbehaves on purpose, on plain sockets (tests/app/hostile_server.py).
class HostileServer {
 public:
  explicit HostileServer(const std::string& mode) {
    process_ = std::make_unique<PtyProcess>(ProcessSpec{.argv = {"/usr/bin/python3", HOSTILE_SERVER_SCRIPT, mode}});
    if (process_->wait_for_output("PORT ", 10s) && process_->wait_for_output("\n", 5s)) {
      const std::string& out = process_->out();
      auto at = out.find("PORT ") + 5;
      url_ = fmt::format("ws://127.0.0.1:{}/api/ws/alerts", out.substr(at, out.find_first_of("\r\n", at) - at));
    }
  }
  const std::string& url() const { return url_; }
  // saw waits for a line the server prints: "CONNECTED" after an upgrade, "CLOSE" when the
  // client's close frame arrives.
  bool saw(std::string_view text, std::chrono::milliseconds timeout) { return process_->wait_for_output(text, timeout); }

 private:
  std::unique_ptr<PtyProcess> process_;
  std::string url_;
};

// Whatever the server does once the program quits (never answers its close frame, answers it
// with a malformed frame, goes on flooding, leaves a frame half sent), every way of quitting ends
// the program: the close frame is still sent, the terminal is restored. (That the source stops
// by itself is tested on the source, without the main loop's bound.) The time it takes is
// measured by scripts/bench-e2e; the bound here is only a generous ceiling.
TEST_F(RunningProgram, QuitEndsTheProgramWhateverTheServerDoes) {
  struct Case {
    const char* mode;
    std::string key;  // typed; empty: the signal is sent instead
    int sig = 0;
  };
  const Case cases[] = {
      {"silent", "q"},          {"garbage", "q"},         {"rsv", "q"},
      {"masked", "q"},          {"badutf8", "q"},         {"flood", "q"},
      {"half", "q"},            {"garbage", "\x1b"},      {"garbage", "\x03"},
      {"garbage", "", SIGINT}, {"garbage", "", SIGTERM}, {"garbage", "", SIGHUP},
      {"flood", "", SIGTERM},  {"badutf8", "", SIGHUP},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(fmt::format("server {}, {}", c.mode, c.sig != 0 ? strsignal(c.sig) : ::testing::PrintToString(c.key)));
    HostileServer server(c.mode);
    ASSERT_FALSE(server.url().empty());
    std::size_t offset = program_log_size();
    auto p = start(server.url());
    termios before = p->modes();
    ASSERT_TRUE(p->wait_for_output("READY", 20s)) << p->out();
    if (c.sig != 0) {
      p->signal(c.sig);
    } else {
      p->write(c.key);
    }
    if (!stopped_cleanly(*p)) continue;
    EXPECT_TRUE(server.saw("CLOSE", 5s)) << "the close frame is still sent";
    termios after = p->modes();
    EXPECT_EQ(after.c_lflag, before.c_lflag);
    EXPECT_EQ(after.c_iflag, before.c_iflag);
    EXPECT_EQ(after.c_oflag, before.c_oflag);
    const std::string log = program_log_since(offset);
    EXPECT_NE(log.find(" INFO Shutdown signal received, closing WebSocket\n"), std::string::npos) << log;
  }
}

// A server that takes the connection and never answers the upgrade: quitting meanwhile ends the
// program at once. (The 10-second limit on connecting is tested on the source itself.)
TEST_F(RunningProgram, QuitWhileTheUpgradeIsUnanswered) {
  HostileServer server("noupgrade");
  ASSERT_FALSE(server.url().empty());
  for (const std::string key : {"q", ""}) {
    SCOPED_TRACE(key.empty() ? "SIGTERM" : key);
    auto p = start(server.url());
    ASSERT_TRUE(p->wait_for_output("ALERTS", 20s)) << p->out();
    if (key.empty()) {
      p->signal(SIGTERM);
    } else {
      p->write(key);
    }
    stopped_cleanly(*p);
  }
}

// peak_resident_kib is the peak resident set size of a process (VmHWM).
long peak_resident_kib(int pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(in, line);) {
    if (line.starts_with("VmHWM:")) return std::stol(line.substr(6));
  }
  return -1;
}

// worst_row is an "Alert" message of almost 1,000,000 bytes (the most the program takes) whose
// every text and list holds as much as it can: texts of four-byte characters, full lists.
std::string worst_row(int seq) {
  auto emoji = [](std::size_t n) {
    std::string s;
    for (std::size_t i = 0; i < n; ++i) s += "\xF0\x9F\x98\x80";
    return s;
  };
  const std::string big = emoji(15'000);
  std::string list = "[";
  for (int i = 0; i < 16; ++i) list += (i ? ",\"" : "\"") + emoji(256) + "\"";
  list += "]";
  return fmt::format(
      R"j({{"type":"Alert","data":{{"timestamp":"2026-01-05T14:30:00Z","symbol":"W{:04}{}",)j"
      R"j("alert_type":"hod_break","alert_type_code":"H","alert_type_display":"{}","price":5.5,"move_amount":0.25,)j"
      R"j("move_percent":4.76,"volume":1250000,"volume_display":"{}","volume_ratio":3.1,"tier":"A","tier_display":"{}",)j"
      R"j("details":"{}","country":"{}","float_display":"{}","market_cap_display":"{}","company_name":"{}",)j"
      R"j("sector":"{}","industry":"{}","data_source":"{}","recommendation":"TAKE","confidence_score":0.8,)j"
      R"j("reasoning":{},"reversal_signals":{},"breaking_news_keywords":{},"has_breaking_news":true,)j"
      R"j("latest_news_ts":"{}","news_headline":"{}","subscription_type":"{}"}}}})j",
      seq, big, big, big, big, big, big, big, big, big, big, big, big, list, list, list, big, big, big);
}

TEST_F(RunningProgram, MemoryStaysBoundedWhateverTheServerSends) {
  // Rows as large as a message may be, as fast as the connection takes them, then a marker row:
  // kept whole, 300 of them would hold about 285 MB; kept bounded, a few.
  static constexpr int kRows = 300;
  ScriptedServer server([](FeedSession& s) -> boost::asio::awaitable<void> {
    for (int i = 0; i < kRows; i += 10) {
      std::vector<std::string> batch;
      for (int j = i; j < std::min(i + 10, kRows); ++j) batch.push_back(worst_row(j));
      if (!co_await s.send_texts(batch)) co_return;
    }
    co_await s.send_text(alert_line("DONE", 'A'));
    co_await s.wait_closed();
  });
  ASSERT_LT(worst_row(0).size(), 1'000'000u);
  ASSERT_GT(worst_row(0).size(), 900'000u);
  write("tallyglass.toml", "[agent]\n[display]\nmax_alerts = 1000\naudio_alerts = false\n");
  // The sanitizer keeps freed memory aside for a while (256 MB by default): keep that small, so
  // that what is measured is what the program holds.
  auto p = start(server.url(), {}, {{"ASAN_OPTIONS", "quarantine_size_mb=8:detect_leaks=0"}});
  // The screen is read in pieces, so that looking for the marker stays cheap.
  bool done = false;
  for (auto until = std::chrono::steady_clock::now() + 240s; !done && std::chrono::steady_clock::now() < until;) {
    p->wait_for([](const std::string& out, const std::string&) { return out.size() > (1u << 20); }, 1s);
    done = p->out().find("DONE") != std::string::npos;
    p->clear_output();
  }
  ASSERT_TRUE(done) << "rows stopped arriving";
  EXPECT_TRUE(p->wait_for_output("301 alerts", 10s));
  const long peak = peak_resident_kib(p->pid());
  EXPECT_GT(peak, 0);
  EXPECT_LT(peak, 256 * 1024) << "peak resident size " << peak / 1024 << " MB";
  p->write("q");
  stopped_cleanly(*p);
}

// process_state is the state letter of /proc/PID/stat (R, S, T for stopped, ...).
char process_state(int pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  auto at = text.rfind(')');
  return at == std::string::npos || at + 2 >= text.size() ? '?' : text[at + 2];
}

bool wait_for_state(int pid, char state) {
  for (int i = 0; i < 500; ++i) {
    if (process_state(pid) == state) return true;
    std::this_thread::sleep_for(10ms);
  }
  return false;
}

TEST_F(RunningProgram, FatalSignalsPutTheTerminalBackAndEndTheProcessByTheSignal) {
  Feed feed({"--replay", replay({alert_line("FATL", 'A')}), "--loop", "--rate", "20"});
  ASSERT_FALSE(feed.url().empty());
  for (int sig : {SIGSEGV, SIGBUS, SIGFPE, SIGABRT}) {
    SCOPED_TRACE(strsignal(sig));
    // The sanitizers' own reports would otherwise take these signals first.
    const std::string own_handlers = "handle_segv=0:handle_sigbus=0:handle_sigfpe=0:handle_abort=0";
    auto p = start(feed.url(), {}, {{"ASAN_OPTIONS", own_handlers}, {"TSAN_OPTIONS", own_handlers}});
    termios before = p->modes();
    ASSERT_TRUE(p->wait_for_output("FATL", 20s));
    ASSERT_EQ(p->modes().c_lflag & ICANON, 0u) << "raw mode is on";
    p->signal(sig);
    EXPECT_EQ(p->wait_exit(30s), -1);
    EXPECT_EQ(p->term_signal(), sig);
    termios after = p->modes();
    EXPECT_EQ(after.c_lflag, before.c_lflag);
    EXPECT_EQ(after.c_iflag, before.c_iflag);
    EXPECT_EQ(after.c_oflag, before.c_oflag);
  }
}

TEST_F(RunningProgram, StopAndContinueLeaveRawModeAndComeBackToIt) {
  Feed feed({"--replay", replay({alert_line("STOP", 'A')}), "--loop", "--rate", "20"});
  ASSERT_FALSE(feed.url().empty());
  auto p = start(feed.url());
  termios cooked = p->modes();
  ASSERT_TRUE(p->wait_for_output("STOP", 20s));
  const tcflag_t raw_lflag = p->modes().c_lflag;
  ASSERT_EQ(raw_lflag & (ICANON | ECHO), 0u);

  // SIGTSTP: without a job-control shell the system discards the stop itself, so the program
  // goes on at once, and must be in raw mode again.
  // Back in raw mode, it redraws from the top, as after a continue.
  p->clear_output();
  p->signal(SIGTSTP);
  EXPECT_TRUE(p->wait_for_output("\x1b[H\x1b[2J", 20s)) << ::testing::PrintToString(p->out());
  EXPECT_EQ(p->modes().c_lflag, raw_lflag);

  // Stopped, the shell puts its own modes back; continued, the program switches raw mode on
  // again and redraws at once, from the top of the erased screen (the shell wrote over the box
  // meanwhile), as after a resize.
  p->signal(SIGSTOP);
  ASSERT_TRUE(wait_for_state(p->pid(), 'T'));
  ASSERT_EQ(::tcsetattr(p->master_fd(), TCSANOW, &cooked), 0);
  p->clear_output();
  p->signal(SIGCONT);
  EXPECT_TRUE(p->wait_for_output("\x1b[H\x1b[2J", 5s)) << ::testing::PrintToString(p->out());
  EXPECT_TRUE(p->wait_for_output("ALERTS", 5s));
  // The handler runs on one thread while the others go on: allow it a moment.
  EXPECT_TRUE(p->wait_for([&](const std::string&, const std::string&) { return p->modes().c_lflag == raw_lflag; },
                          5s));
  p->write("q");  // a single key, without Enter: raw mode
  stopped_cleanly(*p);
}

TEST_F(RunningProgram, StopUnderAJobControlShellAndForeground) {
  Feed feed({"--replay", replay({alert_line("JOBS", 'A')}), "--loop", "--rate", "20"});
  ASSERT_FALSE(feed.url().empty());
  std::map<std::string, std::optional<std::string>> env{{"PS1", "READY> "}, {"NO_COLOR", "1"}};
  for (const char* name : {"QUORVANTA_CONFIG", "RABBITMQ_URL", "WEBSOCKET_URL", "API_KEY", "PROTOCOL", "QUIC_URL"}) {
    env.emplace(name, std::nullopt);
  }
  PtyProcess shell({.argv = {"/bin/bash", "--norc", "--noprofile", "--noediting", "-i"}, .env = env,
                    .cwd = dir_.string()});
  // An interactive shell writes its prompt and job reports to standard error.
  auto shell_says = [&](std::string_view text) {
    return shell.wait_for(
        [&](const std::string&, const std::string& err) { return err.find(text) != std::string::npos; }, 20s);
  };
  ASSERT_TRUE(shell_says("READY> ")) << shell.err();
  shell.write(fmt::format("{} --websocket-url {}\n", TALLYGLASS_BINARY, feed.url()));
  ASSERT_TRUE(shell.wait_for_output("JOBS", 20s)) << shell.out();
  std::ifstream children(fmt::format("/proc/{0}/task/{0}/children", shell.pid()));
  int program = 0;
  children >> program;
  ASSERT_GT(program, 0);

  ::kill(program, SIGTSTP);
  ASSERT_TRUE(wait_for_state(program, 'T'));
  ASSERT_TRUE(shell_says("Stopped")) << shell.err();
  shell.clear_output();
  shell.write("fg\n");
  EXPECT_TRUE(shell.wait_for_output("ALERTS", 10s)) << shell.out();
  EXPECT_TRUE(shell.wait_for(
      [&](const std::string&, const std::string&) { return (shell.modes().c_lflag & (ICANON | ECHO)) == 0; }, 5s))
      << "raw mode again after fg";
  shell.write("q");  // one key, no Enter
  EXPECT_TRUE(shell_says("Tallyglass stopped\n")) << shell.err();
  shell.write("exit\n");
  EXPECT_EQ(shell.wait_exit(10s), 0);
}

// A failure inside the main loop ends the run as a quit does, then reports it: here the loop
// finds no descriptor left for the keyboard (every dup fails with EMFILE). The source, which
// would otherwise go on reconnecting to a port where nothing listens, is stopped and awaited;
// the terminal is put back; the report names the loop's failure and its cause; status 1.
TEST_F(RunningProgram, AFailureInsideTheLoopStopsTheSourceAndEndsWithTheReport) {
  auto p = start("ws://127.0.0.1:9/api/ws/alerts", {}, {}, std::nullopt, {{.number = SYS_dup, .error = EMFILE}});
  termios before = p->modes();
  EXPECT_EQ(p->wait_exit(60s), 1) << p->err();
  EXPECT_TRUE(p->err().ends_with("NEWS = Breaking News Keywords\n\n"
                                 "Error: The main loop failed\n\nCaused by:\n"
                                 "    Failed to read the keyboard: Too many open files\n"))
      << p->err();
  termios after = p->modes();
  EXPECT_EQ(after.c_lflag, before.c_lflag);
  EXPECT_EQ(after.c_iflag, before.c_iflag);
  EXPECT_EQ(after.c_oflag, before.c_oflag);
  EXPECT_NE(after.c_lflag & ICANON, 0u);
}

// A failure of the interrupt watcher (here the handler for SIGHUP is refused) is logged at
// ERROR with its text; the program goes on and the quit keys still stop it.
TEST_F(RunningProgram, AFailedInterruptWatcherIsLoggedWithItsText) {
  const std::size_t log_start = program_log_size();
  auto p = start("ws://127.0.0.1:9/api/ws/alerts", {}, {}, std::nullopt,
                 {{.number = SYS_rt_sigaction, .error = EINVAL, .first_argument = SIGHUP}});
  ASSERT_TRUE(p->wait_for_output("ALERTS", 20s)) << p->err();
  p->write("q");
  stopped_cleanly(*p);
  EXPECT_NE(program_log_since(log_start).find(" ERROR Failed to listen for Ctrl+C: Invalid argument\n"), std::string::npos)
      << program_log_since(log_start);
}

}  // namespace
}  // namespace tallyglass
