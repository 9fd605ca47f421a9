/*
 * Feeds hand-written argument lists to parse_command_line inside the test process and checks which
 * half of its result comes back: Args to run with, or a CommandLineExit with a status and texts.
 * Tests assert the variant's alternative before reading it, because std::get on the wrong one
 * throws and hides the real failure. The environment is state shared by the whole process, so the
 * fixture clears the variables the parser reads around each test, and tests set only what they
 * need. Most checks are table-driven, so a new case is usually one more row.
 */
#include "app/cli.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

namespace tallyglass {
namespace {

// Holds the variables the parser reads, whether through the library's envname or through
// from_environment. An option that gains a variable needs it listed here too, or a value exported
// in the developer's shell would leak into the tests that expect defaults.
constexpr const char* kEnvVars[] = {"QUORVANTA_CONFIG", "RABBITMQ_URL", "WEBSOCKET_URL",
                                    "API_KEY",          "PROTOCOL",     "QUIC_URL"};

class CommandLine : public ::testing::Test {
 protected:
  // Clears what the shell that started the tests may have exported; without this the defaults test
  // would depend on the machine.
  void SetUp() override {
    for (const char* name : kEnvVars) ::unsetenv(name);
  }
  // Runs even when an ASSERT ends a test early, so values set with setenv do not reach later tests
  // in the same process.
  void TearDown() override {
    for (const char* name : kEnvVars) ::unsetenv(name);
  }
  // Takes the list by value because it adds the program name to it; the caller's row stays as
  // written. The results own their strings, so they stay valid after this vector is gone.
  static std::variant<Args, CommandLineExit> parse(std::vector<const char*> argv) {
    // The parser treats the first element as the program name and skips it. Without this line the
    // first option of each row would be lost.
    argv.insert(argv.begin(), "tallyglass");
    return parse_command_line(static_cast<int>(argv.size()), argv.data());
  }
};

TEST_F(CommandLine, DefaultsWithoutOptionsOrEnvironment) {
  auto parsed = parse({});
  ASSERT_TRUE(std::holds_alternative<Args>(parsed));
  const Args& args = std::get<Args>(parsed);
  EXPECT_EQ(args.config, "tallyglass.toml");
  EXPECT_EQ(args.rabbitmq_url, std::nullopt);
  EXPECT_EQ(args.websocket_url, std::nullopt);
  EXPECT_EQ(args.api_key, std::nullopt);
  EXPECT_EQ(args.protocol, "ws");
  // The full address is compared through the constant, and the next two checks pin only its scheme
  // and port, so the host can change without touching this test.
  EXPECT_EQ(args.quic_url, kDefaultQuicUrl);
  EXPECT_TRUE(std::string_view(kDefaultQuicUrl).starts_with("quic://"));
  EXPECT_TRUE(std::string_view(kDefaultQuicUrl).ends_with(":4433"));
  EXPECT_EQ(args.tier, std::nullopt);
  EXPECT_EQ(args.lines, std::nullopt);
  EXPECT_FALSE(args.standard);
  EXPECT_EQ(args.symbols, std::nullopt);
  EXPECT_EQ(args.kinds, std::nullopt);
  EXPECT_EQ(args.collapse, std::nullopt);
  EXPECT_FALSE(args.fit_columns);
  EXPECT_EQ(args.theme, std::nullopt);
}

TEST_F(CommandLine, TheOptInControls) {
  // Members a row leaves out stay nullopt or false and are still compared, so each row also proves
  // that its option does not disturb the others.
  struct Case {
    const char* name;
    std::vector<const char*> argv;
    std::optional<std::vector<std::string>> symbols;
    std::optional<std::vector<AlertType>> kinds;
    // Optional, because a given 0 (collapse switched off) must stay distinct from an option not
    // given, which leaves the configured value alone.
    std::optional<std::uint64_t> collapse;
    bool fit_columns = false;
    std::optional<Theme> theme;
    std::optional<std::string> consumer_id;
  };
  // The first row splits at the commas into " aapl", " Tsla " and "\tbrk.b", trims each and then
  // upper-cases it. In "060" the leading zero is dropped before conversion, which would otherwise
  // read octal and give 48; a lone "0" keeps its digit. 86400 is the limit itself and is accepted,
  // since only larger numbers are refused.
  const Case cases[] = {
      {.name = "symbols in any case with spaces around them",
       .argv = {"--symbols", " aapl, Tsla ,\tbrk.b"},
       .symbols = std::vector<std::string>{"AAPL", "TSLA", "BRK.B"}},
      {.name = "one symbol", .argv = {"--symbols=nvda"}, .symbols = std::vector<std::string>{"NVDA"}},
      {.name = "kinds",
       .argv = {"--kinds", "hod_break, squeeze"},
       .kinds = std::vector<AlertType>{AlertType::HodBreak, AlertType::Squeeze}},
      {.name = "collapse with leading zeros", .argv = {"--collapse", "060"}, .collapse = 60},
      {.name = "collapse off", .argv = {"--collapse", "0"}, .collapse = 0},
      {.name = "the longest collapse window", .argv = {"--collapse", "86400"}, .collapse = 86400},
      {.name = "fit columns", .argv = {"--fit-columns"}, .fit_columns = true},
      {.name = "light theme", .argv = {"--theme", "light"}, .theme = Theme::Light},
      {.name = "dark theme", .argv = {"--theme", "dark"}, .theme = Theme::Dark},
      {.name = "consumer id", .argv = {"--consumer-id", "desk-7_B"}, .consumer_id = "desk-7_B"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto parsed = parse(c.argv);
    // The message after << is evaluated only on failure, when the other alternative is the one
    // held, so this std::get does not throw on success. A failure here ends the whole test, not
    // just the row.
    ASSERT_TRUE(std::holds_alternative<Args>(parsed)) << std::get<CommandLineExit>(parsed).err;
    const Args& args = std::get<Args>(parsed);
    EXPECT_EQ(args.symbols, c.symbols);
    EXPECT_EQ(args.kinds, c.kinds);
    EXPECT_EQ(args.collapse, c.collapse);
    EXPECT_EQ(args.fit_columns, c.fit_columns);
    EXPECT_EQ(args.theme, c.theme);
    EXPECT_EQ(args.consumer_id, c.consumer_id);
  }
}

TEST_F(CommandLine, OptionsWinOverEnvironmentWhichWinsOverDefaults) {
  struct Case {
    const char* name;
    std::vector<const char*> argv;
    std::vector<std::pair<const char*, const char*>> env;
    // Members not named take the defaults of Args, which is how a row states that an option was
    // left alone. Designated initializers must follow the declaration order in Args, so reordering
    // its members breaks these rows at compile time.
    Args expected;
  };
  // The second row gives each variable a rival option, so a lost precedence shows up as an "env"
  // value. Its tier stays "b" as typed: the parser does not change the case. "0001000" becomes
  // "1000" before conversion; read as octal it would be 512.
  const Case cases[] = {
      {.name = "environment only",
       .argv = {},
       .env = {{"QUORVANTA_CONFIG", "env.toml"},
               {"RABBITMQ_URL", "amqp://env"},
               {"WEBSOCKET_URL", "ws://env/p"},
               {"API_KEY", "envkey"},
               {"PROTOCOL", "quic"},
               {"QUIC_URL", "quic://env:4433"}},
       .expected = {.config = "env.toml",
                    .rabbitmq_url = "amqp://env",
                    .websocket_url = "ws://env/p",
                    .api_key = "envkey",
                    .protocol = "quic",
                    .quic_url = "quic://env:4433"}},
      {.name = "options over environment",
       .argv = {"-c", "cli.toml", "--rabbitmq-url", "amqp://cli", "--websocket-url", "ws://cli/p", "--api-key",
                "clikey", "--protocol", "ws", "--quic-url", "quic://cli:4433", "-t", "b", "-n", "12", "--standard",
                "--journal", "day.jsonl", "--show-connection", "--pause-key"},
       .env = {{"QUORVANTA_CONFIG", "env.toml"},
               {"RABBITMQ_URL", "amqp://env"},
               {"WEBSOCKET_URL", "ws://env/p"},
               {"API_KEY", "envkey"},
               {"PROTOCOL", "quic"},
               {"QUIC_URL", "quic://env:4433"}},
       .expected = {.config = "cli.toml",
                    .rabbitmq_url = "amqp://cli",
                    .websocket_url = "ws://cli/p",
                    .api_key = "clikey",
                    .protocol = "ws",
                    .quic_url = "quic://cli:4433",
                    .tier = "b",
                    .lines = 12,
                    .standard = true,
                    .journal = "day.jsonl",
                    .show_connection = true,
                    .pause_key = true}},
      {.name = "the most lines, with leading zeros",
       .argv = {"--lines", "0001000"},
       .env = {},
       .expected = {.lines = 1000}},
      {.name = "long forms and an empty key",
       .argv = {"--config", "x.toml", "--tier", "A", "--lines", "0", "--api-key", ""},
       .env = {},
       .expected = {.config = "x.toml", .api_key = "", .tier = "A", .lines = 0}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // SetUp runs once per test, not per row. Without this the third row would still see
    // QUORVANTA_CONFIG from the second and get env.toml where the default is expected.
    for (const char* name : kEnvVars) ::unsetenv(name);
    for (const auto& [name, value] : c.env) ::setenv(name, value, 1);
    auto parsed = parse(c.argv);
    ASSERT_TRUE(std::holds_alternative<Args>(parsed)) << std::get<CommandLineExit>(parsed).err;
    const Args& args = std::get<Args>(parsed);
    // Args is compared member by member, so a new member goes unchecked here until it gets a line
    // of its own.
    EXPECT_EQ(args.config, c.expected.config);
    EXPECT_EQ(args.rabbitmq_url, c.expected.rabbitmq_url);
    EXPECT_EQ(args.websocket_url, c.expected.websocket_url);
    EXPECT_EQ(args.api_key, c.expected.api_key);
    EXPECT_EQ(args.protocol, c.expected.protocol);
    EXPECT_EQ(args.quic_url, c.expected.quic_url);
    EXPECT_EQ(args.tier, c.expected.tier);
    EXPECT_EQ(args.lines, c.expected.lines);
    EXPECT_EQ(args.standard, c.expected.standard);
    EXPECT_EQ(args.journal, c.expected.journal);
    EXPECT_EQ(args.show_connection, c.expected.show_connection);
    EXPECT_EQ(args.pause_key, c.expected.pause_key);
  }
}

TEST_F(CommandLine, UsageErrorsExitWithTwoAndHelpOrVersionWithZero) {
  struct Case {
    const char* name;
    std::vector<const char*> argv;
    int status;
    // Both fragments are looked up with find, which finds an empty text in any string, so a row
    // can leave a stream unconstrained.
    const char* out_contains;
    const char* err_contains;
  };
  // The two 64-bit rows sit on either side of the overflow guard. After nineteen digits the number
  // is 1844674407370955161; a last digit 5 still fits, so the display limit refuses it, while a
  // last digit 6 exceeds (max - 6) / 10 = 1844674407370955160 and is reported as too large. Kinds
  // are matched with their case, unlike symbols, and a trailing comma leaves an empty last item,
  // which is refused.
  const Case cases[] = {
      {"lines not a number", {"--lines", "abc"}, 2, "", "--lines"},
      {"negative lines", {"-n", "-3"}, 2, "", ""},
      {"lines with a sign", {"--lines", "+3"}, 2, "", "--lines"},
      {"more lines than the box holds", {"--lines", "1001"}, 2, "", "1001 is more than the 1000 lines"},
      {"lines far beyond the box", {"-n", "99999999999"}, 2, "", "99999999999 is more than the 1000 lines"},
      {"lines of the largest 64-bit number", {"--lines", "18446744073709551615"}, 2, "", "is more than the 1000"},
      {"lines beyond 64 bits", {"--lines", "18446744073709551616"}, 2, "", "number too large to fit in target type"},
      {"lines far beyond 64 bits", {"--lines", "000123456789012345678901234567890"}, 2, "", "number too large"},
      {"unknown option", {"--colour"}, 2, "", "--colour"},
      {"missing value", {"--config"}, 2, "", "--config"},
      {"empty journal path", {"--journal", ""}, 2, "", "a journal file path is needed"},
      {"journal without a path", {"--journal"}, 2, "", "--journal"},
      {"empty symbol list", {"--symbols", ""}, 2, "", "a symbol is needed before, between and after the commas"},
      {"blank symbol between commas", {"--symbols", "AAPL, ,TSLA"}, 2, "", "a symbol is needed"},
      {"trailing comma in symbols", {"--symbols", "AAPL,"}, 2, "", "a symbol is needed"},
      {"symbols without a list", {"--symbols"}, 2, "", "--symbols"},
      {"unknown kind lists the valid ones",
       {"--kinds", "hod_break,HOD_BREAK"},
       2,
       "",
       "unknown alert kind `HOD_BREAK`, expected one of `hod_break`, `lod_break`, `volume_acceleration`, "
       "`top_reversal`, `bottom_reversal`, `squeeze`, `micro_squeeze`"},
      {"empty kind", {"--kinds", "squeeze,,"}, 2, "", "unknown alert kind ``"},
      {"collapse not a number", {"--collapse", "1m"}, 2, "", "--collapse"},
      {"negative collapse", {"--collapse", "-1"}, 2, "", ""},
      {"collapse beyond a day", {"--collapse", "86401"}, 2, "", "86401 is more than the 86400 seconds"},
      {"collapse beyond 64 bits", {"--collapse", "18446744073709551616"}, 2, "", "number too large"},
      {"unknown theme", {"--theme", "Light"}, 2, "", "unknown theme `Light`, expected `dark` or `light`"},
      {"consumer id with a space",
       {"--consumer-id", "desk 7"},
       2,
       "",
       "invalid consumer id `desk 7`, expected 1 to 64 letters, digits, `-` or `_`"},
      {"empty consumer id", {"--consumer-id", ""}, 2, "", "invalid consumer id ``"},
      {"version", {"--version"}, 0, "tallyglass 0.1.0", ""},
      {"short version", {"-V"}, 0, "tallyglass 0.1.0", ""},
      {"help", {"--help"}, 0, "Tallyglass - Real-time terminal display of trading alerts", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto parsed = parse(c.argv);
    ASSERT_TRUE(std::holds_alternative<CommandLineExit>(parsed));
    const auto& exit = std::get<CommandLineExit>(parsed);
    EXPECT_EQ(exit.status, c.status);
    EXPECT_NE(exit.out.find(c.out_contains), std::string::npos) << exit.out;
    EXPECT_NE(exit.err.find(c.err_contains), std::string::npos) << exit.err;
    // Needed besides the fragment check, which an empty fragment passes even when nothing was
    // printed.
    if (c.status != 0) {
      EXPECT_FALSE(exit.err.empty());
    }
  }
}

// A usage error quotes what was typed; its control characters are escaped, as in the banner and
// the error report, so that a value cannot act on the terminal. Sound values read as before.
TEST_F(CommandLine, UsageErrorsShowTypedValuesAsSafeText) {
  // The parser's own ending to a usage message. Its line breaks must stay real ones, so
  // usage_error escapes only the error text in front of it.
  const std::string help = "\nRun with --help for more information.\n";
  // The first four rows carry control characters, the last none, to show that ordinary text is
  // unchanged. The unexpected argument is worded by the library and not by a validator here, so it
  // passes only if escaping happens where the final message is built.
  const struct {
    const char* name;
    std::vector<const char*> argv;
    std::string err;
  } cases[] = {
      {"a kind", {"--kinds", "squeeze,\x1b]2;PWNED\x07"},
       "--kinds: unknown alert kind `\\u{1b}]2;PWNED\\u{7}`, expected one of `hod_break`, `lod_break`, "
       "`volume_acceleration`, `top_reversal`, `bottom_reversal`, `squeeze`, `micro_squeeze`" + help},
      {"a theme", {"--theme", "dark\x1b[2J"}, "--theme: unknown theme `dark\\u{1b}[2J`, expected `dark` or `light`" + help},
      {"a consumer id", {"--consumer-id", "desk\r\n7"},
       "--consumer-id: invalid consumer id `desk\\r\\n7`, expected 1 to 64 letters, digits, `-` or `_`" + help},
      {"an unexpected argument", {"\x1b[?1049h"}, "The following argument was not expected: \\u{1b}[?1049h" + help},
      {"a sound unknown theme", {"--theme", "Light"}, "--theme: unknown theme `Light`, expected `dark` or `light`" + help},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto parsed = parse(c.argv);
    ASSERT_TRUE(std::holds_alternative<CommandLineExit>(parsed));
    const auto& exit = std::get<CommandLineExit>(parsed);
    EXPECT_EQ(exit.status, 2);
    // Compares the whole text, so a raw control byte left anywhere in the message fails the row.
    EXPECT_EQ(exit.err, c.err);
  }
}

// A URL or key on the command line that cannot be sent as it stands is a usage error; the same
// value from the environment is taken here and refused by the start-up (exit status 1 there).
TEST_F(CommandLine, UnsendableUrlsAndKeys) {
  const std::string tail = "; control characters and spaces cannot be sent\nRun with --help for more information.\n";
  const struct {
    std::vector<const char*> argv;
    std::string err;
  } cases[] = {
      {{"--websocket-url", "ws://h/api/ws/alerts\r"},
       "--websocket-url: holds a carriage return at byte 21" + tail},
      {{"--api-key", "k\r\nX-Injected: yes"}, "--api-key: holds a carriage return at byte 2" + tail},
      {{"--quic-url", "quic://q:4433 "}, "--quic-url: holds a space at byte 14" + tail},
  };
  for (const auto& c : cases) {
    // These rows have no name, so the option labels them; element 0 is the option because parse
    // adds the program name to its own copy.
    SCOPED_TRACE(c.argv[0]);
    auto parsed = parse(c.argv);
    ASSERT_TRUE(std::holds_alternative<CommandLineExit>(parsed));
    const auto& exit = std::get<CommandLineExit>(parsed);
    EXPECT_EQ(exit.status, 2);
    EXPECT_EQ(exit.err, c.err);
  }
  ::setenv("WEBSOCKET_URL", "ws://h/p\r", 1);
  ::setenv("API_KEY", "k\n", 1);
  ::setenv("QUIC_URL", "quic://q:4433\t", 1);
  // With no options given, the three values come from the environment and must arrive unchanged,
  // control characters included, so that the start-up check sees what was really set.
  auto parsed = parse({});
  ASSERT_TRUE(std::holds_alternative<Args>(parsed)) << std::get<CommandLineExit>(parsed).err;
  const Args& args = std::get<Args>(parsed);
  EXPECT_EQ(args.websocket_url, "ws://h/p\r");
  EXPECT_EQ(args.api_key, "k\n");
  EXPECT_EQ(args.quic_url, "quic://q:4433\t");
}

TEST_F(CommandLine, HelpListsEveryOptionWithItsText) {
  auto parsed = parse({"-h"});
  ASSERT_TRUE(std::holds_alternative<CommandLineExit>(parsed));
  const std::string& help = std::get<CommandLineExit>(parsed).out;
  // Each fragment must appear unbroken, so a help layout that wrapped a description would fail.
  // The WebSocket example is checked in two pieces around its host, which leaves the host free to
  // change. The list is kept by hand, so a new option needs an entry.
  for (const char* text : {
           "Displays HOD breaks, LOD breaks, volume acceleration, and reversal alerts in a scrolling terminal view. "
           "Connects to RabbitMQ to consume enriched alerts.",
           "Path to configuration file", "RabbitMQ URL (overrides config file)",
           "WebSocket URL (overrides RabbitMQ connection) e.g., ws://", ":8080/api/ws/alerts",
           "API key for authentication", "Transport protocol: ws (default) or quic",
           "QUIC URL (used when --protocol quic)", "Minimum quality tier to display (A, B, or C)",
           "Number of alert lines to display",
           "Use standard display mode (2 lines per alert with company info)", "QUORVANTA_CONFIG",
           "--journal FILE", "--show-connection", "--pause-key", "--symbols LIST", "--kinds LIST",
           "--collapse SECONDS", "--fit-columns", "--theme THEME", "--consumer-id NAME",
           // the limits of the values
           "(A, B, or C), in any case", "Number of alert lines to display, at most 1000", "(0: off, at most 86400)"}) {
    EXPECT_NE(help.find(text), std::string::npos) << text << "\n" << help;
  }
}

}  // namespace
}  // namespace tallyglass
