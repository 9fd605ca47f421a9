/*
 * These tests pin down how configuration text becomes a Config, or an error with an exact message
 * and place. Most pass a literal to Config::from_toml and compare fields or the error text; the
 * ConfigFile fixture writes real files for Config::from_file, which puts its own message above the
 * cause. Several tests run a table of cases in a loop, with the case named through SCOPED_TRACE so
 * that a failure tells which row broke. ASSERT guards each use of a result's value or error,
 * because reading the wrong side of a failed or successful result is not valid. The expected
 * strings are compared whole nearly everywhere, so a change of wording in the loader has to be
 * made here as well.
 */
#include "config/config.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

namespace tallyglass {
namespace {

// The text holds just the two required tables, both empty, so each value below can come from
// nothing but a default. A changed default has to be changed here too.
TEST(Config, SmallestFileTakesEveryDefault) {
  auto config = Config::from_toml("[agent]\n[display]\n");
  // ASSERT leaves the test at once on a refused file, before config-> is used on a result that has
  // no value; full_text goes into the failure output.
  ASSERT_TRUE(config.has_value()) << config.error().full_text();
  EXPECT_EQ(config->agent.id, "tallyglass-1");
  EXPECT_EQ(config->agent.log_level, "info");
  // An absent connection key stays nullopt, which differs from a key set to an empty text:
  // EveryKeyIsRead gives api_key = "" and expects "" back.
  EXPECT_EQ(config->connection.websocket_url, std::nullopt);
  EXPECT_EQ(config->connection.quic_url, std::nullopt);
  EXPECT_EQ(config->connection.protocol, std::nullopt);
  EXPECT_EQ(config->connection.api_key, std::nullopt);
  // A missing broker URL is no error at load time; the field is simply empty.
  EXPECT_EQ(config->rabbitmq.url, "");
  EXPECT_EQ(config->rabbitmq.alerts_exchange, "quorvanta.alerts.evaluated");
  EXPECT_EQ(config->rabbitmq.prefetch_count, 10);
  EXPECT_EQ(config->rabbitmq.consumer_id, "terminal");
  EXPECT_EQ(config->rabbitmq.binding_check_seconds, 300u);
  EXPECT_EQ(config->display.max_alerts, 1000u);
  EXPECT_EQ(config->display.min_tier, "C");
  EXPECT_TRUE(config->display.audio_alerts);
  EXPECT_EQ(config->display.update_interval_ms, 500u);
  EXPECT_EQ(config->display.display_lines, 3u);
  EXPECT_EQ(config->display.display_mode, DisplayMode::Standard);
  EXPECT_FALSE(config->display.always_on_top);
  EXPECT_FALSE(config->display.show_connection);
  EXPECT_FALSE(config->display.pause_key);
  EXPECT_EQ(config->journal.path, std::nullopt);
  EXPECT_EQ(config->display.collapse_seconds, 0u);
  EXPECT_FALSE(config->display.fit_columns);
  EXPECT_EQ(config->display.theme, Theme::Dark);
  EXPECT_TRUE(config->filter.symbols.empty());
  EXPECT_TRUE(config->filter.kinds.empty());
  EXPECT_FALSE(config->filter.active());
}

// Both limits are inclusive. The neighbours just outside, 0 and 3601, are in the table of refused
// files, so the two tests together fix the range from both sides.
TEST(Config, TheBindingCheckPeriodIsReadAtBothEndsOfItsRange) {
  for (std::uint32_t seconds : {1u, 5u, 3600u}) {
    SCOPED_TRACE(seconds);
    // The [rabbitmq] header comes last, so the key appended after it belongs to that table.
    auto config = Config::from_toml("[agent]\n[display]\n[rabbitmq]\nbinding_check_seconds = " +
                                    std::to_string(seconds) + "\n");
    ASSERT_TRUE(config.has_value()) << config.error().full_text();
    EXPECT_EQ(config->rabbitmq.binding_check_seconds, seconds);
  }
}

// Covers the keys that EveryKeyIsRead leaves out. 86400 is the longest collapse window allowed
// (86401 is refused further down), and unknown_key shows that a stray key in [filter] does no
// harm.
TEST(Config, TheOptInControlsAreRead) {
  auto config = Config::from_toml(R"(
[agent]
[display]
collapse_seconds = 86400
fit_columns = true
theme = "light"
[filter]
symbols = [" aapl", "TSLA	", "Brk.b"]
kinds = ["hod_break", "squeeze", "hod_break"]
unknown_key = 1
)");
  ASSERT_TRUE(config.has_value()) << config.error().full_text();
  EXPECT_EQ(config->display.collapse_seconds, 86400u);
  EXPECT_TRUE(config->display.fit_columns);
  EXPECT_EQ(config->display.theme, Theme::Light);
  // Symbols are normalised while loading: " aapl" loses its leading space and becomes "AAPL", the
  // tab after TSLA is dropped, and "Brk.b" becomes "BRK.B" with its dot kept. The order of the
  // file is kept.
  EXPECT_EQ(config->filter.symbols, (std::vector<std::string>{"AAPL", "TSLA", "BRK.B"}));
  // Kinds are kept as listed, repeats included: hod_break stands twice in the file and twice in
  // the vector, so code that uses the list must not expect distinct entries.
  EXPECT_EQ(config->filter.kinds,
            (std::vector<AlertType>{AlertType::HodBreak, AlertType::Squeeze, AlertType::HodBreak}));
  EXPECT_TRUE(config->filter.active());

  // One list is enough to make the filter active. Leaving symbols out is allowed and gives an
  // empty list, while writing symbols = [] is refused, as the table of refused files shows.
  auto kinds_only = Config::from_toml("[agent]\n[display]\ntheme = \"dark\"\n[filter]\nkinds = [\"micro_squeeze\"]\n");
  ASSERT_TRUE(kinds_only.has_value()) << kinds_only.error().full_text();
  EXPECT_TRUE(kinds_only->filter.symbols.empty());
  EXPECT_TRUE(kinds_only->filter.active());
  // Dark is also the default, so what this adds is that the spelling "dark" is accepted when
  // written out.
  EXPECT_EQ(kinds_only->display.theme, Theme::Dark);
}

// Each key set here gets a value other than its default, so a key the loader overlooked would show
// up as the default in the checks below. The unknown keys, one of them an array, and the unknown
// table [extra] must not get in the way.
TEST(Config, EveryKeyIsRead) {
  auto config = Config::from_toml(R"(
[agent]
id = "desk-7"
log_level = "debug"

[connection]
websocket_url = "ws://h:8080/api/ws/alerts"
quic_url = "quic://h:4433"
protocol = "quic"
api_key = ""

[rabbitmq]
url = "amqp://u:p@h:5672/%2f"
alerts_exchange = "x.alerts"
prefetch_count = 65535
consumer_id = "Desk_7-xxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxx"

[display]
max_alerts = 0
min_tier = "b"
audio_alerts = false
update_interval_ms = 9223372036854775807
display_lines = 50
display_mode = "compact"
always_on_top = true
show_connection = true
pause_key = true
unknown_key = [1, 2]

[journal]
path = "/var/log/desk-7/alerts.jsonl"
unknown_key = 1

[extra]
anything = "goes"
)");
  ASSERT_TRUE(config.has_value()) << config.error().full_text();
  EXPECT_EQ(config->agent.id, "desk-7");
  EXPECT_EQ(config->agent.log_level, "debug");
  EXPECT_EQ(config->rabbitmq.consumer_id, "Desk_7-" + std::string(57, 'x'));  // 64 bytes, the most
  EXPECT_EQ(config->connection.websocket_url, "ws://h:8080/api/ws/alerts");
  EXPECT_EQ(config->connection.quic_url, "quic://h:4433");
  EXPECT_EQ(config->connection.protocol, "quic");
  // An empty api_key is accepted and kept as a set but empty value; consumer_id and the journal
  // path, by contrast, refuse an empty text.
  EXPECT_EQ(config->connection.api_key, "");
  // The URL is kept as it was written: %2f is not decoded at this stage.
  EXPECT_EQ(config->rabbitmq.url, "amqp://u:p@h:5672/%2f");
  EXPECT_EQ(config->rabbitmq.alerts_exchange, "x.alerts");
  // 65535 is the largest value a 16-bit prefetch_count can hold; 65536 is refused with "expected
  // u16".
  EXPECT_EQ(config->rabbitmq.prefetch_count, 65535);
  // Zero is a valid max_alerts, whereas update_interval_ms refuses it.
  EXPECT_EQ(config->display.max_alerts, 0u);
  // The tier is stored in the spelling of the file. Upper and lower case are made equal only in
  // min_quality_tier, so code that compares min_tier itself would have to handle both.
  EXPECT_EQ(config->display.min_tier, "b");
  EXPECT_FALSE(config->display.audio_alerts);
  // TOML integers are signed 64-bit, so that is the largest period a file can hold.
  EXPECT_EQ(config->display.update_interval_ms, 9223372036854775807u);
  EXPECT_EQ(config->display.display_lines, 50u);
  EXPECT_EQ(config->display.display_mode, DisplayMode::Compact);
  EXPECT_TRUE(config->display.always_on_top);
  EXPECT_TRUE(config->display.show_connection);
  EXPECT_TRUE(config->display.pause_key);
  EXPECT_EQ(config->journal.path, "/var/log/desk-7/alerts.jsonl");
}

// [rabbitmq] urls names one broker address or several; url stays as it was.
TEST(Config, BrokerAddressesFromUrlOrUrls) {
  // The first member is the body of the [rabbitmq] table alone; the loop puts the header and the
  // required tables in front of it.
  struct Case {
    std::string rabbitmq;
    std::string url;
  };
  // The first row has a comma inside the password (p,w), which must come through url unchanged and
  // not be taken for a break between two addresses. A list of one gives that URL with no
  // separator, and a list of three is joined with a comma and a space, in file order.
  const Case cases[] = {
      {.rabbitmq = "url = \"amqp://u:p,w@h1:5672/v\"\n", .url = "amqp://u:p,w@h1:5672/v"},
      {.rabbitmq = "urls = [\"amqp://u:p@h1:5672/v\"]\n", .url = "amqp://u:p@h1:5672/v"},
      {.rabbitmq = "urls = [\"amqp://u:p@h1/v\", \"amqps://u:q@h2/v\", \"amqp://h3\"]\n",
       .url = "amqp://u:p@h1/v, amqps://u:q@h2/v, amqp://h3"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.rabbitmq);
    auto config = Config::from_toml("[agent]\n[display]\n[rabbitmq]\n" + c.rabbitmq);
    ASSERT_TRUE(config) << config.error().full_text();
    EXPECT_EQ(config->rabbitmq.url, c.url);
  }
}

// A refused file must say what is wrong and where. Lines and columns count from 1, and for a bad
// value the place is that of the value, not of its key: in "max_alerts = -1" the key takes 10
// columns and " = " three, so the error points at column 14.
TEST(Config, RefusedFilesNameTheFaultAndWhereItIs) {
  struct Case {
    const char* name;
    const char* toml;
    const char* error;
  };
  const Case cases[] = {
      {.name = "no agent", .toml = "[display]\n", .error = "TOML parse error at line 1, column 1\nmissing field `agent`"},
      {.name = "both url and urls",
       .toml = "[agent]\n[display]\n[rabbitmq]\nurl = \"amqp://h1\"\nurls = [\"amqp://h2\"]\n",
       .error = "TOML parse error at line 5, column 8\nboth `url` and `urls` are set; set only one of them"},
      {.name = "both urls and url",
       .toml = "[agent]\n[display]\n[rabbitmq]\nurls = [\"amqp://h2\"]\nprefetch_count = 5\nurl = \"amqp://h1\"\n",
       .error = "TOML parse error at line 6, column 7\nboth `url` and `urls` are set; set only one of them"},
      {.name = "empty urls",
       .toml = "[agent]\n[display]\n[rabbitmq]\nurls = []\n",
       .error = "TOML parse error at line 4, column 8\ninvalid length 0, expected at least one of broker URLs"},
      {.name = "urls not a list",
       .toml = "[agent]\n[display]\n[rabbitmq]\nurls = \"amqp://h1\"\n",
       .error = "TOML parse error at line 4, column 8\ninvalid type: string \"amqp://h1\", expected a sequence of "
                "broker URLs"},
      {.name = "a bad URL in urls, its password masked",
       .toml = "[agent]\n[display]\n[rabbitmq]\nurls = [\n  \"amqp://u:pw1@h1\",\n  \"http://u:pw2@h2\",\n]\n",
       .error = "TOML parse error at line 6, column 3\ninvalid value: string \"http://u:***@h2\", expected an "
                "amqp:// or amqps:// URL"},
      {.name = "a number in urls",
       .toml = "[agent]\n[display]\n[rabbitmq]\nurls = [\"amqp://h1\", 5]\n",
       .error = "TOML parse error at line 4, column 22\ninvalid type: integer `5`, expected a string"},
      {.name = "two URLs in one item of urls",
       .toml = "[agent]\n[display]\n[rabbitmq]\nurls = [\"amqp://u:pw1@h1,amqp://u:pw2@h2\"]\n",
       .error = "TOML parse error at line 4, column 9\ninvalid value: string \"amqp://u:***@h1, amqp://u:***@h2\", "
                "expected one URL per item"},
      {.name = "no display", .toml = "[agent]\n", .error = "TOML parse error at line 1, column 1\nmissing field `display`"},
      {.name = "negative max_alerts",
       .toml = "[agent]\n[display]\nmax_alerts = -1\n",
       .error = "TOML parse error at line 3, column 14\ninvalid value: integer `-1`, expected usize"},
      {.name = "prefetch above u16",
       .toml = "[agent]\n[display]\n[rabbitmq]\nprefetch_count = 65536\n",
       .error = "TOML parse error at line 4, column 18\ninvalid value: integer `65536`, expected u16"},
      {.name = "string for a number",
       .toml = "[agent]\n[display]\ndisplay_lines = \"3\"\n",
       .error = "TOML parse error at line 3, column 17\ninvalid type: string \"3\", expected usize"},
      {.name = "float for a number",
       .toml = "[agent]\n[display]\nupdate_interval_ms = 1.0\n",
       .error = "TOML parse error at line 3, column 22\ninvalid type: floating point `1.0`, expected u64"},
      {.name = "number for a text",
       .toml = "[agent]\nid = 5\n[display]\n",
       .error = "TOML parse error at line 2, column 6\ninvalid type: integer `5`, expected a string"},
      {.name = "text for a boolean",
       .toml = "[agent]\n[display]\naudio_alerts = \"yes\"\n",
       .error = "TOML parse error at line 3, column 16\ninvalid type: string \"yes\", expected a boolean"},
      {.name = "array for a text",
       .toml = "[agent]\n[connection]\napi_key = [1]\n[display]\n",
       .error = "TOML parse error at line 3, column 11\ninvalid type: sequence, expected a string"},
      {.name = "display_mode in capitals",
       .toml = "[agent]\n[display]\ndisplay_mode = \"Compact\"\n",
       .error = "TOML parse error at line 3, column 16\nunknown variant `Compact`, expected `compact` or `standard`"},
      {.name = "table given as a value",
       .toml = "agent = 1\n[display]\n",
       .error = "TOML parse error at line 1, column 9\ninvalid type: integer `1`, expected struct AgentConfig"},
      {.name = "zero redraw period",
       .toml = "[agent]\n[display]\nupdate_interval_ms = 0\n",
       .error = "TOML parse error at line 3, column 22\ninvalid value: integer `0`, expected a redraw period of at "
                "least 1 millisecond"},
      {.name = "more display lines than the box holds",
       .toml = "[agent]\n[display]\ndisplay_lines = 1001\n",
       .error = "TOML parse error at line 3, column 17\ninvalid value: integer `1001`, expected at most 1000 display "
                "lines"},
      {.name = "key given twice",
       .toml = "[agent]\n[display]\nmax_alerts = 1\nmax_alerts = 2\n",
       .error = "TOML parse error at line 4, column 1\nduplicate key `max_alerts` in table `display`"},
      {.name = "text for show_connection",
       .toml = "[agent]\n[display]\nshow_connection = \"on\"\n",
       .error = "TOML parse error at line 3, column 19\ninvalid type: string \"on\", expected a boolean"},
      {.name = "number for pause_key",
       .toml = "[agent]\n[display]\npause_key = 1\n",
       .error = "TOML parse error at line 3, column 13\ninvalid type: integer `1`, expected a boolean"},
      {.name = "journal path not a text",
       .toml = "[agent]\n[display]\n[journal]\npath = true\n",
       .error = "TOML parse error at line 4, column 8\ninvalid type: boolean `true`, expected a string"},
      {.name = "empty journal path",
       .toml = "[agent]\n[display]\n[journal]\npath = \"\"\n",
       .error = "TOML parse error at line 4, column 8\ninvalid value: string \"\", expected a journal file path"},
      {.name = "journal given as a value",
       .toml = "journal = \"j.jsonl\"\n[agent]\n[display]\n",
       .error = "TOML parse error at line 1, column 11\ninvalid type: string \"j.jsonl\", expected struct "
                "JournalConfig"},
      {.name = "collapse window beyond a day",
       .toml = "[agent]\n[display]\ncollapse_seconds = 86401\n",
       .error = "TOML parse error at line 3, column 20\ninvalid value: integer `86401`, expected at most 86400 seconds"},
      {.name = "negative collapse window",
       .toml = "[agent]\n[display]\ncollapse_seconds = -5\n",
       .error = "TOML parse error at line 3, column 20\ninvalid value: integer `-5`, expected u64"},
      {.name = "text for fit_columns",
       .toml = "[agent]\n[display]\nfit_columns = \"yes\"\n",
       .error = "TOML parse error at line 3, column 15\ninvalid type: string \"yes\", expected a boolean"},
      {.name = "no binding check period",
       .toml = "[agent]\n[display]\n[rabbitmq]\nbinding_check_seconds = 0\n",
       .error = "TOML parse error at line 4, column 25\ninvalid value: integer `0`, expected a binding check period of 1 "
                "to 3600 seconds"},
      {.name = "binding check period beyond an hour",
       .toml = "[agent]\n[display]\n[rabbitmq]\nbinding_check_seconds = 3601\n",
       .error = "TOML parse error at line 4, column 25\ninvalid value: integer `3601`, expected a binding check period "
                "of 1 to 3600 seconds"},
      {.name = "negative binding check period",
       .toml = "[agent]\n[display]\n[rabbitmq]\nbinding_check_seconds = -5\n",
       .error = "TOML parse error at line 4, column 25\ninvalid value: integer `-5`, expected u32"},
      {.name = "binding check period as a text",
       .toml = "[agent]\n[display]\n[rabbitmq]\nbinding_check_seconds = \"5\"\n",
       .error = "TOML parse error at line 4, column 25\ninvalid type: string \"5\", expected u32"},
      {.name = "empty consumer id",
       .toml = "[agent]\n[display]\n[rabbitmq]\nconsumer_id = \"\"\n",
       .error = "TOML parse error at line 4, column 15\ninvalid value: string \"\", expected a consumer id of 1 to 64 "
                "letters, digits, `-` or `_`"},
      {.name = "consumer id with a dot",
       .toml = "[agent]\n[display]\n[rabbitmq]\nconsumer_id = \"desk.1\"\n",
       .error = "TOML parse error at line 4, column 15\ninvalid value: string \"desk.1\", expected a consumer id of 1 to "
                "64 letters, digits, `-` or `_`"},
      {.name = "consumer id of 65 bytes",
       .toml = "[agent]\n[display]\n[rabbitmq]\nconsumer_id = \"aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa\"\n",
       .error = "TOML parse error at line 4, column 15\ninvalid value: string \"aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa\", "
                "expected a consumer id of 1 to 64 letters, digits, `-` or `_`"},
      {.name = "number for the consumer id",
       .toml = "[agent]\n[display]\n[rabbitmq]\nconsumer_id = 7\n",
       .error = "TOML parse error at line 4, column 15\ninvalid type: integer `7`, expected a string"},
      {.name = "unknown theme",
       .toml = "[agent]\n[display]\ntheme = \"Light\"\n",
       .error = "TOML parse error at line 3, column 9\nunknown variant `Light`, expected `dark` or `light`"},
      {.name = "number for the theme",
       .toml = "[agent]\n[display]\ntheme = 1\n",
       .error = "TOML parse error at line 3, column 9\ninvalid type: integer `1`, expected enum Theme"},
      {.name = "symbols as one text",
       .toml = "[agent]\n[display]\n[filter]\nsymbols = \"AAPL\"\n",
       .error = "TOML parse error at line 4, column 11\ninvalid type: string \"AAPL\", expected a sequence of symbols"},
      {.name = "no symbols",
       .toml = "[agent]\n[display]\n[filter]\nsymbols = []\n",
       .error = "TOML parse error at line 4, column 11\ninvalid length 0, expected at least one of symbols"},
      {.name = "a blank symbol",
       .toml = "[agent]\n[display]\n[filter]\nsymbols = [\"AAPL\", \"  \"]\n",
       .error = "TOML parse error at line 4, column 20\ninvalid value: string \"  \", expected a symbol"},
      {.name = "a number for a symbol",
       .toml = "[agent]\n[display]\n[filter]\nsymbols = [\"AAPL\", 7]\n",
       .error = "TOML parse error at line 4, column 20\ninvalid type: integer `7`, expected a string"},
      {.name = "an unknown kind lists the valid ones",
       .toml = "[agent]\n[display]\n[filter]\nkinds = [\"squeeze\", \"hodbreak\"]\n",
       .error = "TOML parse error at line 4, column 21\nunknown variant `hodbreak`, expected one of `hod_break`, "
                "`lod_break`, `volume_acceleration`, `top_reversal`, `bottom_reversal`, `squeeze`, `micro_squeeze`"},
      {.name = "no kinds",
       .toml = "[agent]\n[display]\n[filter]\nkinds = []\n",
       .error = "TOML parse error at line 4, column 9\ninvalid length 0, expected at least one of alert kinds"},
      {.name = "filter given as a value",
       .toml = "filter = [\"AAPL\"]\n[agent]\n[display]\n",
       .error = "TOML parse error at line 1, column 10\ninvalid type: sequence, expected struct FilterConfig"},
      {.name = "first fault in file order wins",
       .toml = "[display]\nmax_alerts = \"x\"\n[agent]\nid = 1\n",
       .error = "TOML parse error at line 2, column 14\ninvalid type: string \"x\", expected usize"},
  };
  // ASSERT_FALSE returns from the whole test, so a row that loads by mistake also ends the run of
  // the rows after it; a mere difference in the message lets the loop go on.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto config = Config::from_toml(c.toml);
    ASSERT_FALSE(config.has_value());
    // For from_toml the whole TOML text is the message itself. Through from_file the same text
    // moves down into the causes, as FailuresNameTheStepAndThePath checks.
    EXPECT_EQ(config.error().message(), c.error);
  }
}

TEST(Config, SyntaxErrorsCarryLineAndColumn) {
  auto config = Config::from_toml("[agent]\nid = \n[display]\n");
  ASSERT_FALSE(config.has_value());
  EXPECT_TRUE(config.error().message().starts_with("TOML parse error at line 2, column "))
      << config.error().message();
  // The line break separates the place from the explanation, so finding one shows that the message
  // does not stop at the position.
  EXPECT_NE(config.error().message().find('\n'), std::string::npos);
}

// Code points that toml++ cannot look up as whitespace without undefined behaviour are
// refused where the reader would look them up, with their place; the same text in strings
// and comments is read as it is.
TEST(Config, CodePointsTheReaderCannotClassifyAreRefusedWithTheirPlace) {
  struct Case {
    const char* name;
    const char* toml;
    const char* error;  // nullptr: the file loads
  };
  // Some rows depend on exactly where a string ends. In id = """a"""""ҙ, five quotes follow the a:
  // two belong to the string and three close it, so the letter in column 15 is outside and is
  // refused. After a line-ending backslash only the first character of the next text matters: "
  // é" is refused at column 4, but "   a é" in the last row loads. That row also has escaped
  // quotes, literal strings, quoted keys and a quoted table name, all of which must load.
  const Case cases[] = {
      {.name = "a file of one letter",
       .toml = "é",
       .error = "TOML parse error at line 1, column 1\nunexpected character 'é' (U+00E9) outside a string or comment"},
      {.name = "a bare value",
       .toml = "[agent]\nid = é\n[display]\n",
       .error = "TOML parse error at line 2, column 6\nunexpected character 'é' (U+00E9) outside a string or comment"},
      {.name = "a bare key",
       .toml = "[agent]\n[display]\né = 1\n",
       .error = "TOML parse error at line 3, column 1\nunexpected character 'é' (U+00E9) outside a string or comment"},
      {.name = "after a value",
       .toml = "[agent]\n[display]\ndisplay_lines = 3 ¡\n",
       .error = "TOML parse error at line 3, column 19\nunexpected character '¡' (U+00A1) outside a string or comment"},
      {.name = "in a table name",
       .toml = "[agent]\n[dÿsplay]\n",
       .error = "TOML parse error at line 2, column 3\nunexpected character 'ÿ' (U+00FF) outside a string or comment"},
      {.name = "the middle range",
       .toml = "[agent]\n[display]\nx = \u2C5E\n",
       .error = "TOML parse error at line 3, column 5\nunexpected character '\u2C5E' (U+2C5E) outside a string or comment"},
      {.name = "the upper range",
       .toml = "[agent]\n[display]\nx = \uFE10\n",
       .error = "TOML parse error at line 3, column 5\nunexpected character '\uFE10' (U+FE10) outside a string or comment"},
      {.name = "after a multi-line string that ends in quotes",
       .toml = "[agent]\nid = \"\"\"a\"\"\"\"\"\u0499\n[display]\n",
       .error = "TOML parse error at line 2, column 15\nunexpected character '\u0499' (U+0499) outside a string or comment"},
      {.name = "an escape in a multi-line string",
       .toml = "[agent]\nid = \"\"\"a\\é\"\"\"\n[display]\n",
       .error = "TOML parse error at line 2, column 11\nunknown escape sequence '\\é' (U+00E9)"},
      {.name = "after a line-ending backslash",
       .toml = "[agent]\nid = \"\"\"a\\  \n\n   é\"\"\"\n[display]\n",
       .error = "TOML parse error at line 4, column 4\n'é' (U+00E9) cannot begin the line after a line-ending "
                "backslash; write it as \\u00E9"},
      {.name = "in strings and comments",
       .toml = "# é ¡ \uFE10\n[agent]\nid = \"é\\\"é\" # é\nlog_level = 'é'\n[display]\n"
               "a = \"\"\"é\n\"\"é\\\\é\"\"\"\nb = '''é\n'é'''\n\"é\" = 'é'\nc.\"é\" = \"\"\"\\\n   a é\"\"\"\n"
               "d = [\"é\", { \"é\" = 'é' }]\n[\"é\"]\n",
       .error = nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto config = Config::from_toml(c.toml);
    // A null error means the file must load, so has_value is checked instead of a message;
    // comparing the message with a null pointer would not be valid.
    if (c.error == nullptr) {
      EXPECT_TRUE(config.has_value()) << config.error().message();
    } else {
      ASSERT_FALSE(config.has_value());
      EXPECT_EQ(config.error().message(), c.error);
    }
  }
  // Loading without an error is not enough: the text must also arrive unaltered. The escaped quote
  // in id must not end the string, nor may the two quotes at the start of the second line of
  // min_tier, since it takes three to close it.
  auto config = Config::from_toml("[agent]\nid = \"é\\\"é\" # é\n[display]\nmin_tier = \"\"\"é\n\"\"é\\\\é\"\"\"\n");
  ASSERT_TRUE(config.has_value()) << config.error().message();
  EXPECT_EQ(config->agent.id, "é\"é");
  // In the file the backslash is doubled, and it is read as a single one. min_tier takes any text,
  // which makes it usable for this check.
  EXPECT_EQ(config->display.min_tier, "é\n\"\"é\\é");
}

// A table header whose name begins with neither a bare-key character nor a quote is refused
// with the place of that character before the reader sees it (the reader assumes such a
// start); headers that are sound, and "[" inside values, strings and comments, load.
TEST(Config, TableHeadersThatBeginWithNoNameAreRefusedWithTheirPlace) {
  struct Case {
    const char* name;
    const char* toml;
    std::string error;  // empty: the file loads
  };
  // The shared part of the expected messages. What follows is the offending character in quotes,
  // or its code point when it is a line break (U+000A).
  const std::string saw = "expected bare key starting character or string delimiter, saw ";
  // The place is that of the first character after the brackets and blanks, with a tab counted as
  // one column: in "  [[ \t=x]]" two spaces, two brackets, a space and a tab take columns 1 to 6,
  // so the = is at 7. Two brackets open an array header, so a third one is already the wrong start
  // of a name. The rows that load put "[" at the start of a line inside an array and inside
  // multi-line strings, where it does not open a header.
  const Case cases[] = {
      {.name = "a slash", .toml = "[/g", .error = "TOML parse error at line 1, column 2\n" + saw + "'/'"},
      {.name = "a header at the end of a line",
       .toml = "[agent]\n[\n[display]\n",
       .error = "TOML parse error at line 2, column 2\n" + saw + "U+000A"},
      {.name = "an array header after blanks",
       .toml = "[agent]\n[display]\n  [[ \t=x]]\n",
       .error = "TOML parse error at line 3, column 7\n" + saw + "'='"},
      {.name = "three brackets",
       .toml = "[agent]\n[display]\n[[[x]]]\n",
       .error = "TOML parse error at line 3, column 3\n" + saw + "'['"},
      {.name = "after a comment",
       .toml = "[agent]\n[display]\n# [\n\t[.a]\n",
       .error = "TOML parse error at line 4, column 3\n" + saw + "'.'"},
      {.name = "after a multi-line array",
       .toml = "[agent]\n[display]\nx = [\n [1], { a = [2] }]\n[# c\n",
       .error = "TOML parse error at line 5, column 2\n" + saw + "'#'"},
      {.name = "sound headers",
       .toml = "[agent]\n[ display ]\n[ a . \"b\" ]\n[[x]]\n[[ x ]]\n\t['c'.d]\n[e-f_1]\n",
       .error = ""},
      {.name = "brackets in values, strings and comments",
       .toml = "[agent]\nid = \"\"\"\n[/\n\"\"\"\n[display]\nx = [\n[\n1],\n  [ # c\n 2]\n]\n"
               "y = '''\n[='''\nz = { a = [ ] } # [/\n",
       .error = ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto config = Config::from_toml(c.toml);
    // Here an empty text, not a null pointer, marks the rows that must load, since the member is a
    // std::string to allow joining with saw.
    if (c.error.empty()) {
      EXPECT_TRUE(config.has_value()) << config.error().message();
    } else {
      ASSERT_FALSE(config.has_value());
      EXPECT_EQ(config.error().message(), c.error);
    }
  }
}

// Every code point of the basic plane, in each place where the reader looks at code points
// as possible whitespace, gives a positioned error (in the sanitizer build an undefined
// lookup inside the reader ends the test instead).
TEST(Config, EveryCodePointWhereTheReaderLooksForWhitespaceGivesAPositionedError) {
  // Encodes by hand the code points from 0x80 to 0xFFFF, which need two or three bytes; values
  // outside that range would come out wrong. U+00E9 gives C3 A9: 0xE9 >> 6 is 3, and its low six
  // bits are 0x29. U+2C5E takes the three-byte branch and gives E2 B1 9E. The last byte is formed
  // the same way in both branches.
  const auto utf8 = [](char32_t c) {
    std::string out;
    if (c < 0x800) {
      out += static_cast<char>(0xC0 | (c >> 6));
    } else {
      out += static_cast<char>(0xE0 | (c >> 12));
      out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    }
    out += static_cast<char>(0x80 | (c & 0x3F));
    return out;
  };
  // Starts after ASCII, whose characters take a single byte that the encoder above does not
  // produce.
  for (char32_t c = 0x80; c <= 0xFFFF; ++c) {
    // D800 to DFFF are surrogates, which have no valid UTF-8 form; they would test the encoding
    // and not the lookup of whitespace.
    if (c >= 0xD800 && c <= 0xDFFF) continue;
    const std::string cp = utf8(c);
    // The five places are: alone in the file, as a bare value, inside a table name, after a
    // backslash and a space in a multi-line string, and first on the line after a line-ending
    // backslash. None of the texts has [agent] or [display], so a code point that is accepted in
    // its place still ends in an error for the missing table. That is why an error can be demanded
    // for each of them.
    for (const std::string& text :
         {cp, "x = " + cp, "[a" + cp + "]", "x = \"\"\"\\ " + cp + "\"\"\"", "x = \"\"\"\\\n" + cp + "\"\"\""}) {
      auto config = Config::from_toml(text);
      // ASSERT stops at the first bad code point, so one fault does not print tens of thousands of
      // failures. The cast is needed because C++20 does not let a char32_t be written to a narrow
      // stream.
      ASSERT_FALSE(config.has_value()) << "U+" << std::hex << static_cast<std::uint32_t>(c);
      // Only the beginning is compared, because the explanation differs with the code point and
      // the place.
      ASSERT_TRUE(config.error().message().starts_with("TOML parse error at line "))
          << "U+" << std::hex << static_cast<std::uint32_t>(c) << ": " << config.error().message();
    }
  }
}

// Works on a Config built in memory, so it tests the mapping without the parser. "AB" shows that
// the whole text is compared and not just its first letter, and "X" and the empty text show that
// an unknown tier falls back to C without an error.
TEST(Config, MinQualityTier) {
  struct Case {
    const char* min_tier;
    QualityTier tier;
  };
  const Case cases[] = {{"A", QualityTier::A}, {"a", QualityTier::A}, {"B", QualityTier::B},
                        {"b", QualityTier::B}, {"C", QualityTier::C}, {"c", QualityTier::C},
                        {"X", QualityTier::C}, {"", QualityTier::C},  {"AB", QualityTier::C}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.min_tier);
    // A new Config for each row keeps one row's min_tier from reaching the next.
    Config config;
    config.display.min_tier = c.min_tier;
    EXPECT_EQ(config.min_quality_tier(), c.tier);
  }
}

// Gives the tests below real files, because from_file takes a path and its checks concern what
// lies at that path: its kind, size and encoding.
class ConfigFile : public ::testing::Test {
 protected:
  std::string write(const std::string& name, const std::string& bytes) {
    // The name is appended directly, which relies on TempDir ending in a path separator. Names
    // must differ within a test, since a second write to the same name replaces the first file.
    std::string path = ::testing::TempDir() + name;
    // Binary mode keeps the bytes exactly as given, which the size and encoding cases need. The
    // stream is a temporary, destroyed at the end of this statement, so the file is flushed and
    // closed before the path is returned.
    std::ofstream(path, std::ios::binary) << bytes;
    return path;
  }
};

TEST_F(ConfigFile, LoadsAFile) {
  // The most lines the box can hold.
  std::string path = write("good.toml", "[agent]\n[display]\ndisplay_lines = 1000\n");
  auto config = Config::from_file(path);
  ASSERT_TRUE(config.has_value());
  // 1000 equals kMaxDisplayLines and still loads; 1001 is refused in the table above.
  EXPECT_EQ(config->display.display_lines, 1000u);
}

// The message tells which step failed, reading or parsing, together with the path, and the single
// cause below it holds the reason. All rows but the last fail while reading.
TEST_F(ConfigFile, FailuresNameTheStepAndThePath) {
  struct Case {
    std::string name;
    std::string path;
    std::string message;
    std::string cause;
  };
  // 0xE9 is é in Latin-1, but in UTF-8 it opens a three-byte sequence, and the quote after it
  // cannot continue one, so the file is not valid UTF-8.
  std::string bad_utf8 = write("latin1.toml", "[agent]\nid = \"caf\xe9\"\n[display]\n");
  // Sound TOML that lacks a required table: the read succeeds, so the message must say "Failed to
  // parse config" and not "Failed to read config".
  std::string no_display = write("no_display.toml", "[agent]\n");
  // A named pipe nobody writes to: opening it for reading would block for ever.
  std::string fifo = ::testing::TempDir() + "config_fifo.toml";
  ::unlink(fifo.c_str());
  // mkfifo fails when the name exists, which is why the name is unlinked first: a run that left
  // this test at an ASSERT would not have reached the unlink at its end.
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  // The fixed parts take 20 bytes: 8 for the [agent] line, 10 for the [display] line, the # and
  // the last line break. With 1048576 - 19 filler bytes the file has 1048577, one more than
  // kMaxConfigFileBytes.
  std::string large = write("large.toml", "[agent]\n[display]\n#" + std::string((1 << 20) - 19, 'x') + "\n");
  // Confirms the sum above, so that an edit to the fixed text cannot quietly move the file to the
  // other side of the limit.
  ASSERT_EQ(std::filesystem::file_size(large), (1u << 20) + 1);
  // One filler byte fewer gives exactly 1048576 bytes. The limit is inclusive, and as the filler
  // is a comment, the file also parses.
  std::string just_fits = write("just_fits.toml", "[agent]\n[display]\n#" + std::string((1 << 20) - 20, 'x') + "\n");
  EXPECT_TRUE(Config::from_file(just_fits).has_value()) << "a file of exactly 1 MiB is read";
  // The pipe and /dev/zero have to be refused for what they are, before any attempt to read to the
  // end: the first would wait for a writer and the second never ends. A directory gets the
  // system's own error text, with the error number in brackets, as does a missing file. The size
  // message gives the actual size and the limit, both in bytes.
  const Case cases[] = {
      {.name = "missing",
       .path = "/nonexistent/tallyglass.toml",
       .message = "Failed to read config: /nonexistent/tallyglass.toml",
       .cause = "No such file or directory (os error 2)"},
      {.name = "directory",
       .path = ::testing::TempDir(),
       .message = "Failed to read config: " + ::testing::TempDir(),
       .cause = "Is a directory (os error 21)"},
      {.name = "not UTF-8",
       .path = bad_utf8,
       .message = "Failed to read config: " + bad_utf8,
       .cause = "stream did not contain valid UTF-8"},
      {.name = "named pipe",
       .path = fifo,
       .message = "Failed to read config: " + fifo,
       .cause = "not a regular file: a named pipe"},
      {.name = "endless device",
       .path = "/dev/zero",
       .message = "Failed to read config: /dev/zero",
       .cause = "not a regular file: a character device"},
      {.name = "larger than 1 MiB",
       .path = large,
       .message = "Failed to read config: " + large,
       .cause = "file too large: 1048577 bytes, at most 1048576"},
      {.name = "not fitting",
       .path = no_display,
       .message = "Failed to parse config: " + no_display,
       .cause = "TOML parse error at line 1, column 1\nmissing field `display`"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto config = Config::from_file(c.path);
    // The named pipe row also depends on from_file returning at all: if it waited for a writer,
    // the test would hang here and not fail.
    ASSERT_FALSE(config.has_value());
    EXPECT_EQ(config.error().message(), c.message);
    // The whole vector is compared, so an additional or a missing cause fails just as a different
    // text does.
    EXPECT_EQ(config.error().causes(), std::vector<std::string>{c.cause});
  }
  ::unlink(fifo.c_str());
}

}  // namespace
}  // namespace tallyglass
