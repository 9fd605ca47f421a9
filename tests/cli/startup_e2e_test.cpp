// The built tallyglass binary, run as a child process: exit statuses, the
// error report and the banner, byte for byte.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>

#include "base/testing/subprocess.h"
#include "tests/support/program_log.h"
#include "tests/support/pty_process.h"

namespace tallyglass {
namespace {

using testing::ProcessResult;
using testing::ProcessSpec;
using testing::run_process;
using namespace std::chrono_literals;

// Listener is a TCP socket on loopback that counts the connections it was offered.
class Listener {
 public:
  Listener() {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t size = sizeof address;
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 && ::listen(fd_, 16) == 0 &&
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &size) == 0) {
      port_ = ntohs(address.sin_port);
    }
  }
  ~Listener() { ::close(fd_); }
  Listener(const Listener&) = delete;
  Listener& operator=(const Listener&) = delete;
  int port() const { return port_; }
  // accepted takes every connection waiting, and says how many there were.
  int accepted() {
    int n = 0;
    for (int client; (client = ::accept(fd_, nullptr, nullptr)) >= 0; ++n) ::close(client);
    return n;
  }

 private:
  int fd_ = -1;
  int port_ = 0;
};

class Startup : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = std::filesystem::path(::testing::TempDir()) /
           ("tallyglass_e2e_" + std::string(::testing::UnitTest::GetInstance()->current_test_info()->name()));
    std::filesystem::create_directories(dir_);
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }

  std::string write_config(const std::string& name, const std::string& text) {
    std::string path = (dir_ / name).string();
    std::ofstream(path) << text;
    return path;
  }

  // run starts the binary in the test's directory with a clean set of the
  // program's own environment variables.
  ProcessResult run(std::vector<std::string> args, std::map<std::string, std::optional<std::string>> env = {}) {
    args.insert(args.begin(), TALLYGLASS_BINARY);
    for (const char* name : {"QUORVANTA_CONFIG", "RABBITMQ_URL", "WEBSOCKET_URL", "API_KEY", "PROTOCOL", "QUIC_URL"}) {
      env.emplace(name, std::nullopt);
    }
    return run_process(ProcessSpec{.argv = args, .env = env, .cwd = dir_.string()});
  }

  std::filesystem::path dir_;
};

TEST_F(Startup, VersionHelpAndUsageErrors) {
  ProcessResult version = run({"--version"});
  EXPECT_EQ(version.status, 0);
  EXPECT_EQ(version.out, "tallyglass 0.1.0\n");

  ProcessResult help = run({"--help"});
  EXPECT_EQ(help.status, 0);
  EXPECT_TRUE(help.out.starts_with("Tallyglass - Real-time terminal display of trading alerts\n")) << help.out;

  ProcessResult bad_lines = run({"--lines", "abc"});
  EXPECT_EQ(bad_lines.status, 2);
  EXPECT_NE(bad_lines.err.find("--lines"), std::string::npos) << bad_lines.err;
  EXPECT_EQ(bad_lines.out, "");
}

TEST_F(Startup, MissingDefaultConfigIsReported) {
  ProcessResult r = run({});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err,
            "Error: Failed to load config from tallyglass.toml\n"
            "\n"
            "Caused by:\n"
            "    0: Failed to read config: tallyglass.toml\n"
            "    1: No such file or directory (os error 2)\n");
}

