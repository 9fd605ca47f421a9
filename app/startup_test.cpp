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
