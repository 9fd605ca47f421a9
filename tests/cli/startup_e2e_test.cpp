// The built tallyglass binary, run as a child process: exit statuses, the
// error report and the banner, byte for byte.
#include <gtest/gtest.h>

#include <fmt/format.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>

#include "base/testing/subprocess.h"

namespace tallyglass {
namespace {

using testing::ProcessResult;
using testing::ProcessSpec;
using testing::run_process;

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