TEST_F(Startup, UnparsableConfigIsReportedWithTheReaderPosition) {
  write_config("bad.toml", "[agent]\n[display]\ndisplay_mode = \"Compact\"\n");
  ProcessResult r = run({"-c", "bad.toml"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err,
            "Error: Failed to load config from bad.toml\n"
            "\n"
            "Caused by:\n"
            "    0: Failed to parse config: bad.toml\n"
            "    1: TOML parse error at line 3, column 16\n"
            "       unknown variant `Compact`, expected `compact` or `standard`\n");
}

TEST_F(Startup, BannerForEachSourceKind) {
  struct Case {
    const char* name;
    std::string config;
    std::vector<std::string> args;
    std::map<std::string, std::optional<std::string>> env;
    std::string connection_line;
  };
  const std::string minimal = "[agent]\n[display]\n";
  const Case cases[] = {
      {.name = "websocket with key",
       .config = minimal,
       .args = {"--websocket-url", "ws://h/p", "--api-key", "k"},
       .connection_line = "Connection: WebSocket (ws://h/p (with auth))"},
      {.name = "websocket with query and key",
       .config = minimal,
       .args = {"--websocket-url", "ws://h/p?x=1", "--api-key", "k"},
       .connection_line = "Connection: WebSocket (ws://h/p (with auth))"},
      {.name = "websocket with empty key",
       .config = minimal,
       .args = {"--websocket-url", "ws://h/p", "--api-key", ""},
       .connection_line = "Connection: WebSocket (ws://h/p (with auth))"},
      {.name = "websocket without key keeps the query",
       .config = minimal,
       .args = {"--websocket-url", "ws://h/p?x=1"},
       .connection_line = "Connection: WebSocket (ws://h/p?x=1)"},
      {.name = "websocket URL from the environment",
       .config = minimal,
       .env = {{"WEBSOCKET_URL", "ws://env/p"}},
       .connection_line = "Connection: WebSocket (ws://env/p)"},
      {.name = "quic with key",
       .config = "[agent]\n[display]\n[connection]\nprotocol = \"quic\"\nquic_url = \"quic://q:4433\"\napi_key = \"k\"\n",
       .connection_line = "Connection: QUIC (quic://q:4433) (with auth)"},
      {.name = "quic without key, URL from the command line",
       .config = minimal,
       .args = {"--protocol", "quic", "--quic-url", "quic://cli:4433"},
       .connection_line = "Connection: QUIC (quic://cli:4433)"},
      {.name = "file protocol beats --protocol quic",
       .config = "[agent]\n[display]\n[connection]\nprotocol = \"ws\"\nwebsocket_url = \"ws://f/p\"\n",
       .args = {"--protocol", "quic"},
       .connection_line = "Connection: WebSocket (ws://f/p)"},
      {.name = "empty URL in the file is still a WebSocket URL",
       .config = "[agent]\n[display]\n[connection]\nwebsocket_url = \"\"\n",
       .connection_line = "Connection: WebSocket ()"},
      {.name = "capital QUIC is not QUIC",
       .config = minimal,
       .args = {"--protocol", "QUIC", "--websocket-url", "ws://h/p"},
       .connection_line = "Connection: WebSocket (ws://h/p)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    write_config("tallyglass.toml", c.config);
    ProcessResult r = run(c.args, c.env);
    EXPECT_FALSE(r.timed_out);
    EXPECT_TRUE(r.err.starts_with("Starting Tallyglass\nConfig: tallyglass.toml\n" + c.connection_line + "\n\n"))
        << r.err;
  }
}

TEST_F(Startup, BrokerBannerHidesThePassword) {
  std::string path = write_config("desk.toml", "[agent]\n[display]\n[rabbitmq]\nurl = \"amqp://u:secret@127.0.0.1:9/%2f\"\n");
  ProcessResult r = run({}, {{"QUORVANTA_CONFIG", path}});
  EXPECT_FALSE(r.timed_out);
  EXPECT_TRUE(r.err.starts_with("Starting Tallyglass\nConfig: " + path +
                                "\nConnection: RabbitMQ (amqp://u:***@127.0.0.1:9/%2f)\n\n"))
      << r.err;
  EXPECT_EQ(r.err.find("secret"), std::string::npos);
  EXPECT_EQ(r.out.find("secret"), std::string::npos);

  ProcessResult cli = run({"--rabbitmq-url", "amqp://v:hidden@127.0.0.1:9"}, {{"QUORVANTA_CONFIG", path}});
  EXPECT_NE(cli.err.find("\nConnection: RabbitMQ (amqp://v:***@127.0.0.1:9)\n\n"), std::string::npos) << cli.err;
}

// A URL or key that would end the request line or add a header of its own is refused before any
// connection is made: a usage error on the command line, the error report for the environment
// and the file.
TEST_F(Startup, UnsendableUrlsAndKeysAreRefusedBeforeAnythingIsSent) {
  Listener peer;
  ASSERT_NE(peer.port(), 0);
  const std::string url = fmt::format("ws://127.0.0.1:{}/api/ws/alerts", peer.port());
  const std::string why = "; control characters and spaces cannot be sent\n";
  const std::string at_end = fmt::format("a carriage return at byte {}", url.size() + 1);
  const struct {
    const char* name;
    std::string config;
    std::vector<std::string> args;
    std::map<std::string, std::optional<std::string>> env;
    int status;
    std::string err;
  } cases[] = {
      {.name = "URL on the command line",
       .args = {"--websocket-url", url + "\r"},
       .status = 2,
       .err = "--websocket-url: holds " + at_end + why + "Run with --help for more information.\n"},
      {.name = "key on the command line",
       .args = {"--websocket-url", url, "--api-key", "k\r\nX-Injected: yes"},
       .status = 2,
       .err = "--api-key: holds a carriage return at byte 2" + why + "Run with --help for more information.\n"},
      {.name = "URL from the environment",
       .env = {{"WEBSOCKET_URL", url + "\r"}},
       .status = 1,
       .err = "Error: The WebSocket URL holds " + at_end + why},
      {.name = "key from the environment",
       .args = {"--websocket-url", url},
       .env = {{"API_KEY", "k\r\nX-Injected: yes"}},
       .status = 1,
       .err = "Error: The API key holds a carriage return at byte 2" + why},
      {.name = "URL and key from the file",
       .config = fmt::format("[connection]\nwebsocket_url = \"{}\\r\"\napi_key = \"k\"\n", url),
       .status = 1,
       .err = "Error: The WebSocket URL holds " + at_end + why},
      {.name = "key with a space from the file",
       .config = fmt::format("[connection]\nwebsocket_url = \"{}\"\napi_key = \"a b\"\n", url),
       .status = 1,
       .err = "Error: The API key holds a space at byte 2" + why},
      {.name = "QUIC URL from the file",
       .config = "[connection]\nprotocol = \"quic\"\nquic_url = \"quic://127.0.0.1:4433\\n\"\n",
       .status = 1,
       .err = "Error: The QUIC URL holds a line feed at byte 22" + why},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    write_config("tallyglass.toml", "[agent]\n[display]\n" + c.config);
    ProcessResult r = run(c.args, c.env);
    EXPECT_FALSE(r.timed_out);
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.err, c.err);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(peer.accepted(), 0) << "a connection was made";
  }
}

// A broker password with an unencoded '/' cuts the authority short; whatever is then read as the
// port is the password's, and it appears nowhere: not in the banner, the report or the log.
TEST_F(Startup, ABrokerPasswordThatDoesNotParseIsNeverShown) {
  write_config("tallyglass.toml", "[agent]\n[display]\n");
  const std::size_t offset = testing::program_log_size();
  ProcessResult r = run({"--rabbitmq-url", "amqp://trader:s3cr/et@127.0.0.1:9"}, {{"NO_COLOR", "1"}});
  EXPECT_EQ(r.status, 1);
  EXPECT_TRUE(r.err.starts_with("Starting Tallyglass\nConfig: tallyglass.toml\n"
                                "Connection: RabbitMQ (amqp://trader:***@127.0.0.1:9)\n\n"))
      << r.err;
  EXPECT_TRUE(r.err.ends_with("invalid AMQP URL 'amqp://trader@127.0.0.1:9': bad port (write '/', '?' and '#' in "
                              "a password as %2F, %3F and %23)\n"))
      << r.err;
  const std::string log = testing::program_log_since(offset);
  EXPECT_NE(log.find(" INFO Connecting to RabbitMQ: amqp://trader@127.0.0.1:9\n"), std::string::npos) << log;
  for (const std::string& text : {r.err, r.out, log}) EXPECT_EQ(text.find("s3cr"), std::string::npos) << text;
}

// The password of a WebSocket URL's user information is masked in the banner and in the log,
// the error the source logs for the URL included.
TEST_F(Startup, AWebSocketPasswordIsNeverShown) {
  write_config("tallyglass.toml", "[agent]\n[display]\n");
  const std::size_t offset = testing::program_log_size();
  std::map<std::string, std::optional<std::string>> env{{"NO_COLOR", "1"}};
  for (const char* name : {"QUORVANTA_CONFIG", "RABBITMQ_URL", "WEBSOCKET_URL", "API_KEY", "PROTOCOL", "QUIC_URL"}) {
    env.emplace(name, std::nullopt);
  }
  testing::PtyProcess p({.argv = {TALLYGLASS_BINARY, "--websocket-url", "ws://user:hunter2@:80/p"},
                         .env = env,
                         .cwd = dir_.string()});
  ASSERT_TRUE(p.wait_for_output("alerts (standard) - q", 20s)) << p.out() << p.err();
  std::string log;
  for (auto until = std::chrono::steady_clock::now() + 20s;
       log.find("WebSocket URL has no host") == std::string::npos && std::chrono::steady_clock::now() < until;) {
    p.wait_for([](const std::string&, const std::string&) { return false; }, 50ms);
    log = testing::program_log_since(offset);
  }
  p.write("q");
  EXPECT_EQ(p.wait_exit(20s), 0);
  EXPECT_TRUE(p.err().starts_with("Starting Tallyglass\nConfig: tallyglass.toml\n"
                                  "Connection: WebSocket (ws://user:***@:80/p)\n\n"))
      << p.err();
  EXPECT_NE(log.find(" INFO Connecting to WebSocket: ws://user:***@:80/p\n"), std::string::npos) << log;
  EXPECT_NE(log.find("WebSocket URL has no host: ws://user:***@:80/p"), std::string::npos) << log;
  for (const std::string& text : {p.err(), p.out(), log}) EXPECT_EQ(text.find("hunter2"), std::string::npos) << text;
}

TEST_F(Startup, BadLocalInputIsRefusedAtOnce) {
  std::string fifo = (dir_ / "fifo.toml").string();
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  std::string many_lines = write_config("many.toml", "[agent]\n[display]\ndisplay_lines = 5000\n");
  struct Case {
    std::vector<std::string> args;
    int status;
    std::string err;  // the end of standard error
  };
  const Case cases[] = {
      {{"-c", fifo}, 1,
       fmt::format("Error: Failed to load config from {0}\n\nCaused by:\n    0: Failed to read config: {0}\n"
                   "    1: not a regular file: a named pipe\n",
                   fifo)},
      {{"-c", "/dev/zero"}, 1, "    1: not a regular file: a character device\n"},
      {{"-c", many_lines}, 1,
       "    1: TOML parse error at line 3, column 17\n"
       "       invalid value: integer `5000`, expected at most 1000 display lines\n"},
      {{"-c", "/tmp/\x1b]2;PWNED\x07" "x.toml"}, 1,
       "Error: Failed to load config from /tmp/\\u{1b}]2;PWNED\\u{7}x.toml\n\nCaused by:\n"
       "    0: Failed to read config: /tmp/\\u{1b}]2;PWNED\\u{7}x.toml\n"
       "    1: No such file or directory (os error 2)\n"},
      {{"--lines", "18446744073709551615"}, 2,
       "--lines: 18446744073709551615 is more than the 1000 lines the display can show\n"
       "Run with --help for more information.\n"},
      {{"--lines", "99999999999999999999"}, 2,
       "--lines: number too large to fit in target type\nRun with --help for more information.\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args[1]);
    ProcessResult r = run(c.args);
    EXPECT_FALSE(r.timed_out);
    EXPECT_EQ(r.status, c.status);
    EXPECT_TRUE(r.err.ends_with(c.err)) << r.err;
  }
}

}  // namespace
}  // namespace tallyglass
