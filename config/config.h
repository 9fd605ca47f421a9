// The configuration file: four tables read once at startup from TOML.
//
//   auto loaded = tallyglass::Config::from_file("tallyglass.toml");
//   if (!loaded) { report(loaded.error()); }   // message over its cause
//   const tallyglass::Config& config = *loaded;
//   QualityTier lowest = config.min_quality_tier();
//
// The smallest valid file holds the two lines "[agent]" and "[display]"; every
// other key takes its default. Unknown tables and keys are ignored. The [journal] and [filter]
// tables and the keys show_connection, pause_key, collapse_seconds, fit_columns and theme of
// [display] switch on features that are off by default.
#pragma once

#include "base/error.h"

#include <boost/system/result.hpp>

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "records/enumerations.h"

namespace tallyglass {

// default_agent_id is the value of [agent] id when the key is absent.
std::string default_agent_id();
// default_log_level is the value of [agent] log_level when the key is absent.
std::string default_log_level();
// default_alerts_exchange is the value of [rabbitmq] alerts_exchange when absent.
std::string default_alerts_exchange();
// default_min_tier is the value of [display] min_tier when the key is absent.
std::string default_min_tier();
// default_consumer_id is the value of [rabbitmq] consumer_id when the key is absent.
std::string default_consumer_id();

// kMaxConsumerIdBytes is the longest consumer id: its queue names stay far inside the broker's
// 255-byte limit with any exchange name of ordinary length.
inline constexpr std::size_t kMaxConsumerIdBytes = 64;

// valid_consumer_id: 1 to kMaxConsumerIdBytes ASCII letters, digits, '-' and '_', so that the
// queue names built from it are plain and print as they are in logs and errors.
bool valid_consumer_id(std::string_view id);

inline constexpr std::uint16_t kDefaultPrefetchCount = 10;
inline constexpr std::size_t kDefaultMaxAlerts = 1000;
inline constexpr std::uint64_t kDefaultUpdateIntervalMs = 500;
inline constexpr std::size_t kDefaultDisplayLines = 3;
// kMaxDisplayLines is the most rows the alert box draws (display_lines, --lines): a box
// taller than any terminal only costs memory and time on every redraw.
inline constexpr std::size_t kMaxDisplayLines = 1000;
// kMaxConfigFileBytes is the largest configuration file that is read.
inline constexpr std::size_t kMaxConfigFileBytes = 1 << 20;

// The period of the broker's binding maintenance, [rabbitmq] binding_check_seconds: 5 minutes
// unless set, 1 second to 1 hour when set.
inline constexpr std::uint32_t kDefaultBindingCheckSeconds = 300;
inline constexpr std::uint32_t kMinBindingCheckSeconds = 1;
inline constexpr std::uint32_t kMaxBindingCheckSeconds = 3600;

// kMaxCollapseSeconds is the longest window of [display] collapse_seconds (--collapse): a day.
inline constexpr std::uint64_t kMaxCollapseSeconds = 86'400;

// DisplayMode chooses one line per alert (compact) or two (standard).
enum class DisplayMode { Compact, Standard };

// Theme chooses the box's colours: dark (the standard colours, for a dark background) or light
// (colours that keep a contrast of at least 4.5:1 on a white background).
enum class Theme { Dark, Light };

// theme_named is the theme spelled "dark" or "light" (lower case only), or nothing.
std::optional<Theme> theme_named(std::string_view name);

// filter_symbol is a symbol of the symbol filter as it is compared: without surrounding spaces
// and tabs, in upper case (ASCII letters); nothing when no symbol is left.
std::optional<std::string> filter_symbol(std::string_view text);

// AgentConfig is the [agent] table; both keys are kept but not used elsewhere.
struct AgentConfig {
  std::string id = default_agent_id();
  std::string log_level = default_log_level();
};

// ConnectionConfig is the [connection] table; every key may be unset.
struct ConnectionConfig {
  std::optional<std::string> websocket_url;
  std::optional<std::string> quic_url;
  std::optional<std::string> protocol;
  std::optional<std::string> api_key;
};

// RabbitMQConfig is the [rabbitmq] table; an absent table takes every default.
struct RabbitMQConfig {
  // url names the broker: one AMQP URL, or several separated by commas (--rabbitmq-url and
  // RABBITMQ_URL take the same form). The file sets it with `url`, or with `urls`, a list of one
  // or more URLs, kept here joined with ", "; a file that sets both is refused.
  std::string url;
  std::string alerts_exchange = default_alerts_exchange();
  std::uint16_t prefetch_count = kDefaultPrefetchCount;
  // consumer_id names this terminal's queue on the broker ("tallyglass-{id}", or with -1 to -9
  // for further copies of the same id): give each trader an id of their own, and a desk of any
  // size finds a queue per terminal; one id serves ten copies at most. --consumer-id.
  std::string consumer_id = default_consumer_id();
  // binding_check_seconds is how often the queue's binding is checked and made again: a
  // shorter period than the default finds a binding lost with a deleted exchange sooner, at
  // the cost of one check per period per terminal on the broker.
  std::uint32_t binding_check_seconds = kDefaultBindingCheckSeconds;
};

// DisplayConfig is the [display] table.
struct DisplayConfig {
  std::size_t max_alerts = kDefaultMaxAlerts;
  std::string min_tier = default_min_tier();
  bool audio_alerts = true;
  std::uint64_t update_interval_ms = kDefaultUpdateIntervalMs;
  std::size_t display_lines = kDefaultDisplayLines;
  DisplayMode display_mode = DisplayMode::Standard;
  bool always_on_top = false;
  // show_connection puts the source's state in the footer when it is not the normal one
  // ("CONNECTING", "DISCONNECTED 12s", "NO DATA 60s"); --show-connection sets it.
  bool show_connection = false;
  // pause_key makes p freeze the rows on screen and p again show the newest; --pause-key sets it.
  bool pause_key = false;
  // collapse_seconds makes an alert of the symbol and kind of a row whose alert time lies within
  // that many seconds of its own replace that row and count it (×N); 0 is off. --collapse.
  std::uint64_t collapse_seconds = 0;
  // fit_columns drops columns by priority on a terminal narrower than the box; --fit-columns.
  bool fit_columns = false;
  // theme chooses the box's colours; --theme.
  Theme theme = Theme::Dark;
};

// FilterConfig is the [filter] table: which alerts are shown besides the tier filter. An empty
// list lets every symbol (or kind) through; --symbols and --kinds replace the lists.
struct FilterConfig {
  std::vector<std::string> symbols;  // as filter_symbol leaves them
  std::vector<AlertType> kinds;

  [[nodiscard]] bool active() const { return !symbols.empty() || !kinds.empty(); }
};

// JournalConfig is the [journal] table: the session journal, off unless a path is given
// (--journal replaces it).
struct JournalConfig {
  std::optional<std::string> path;
};

// Config is the whole loaded file; read-only once the entry applied its overrides.
struct Config {
  AgentConfig agent;
  ConnectionConfig connection;
  RabbitMQConfig rabbitmq;
  DisplayConfig display;
  JournalConfig journal;
  FilterConfig filter;

  // from_file reads, parses and checks the file at path. An error names the step with the path
  // ("Failed to read config: tallyglass.toml") over the underlying error's text.
  [[nodiscard]] static Result<Config> from_file(const std::string& path);

  // from_toml parses TOML text. On failure the error is the TOML reader's text:
  // "TOML parse error at line {}, column {}\n" and the explanation.
  [[nodiscard]] static Result<Config> from_toml(std::string_view text);

  // min_quality_tier maps [display] min_tier to a tier: "A" or "B" in any case
  // give that tier, anything else (including "C", "" and "AB") gives C.
  [[nodiscard]] QualityTier min_quality_tier() const;
};

}  // namespace tallyglass
