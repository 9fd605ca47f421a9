#include "app/startup.h"

#include <gtest/gtest.h>

namespace tallyglass {
namespace {

Config file_with(ConnectionConfig connection) {
  Config config;
  config.connection = std::move(connection);
  return config;
}

TEST(Startup, OverridesReplaceTheFileValues) {
  Config config;
  config.rabbitmq.url = "amqp://file";
  config.display.min_tier = "A";
  config.display.display_lines = 3;
  config.display.display_mode = DisplayMode::Compact;
  config.journal.path = "file.jsonl";
  config.display.show_connection = true;

  Config unchanged = config;
  apply_overrides(unchanged, Args{});
  EXPECT_EQ(unchanged.rabbitmq.url, "amqp://file");
  EXPECT_EQ(unchanged.display.min_tier, "A");
  EXPECT_EQ(unchanged.display.display_lines, 3u);
  EXPECT_EQ(unchanged.display.display_mode, DisplayMode::Compact);
  EXPECT_EQ(unchanged.journal.path, "file.jsonl");
  EXPECT_TRUE(unchanged.display.show_connection);
  EXPECT_FALSE(unchanged.display.pause_key);
  EXPECT_FALSE(unchanged.filter.active());
  EXPECT_EQ(unchanged.display.collapse_seconds, 0u);
  EXPECT_FALSE(unchanged.display.fit_columns);
  EXPECT_EQ(unchanged.display.theme, Theme::Dark);

  apply_overrides(config, Args{.rabbitmq_url = "amqp://cli",
                               .tier = "b",
                               .lines = 9,
                               .standard = true,
                               .journal = "cli.jsonl",
                               .pause_key = true});
  EXPECT_EQ(config.journal.path, "cli.jsonl");
  EXPECT_TRUE(config.display.show_connection) << "a switch left off does not switch the file's key off";
  EXPECT_TRUE(config.display.pause_key);
  EXPECT_EQ(config.rabbitmq.url, "amqp://cli");
  EXPECT_EQ(config.min_quality_tier(), QualityTier::B);
  EXPECT_EQ(config.display.display_lines, 9u);
  EXPECT_EQ(config.display.display_mode, DisplayMode::Standard);
  // The rest of [rabbitmq] keeps its defaults when only the URL comes from the command line.
  EXPECT_EQ(config.rabbitmq.alerts_exchange, "quorvanta.alerts.evaluated");
  EXPECT_EQ(config.rabbitmq.prefetch_count, 10);
}

// A comma list of broker addresses on the command line replaces the file's, and the banner
// shows every address without its password.
TEST(Startup, BrokerAddressListFromTheCommandLine) {
  auto config = Config::from_toml("[agent]\n[display]\n[rabbitmq]\nurls = [\"amqp://u:filepw@f1\"]\n");
  ASSERT_TRUE(config) << config.error().full_text();
  apply_overrides(*config, Args{.rabbitmq_url = "amqp://u:pw1@127.0.0.1:1/v,amqp://u:pw2@127.0.0.1:5672/v"});
  EXPECT_EQ(config->rabbitmq.url, "amqp://u:pw1@127.0.0.1:1/v,amqp://u:pw2@127.0.0.1:5672/v");
  const std::string banner = banner_text("t.toml", plan_startup(*config, Args{}), config->rabbitmq.url);
  EXPECT_EQ(banner,
            "Starting Tallyglass\nConfig: t.toml\n"
            "Connection: RabbitMQ (amqp://u:***@127.0.0.1:1/v, amqp://u:***@127.0.0.1:5672/v)\n\n");
}

TEST(Startup, TheControlsOfTheCommandLineReplaceTheFiles) {
  Config config;
  config.filter.symbols = {"AAPL"};
  config.filter.kinds = {AlertType::Squeeze};
  config.display.collapse_seconds = 30;
  config.display.theme = Theme::Light;
  config.display.fit_columns = true;
  config.rabbitmq.consumer_id = "file-id";

  Config kept = config;
  apply_overrides(kept, Args{});
  EXPECT_EQ(kept.filter.symbols, std::vector<std::string>{"AAPL"});
  EXPECT_EQ(kept.filter.kinds, std::vector<AlertType>{AlertType::Squeeze});
  EXPECT_EQ(kept.display.collapse_seconds, 30u);
  EXPECT_EQ(kept.display.theme, Theme::Light);
  EXPECT_TRUE(kept.display.fit_columns);
  EXPECT_EQ(kept.rabbitmq.consumer_id, "file-id");

  apply_overrides(config, Args{.symbols = std::vector<std::string>{"TSLA", "NVDA"},
                               .kinds = std::vector<AlertType>{AlertType::HodBreak},
                               .collapse = 0,
                               .theme = Theme::Dark,
                               .consumer_id = "cli-id"});
  EXPECT_EQ(config.rabbitmq.consumer_id, "cli-id");
  EXPECT_EQ(config.filter.symbols, (std::vector<std::string>{"TSLA", "NVDA"}));
  EXPECT_EQ(config.filter.kinds, std::vector<AlertType>{AlertType::HodBreak});
  EXPECT_EQ(config.display.collapse_seconds, 0u) << "--collapse 0 switches the file's window off";
  EXPECT_EQ(config.display.theme, Theme::Dark);
  EXPECT_TRUE(config.display.fit_columns) << "a switch left off does not switch the file's key off";
}

TEST(Startup, TheBannerNamesTheFilterOnlyWhenOneIsSet) {
  StartupPlan plan;
  plan.kind = SourceKind::WebSocket;
  plan.settings.websocket_url = "ws://h/p";
  const std::string head = "Starting Tallyglass\nConfig: t.toml\nConnection: WebSocket (ws://h/p)\n";
  const struct {
    const char* name;
    FilterConfig filter;
    std::string line;
  } cases[] = {
      {.name = "none", .filter = {}, .line = ""},
      {.name = "symbols", .filter = {.symbols = {"AAPL", "TSLA"}}, .line = "Filter: symbols AAPL, TSLA\n"},
      {.name = "kinds", .filter = {.kinds = {AlertType::HodBreak, AlertType::MicroSqueeze}},
       .line = "Filter: kinds hod_break, micro_squeeze\n"},
      {.name = "both", .filter = {.symbols = {"NVDA"}, .kinds = {AlertType::Squeeze}},
       .line = "Filter: symbols NVDA; kinds squeeze\n"},
      {.name = "a symbol with control characters is shown escaped",
       .filter = {.symbols = {"X\x1b]2;PWNED\x07"}},
       .line = "Filter: symbols X\\u{1b}]2;PWNED\\u{7}\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(banner_text("t.toml", plan, "", c.filter), head + c.line + "\n");
  }
  EXPECT_EQ(banner_text("t.toml", plan, ""), head + "\n");
}

TEST(Startup, PrecedenceAndSourceKind) {
  struct Case {
    const char* name;
    ConnectionConfig file;
    Args args;
    SourceKind kind;
    std::optional<std::string> effective_url;
    std::optional<std::string> api_key;
    std::string quic_url;
  };
  const Case cases[] = {
      {.name = "nothing configured: broker",
       .kind = SourceKind::Broker,
       .quic_url = kDefaultQuicUrl},
      {.name = "file protocol wins over the command line",
       .file = {.websocket_url = "ws://h/p", .protocol = "ws"},
       .args = {.protocol = "quic"},
       .kind = SourceKind::WebSocket,
       .effective_url = "ws://h/p",
       .quic_url = kDefaultQuicUrl},
      {.name = "file quic_url wins",
       .file = {.quic_url = "quic://file:4433"},
       .args = {.protocol = "quic", .quic_url = "quic://cli:4433"},
       .kind = SourceKind::Quic,
       .quic_url = "quic://file:4433"},
      {.name = "command-line protocol when the file sets none",
       .args = {.protocol = "quic", .quic_url = "quic://cli:4433"},
       .kind = SourceKind::Quic,
       .quic_url = "quic://cli:4433"},
      {.name = "QUIC in capitals is not QUIC, with a URL",
       .file = {.websocket_url = "ws://h/p", .protocol = "QUIC"},
       .kind = SourceKind::WebSocket,
       .effective_url = "ws://h/p",
       .quic_url = kDefaultQuicUrl},
      {.name = "QUIC in capitals is not QUIC, without a URL",
       .file = {.protocol = "QUIC"},
       .kind = SourceKind::Broker,
       .quic_url = kDefaultQuicUrl},
      {.name = "key attached with ?",
       .args = {.websocket_url = "ws://h/p", .api_key = "k1"},
       .kind = SourceKind::WebSocket,
       .effective_url = "ws://h/p?api_key=k1",
       .api_key = "k1",
       .quic_url = kDefaultQuicUrl},
      {.name = "key attached with &",
       .args = {.websocket_url = "ws://h/p?x=1", .api_key = "k1"},
       .kind = SourceKind::WebSocket,
       .effective_url = "ws://h/p?x=1&api_key=k1",
       .api_key = "k1",
       .quic_url = kDefaultQuicUrl},
      {.name = "command-line URL and key win over the file's",
       .file = {.websocket_url = "ws://file/p", .api_key = "filekey"},
       .args = {.websocket_url = "ws://cli/p", .api_key = "clikey"},
       .kind = SourceKind::WebSocket,
       .effective_url = "ws://cli/p?api_key=clikey",
       .api_key = "clikey",
       .quic_url = kDefaultQuicUrl},
      {.name = "file key used with a command-line URL",
       .file = {.api_key = "filekey"},
       .args = {.websocket_url = "ws://cli/p"},
       .kind = SourceKind::WebSocket,
       .effective_url = "ws://cli/p?api_key=filekey",
       .api_key = "filekey",
       .quic_url = kDefaultQuicUrl},
      {.name = "empty key is not attached",
       .args = {.websocket_url = "ws://h/p", .api_key = ""},
       .kind = SourceKind::WebSocket,
       .effective_url = "ws://h/p",
       .api_key = "",
       .quic_url = kDefaultQuicUrl},
      {.name = "empty URL in the file is still a URL",
       .file = {.websocket_url = ""},
       .kind = SourceKind::WebSocket,
       .effective_url = "",
       .quic_url = kDefaultQuicUrl},
      {.name = "key goes before a fragment, which is never sent",
       .args = {.websocket_url = "ws://h/alerts#live", .api_key = "k1"},
       .kind = SourceKind::WebSocket,
       .effective_url = "ws://h/alerts?api_key=k1#live",
       .api_key = "k1",
       .quic_url = kDefaultQuicUrl},
      {.name = "a '?' in the fragment does not start the query",
       .args = {.websocket_url = "ws://h/p#a?b", .api_key = "k1"},
       .kind = SourceKind::WebSocket,
       .effective_url = "ws://h/p?api_key=k1#a?b",
       .api_key = "k1",
       .quic_url = kDefaultQuicUrl},
      {.name = "query and fragment",
       .args = {.websocket_url = "ws://h/p?x=1#live", .api_key = "k1"},
       .kind = SourceKind::WebSocket,
       .effective_url = "ws://h/p?x=1&api_key=k1#live",
       .api_key = "k1",
       .quic_url = kDefaultQuicUrl},
      {.name = "key inserted unchanged",
       .args = {.websocket_url = "ws://h/p", .api_key = "a b&c"},
       .kind = SourceKind::WebSocket,
       .effective_url = "ws://h/p?api_key=a b&c",
       .api_key = "a b&c",
       .quic_url = kDefaultQuicUrl},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    StartupPlan plan = plan_startup(file_with(c.file), c.args);
    EXPECT_EQ(plan.kind, c.kind);
    EXPECT_EQ(plan.settings.effective_websocket_url, c.effective_url);
    EXPECT_EQ(plan.settings.api_key, c.api_key);
    EXPECT_EQ(plan.settings.quic_url, c.quic_url);
  }
}

TEST(Startup, BannerEscapesControlCharactersOfConfiguredValues) {
  StartupPlan plan;
  plan.kind = SourceKind::WebSocket;
  plan.settings.websocket_url = "ws://h/\x1b[2Jp";
  EXPECT_EQ(banner_text("a\x1b]2;PWNED\x07.toml", plan, ""),
            "Starting Tallyglass\nConfig: a\\u{1b}]2;PWNED\\u{7}.toml\n"
            "Connection: WebSocket (ws://h/\\u{1b}[2Jp)\n\n");
  plan.settings.websocket_url = "ws://hôte/p";
  EXPECT_EQ(banner_text("tallyglass.toml", plan, ""),
            "Starting Tallyglass\nConfig: tallyglass.toml\nConnection: WebSocket (ws://hôte/p)\n\n");
}

// Nothing the banner shows holds a password or a key, whatever the URL.
TEST(Startup, BannerShowsNoPasswordAndNoKey) {
  const struct {
    const char* name;
    ConnectionConfig file;
    Args args;
    std::string broker_url;
    std::string connection_line;
    std::string secret;
  } cases[] = {
      {.name = "WebSocket user information",
       .args = {.websocket_url = "ws://user:hunter2@host/p"},
       .connection_line = "Connection: WebSocket (ws://user:***@host/p)",
       .secret = "hunter2"},
      {.name = "WebSocket user information and a key",
       .args = {.websocket_url = "ws://user:hunter2@host/p", .api_key = "TOPSECRETKEY"},
       .connection_line = "Connection: WebSocket (ws://user:***@host/p (with auth))",
       .secret = "hunter2"},
      {.name = "a key written into the URL itself",
       .args = {.websocket_url = "ws://h/p?region=us&api_key=TOPSECRETKEY"},
       .connection_line = "Connection: WebSocket (ws://h/p?region=us)",
       .secret = "TOPSECRETKEY"},
      {.name = "a fragment and a key",
       .args = {.websocket_url = "ws://h/alerts#live", .api_key = "TOPSECRETKEY"},
       .connection_line = "Connection: WebSocket (ws://h/alerts (with auth))",
       .secret = "TOPSECRETKEY"},
      {.name = "a password holding '?', and a key",
       .args = {.websocket_url = "ws://user:hun?ter2@h/x", .api_key = "TOPSECRETKEY"},
       .connection_line = "Connection: WebSocket (ws://user:***@h/x (with auth))",
       .secret = "hun"},
      {.name = "QUIC user information",
       .file = {.quic_url = "quic://user:hunter2@q:4433", .protocol = "quic"},
       .connection_line = "Connection: QUIC (quic://user:***@q:4433)",
       .secret = "hunter2"},
      {.name = "a broker password holding '/'",
       .broker_url = "amqp://trader:s3cr/et@host",
       .connection_line = "Connection: RabbitMQ (amqp://trader:***@host)",
       .secret = "s3cr"},
      {.name = "several brokers, each with a password",
       .broker_url = "amqp://trader:first1@h1:5672/v,amqps://trader:second2@h2/v",
       .connection_line = "Connection: RabbitMQ (amqp://trader:***@h1:5672/v, amqps://trader:***@h2/v)",
       .secret = "second2"},
      {.name = "several brokers from a file's urls",
       .broker_url = "amqp://trader:first1@h1, amqp://trader:second2@h2",
       .connection_line = "Connection: RabbitMQ (amqp://trader:***@h1, amqp://trader:***@h2)",
       .secret = "first1"},
      {.name = "one broker whose password holds a comma",
       .broker_url = "amqp://trader:fir,st1@h1",
       .connection_line = "Connection: RabbitMQ (amqp://trader:***@h1)",
       .secret = "st1"},
      {.name = "a broker password holding '#'",
       .broker_url = "amqps://trader:s3cr#et@host/prod",
       .connection_line = "Connection: RabbitMQ (amqps://trader:***@host/prod)",
       .secret = "s3cr"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string banner = banner_text("tallyglass.toml", plan_startup(file_with(c.file), c.args), c.broker_url);
    EXPECT_EQ(banner, "Starting Tallyglass\nConfig: tallyglass.toml\n" + c.connection_line + "\n\n");
    EXPECT_EQ(banner.find(c.secret), std::string::npos);
  }
}

// A URL or key that would change the request it is written into is refused, the byte named and
// the value never quoted.
TEST(Startup, UnsendableUrlsAndKeysAreRefused) {
  const std::string tail = "; control characters and spaces cannot be sent";
  const struct {
    const char* name;
    ConnectionSettings settings;
    std::string error;  // empty: accepted
  } cases[] = {
      {.name = "sound values",
       .settings = {.websocket_url = "ws://h:8080/api/ws/alerts?x=1", .api_key = "a&b#c%d", .quic_url = "quic://q:4433"}},
      {.name = "nothing configured", .settings = {.quic_url = kDefaultQuicUrl}},
      {.name = "an empty URL and key", .settings = {.websocket_url = "", .api_key = "", .quic_url = kDefaultQuicUrl}},
      {.name = "non-ASCII text is sent as it stands",
       .settings = {.websocket_url = "ws://hôte/p", .api_key = "clé", .quic_url = kDefaultQuicUrl}},
      {.name = "a URL from a file saved with CRLF",
       .settings = {.websocket_url = "ws://h/api/ws/alerts\r", .quic_url = kDefaultQuicUrl},
       .error = "The WebSocket URL holds a carriage return at byte 21" + tail},
      {.name = "a header planted through the key",
       .settings = {.websocket_url = "ws://h/p", .api_key = "k\r\nX-Injected: yes", .quic_url = kDefaultQuicUrl},
       .error = "The API key holds a carriage return at byte 2" + tail},
      {.name = "a line feed in the URL",
       .settings = {.websocket_url = "ws://h/p\nX-Injected: yes", .quic_url = kDefaultQuicUrl},
       .error = "The WebSocket URL holds a line feed at byte 9" + tail},
      {.name = "a space in the key", .settings = {.api_key = "a b", .quic_url = kDefaultQuicUrl},
       .error = "The API key holds a space at byte 2" + tail},
      {.name = "a tab in the QUIC URL", .settings = {.quic_url = "quic://q:4433\t"},
       .error = "The QUIC URL holds a tab at byte 14" + tail},
      {.name = "ESC", .settings = {.websocket_url = "ws://h/\x1b[2J", .quic_url = kDefaultQuicUrl},
       .error = "The WebSocket URL holds the control character U+001B at byte 8" + tail},
      {.name = "DEL", .settings = {.api_key = "k\x7f", .quic_url = kDefaultQuicUrl},
       .error = "The API key holds the control character U+007F at byte 2" + tail},
      {.name = "NUL", .settings = {.api_key = std::string("k\0", 2), .quic_url = kDefaultQuicUrl},
       .error = "The API key holds the control character U+0000 at byte 2" + tail},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto checked = check_connection_settings(c.settings);
    if (c.error.empty()) {
      EXPECT_TRUE(checked) << checked.error().full_text();
    } else {
      ASSERT_FALSE(checked);
      EXPECT_EQ(checked.error(), Error(c.error));
    }
  }
}

TEST(Startup, RedactUrlPassword) {
  struct Case {
    const char* url;
    const char* shown;
  };
  const Case cases[] = {
      {"amqp://user:secret@host:5672/%2f", "amqp://user:***@host:5672/%2f"},
      {"amqps://user:p@ss@host/vh", "amqps://user:***@host/vh"},
      {"amqp://user@host", "amqp://user@host"},
      {"amqp://host:5672", "amqp://host:5672"},
      {"amqp://:pw@host", "amqp://:***@host"},
      {"", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.url);
    EXPECT_EQ(redact_url_password(c.url), c.shown);
  }
}

}  // namespace
}  // namespace tallyglass
