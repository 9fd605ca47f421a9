#include "app/cli.h"

#include <CLI/CLI.hpp>
#include <fmt/format.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <limits>
#include <sstream>
#include <string_view>
#include <vector>

#include "app/startup.h"
#include "app/text_escape.h"
#include "config/config.h"

namespace tallyglass {
namespace {

// check_unsigned accepts plain decimal digits only (no sign, no base prefix, no spaces) naming a
// number of at most max, and leaves them without leading zeros; too_many words the refusal of a
// larger one. The digits are checked here, before any conversion, so that a number beyond 64
// bits is refused rather than wrapped or clamped.
std::string check_unsigned(std::string& value, std::uint64_t max, std::string_view too_many) {
  if (value.empty() || value.find_first_not_of("0123456789") != std::string::npos) {
    return "invalid digit found in string";
  }
  // Leading zeros go: the conversion that follows would read them as an octal prefix.
  value.erase(0, std::min(value.find_first_not_of('0'), value.size() - 1));
  std::string_view digits = value;
  std::uint64_t number = 0;
  for (char c : digits) {
    auto digit = static_cast<std::uint64_t>(c - '0');
    if (number > (std::numeric_limits<std::uint64_t>::max() - digit) / 10) {
      return "number too large to fit in target type";
    }
    number = number * 10 + digit;
  }
  if (number > max) return fmt::format(fmt::runtime(too_many), number, max);
  return {};
}

// check_lines accepts a number of lines the display can hold.
std::string check_lines(std::string& value) {
  return check_unsigned(value, kMaxDisplayLines, "{} is more than the {} lines the display can show");
}

// check_collapse accepts a collapse window in seconds.
std::string check_collapse(std::string& value) {
  return check_unsigned(value, kMaxCollapseSeconds, "{} is more than the {} seconds of the longest window");
}

// list_items are the comma-separated items of a list, surrounding spaces and tabs removed.
std::vector<std::string> list_items(std::string_view list) {
  std::vector<std::string> items;
  for (;;) {
    const auto comma = list.find(',');
    std::string_view item = list.substr(0, comma);
    const auto first = item.find_first_not_of(" \t");
    const auto last = item.find_last_not_of(" \t");
    items.emplace_back(first == std::string_view::npos ? std::string_view{} : item.substr(first, last - first + 1));
    if (comma == std::string_view::npos) return items;
    list.remove_prefix(comma + 1);
  }
}

std::string check_symbols(const std::string& value) {
  for (const std::string& item : list_items(value)) {
    if (!filter_symbol(item)) return "a symbol is needed before, between and after the commas";
  }
  return {};
}

std::string check_kinds(const std::string& value) {
  for (const std::string& item : list_items(value)) {
    if (!enum_from_string<AlertType>(item)) {
      return fmt::format("unknown alert kind `{}`, expected {}", item, EnumInfo<AlertType>::expected);
    }
  }
  return {};
}

std::string check_theme(const std::string& value) {
  return theme_named(value) ? std::string() : fmt::format("unknown theme `{}`, expected `dark` or `light`", value);
}

std::string check_consumer_id(const std::string& value) {
  return valid_consumer_id(value) ? std::string()
                                  : fmt::format("invalid consumer id `{}`, expected 1 to {} letters, digits, `-` or `_`",
                                                value, kMaxConsumerIdBytes);
}

// check_sendable refuses a URL or key that cannot go into a request as it stands.
std::string check_sendable(const std::string& value) { return unsendable_text(value); }

// from_environment is the variable's value when it is set and not empty (as for the options
// whose variable the parser reads itself).
std::optional<std::string> from_environment(const char* name) {
  const char* value = std::getenv(name);
  if (value == nullptr || *value == '\0') return std::nullopt;
  return std::string(value);
}

// usage_error is the parser's usage message with the control characters of what it quotes (a
// value or an argument as typed) escaped, as the banner and the error report are.
std::string usage_error(const CLI::App* app, const CLI::Error& error) {
  const std::string message = CLI::FailureMessage::simple(app, error);
  const std::string_view what = error.what();
  if (!std::string_view(message).starts_with(what)) return escape_controls(message);
  return escape_controls(what) + message.substr(what.size());
}

}  // namespace

std::variant<Args, CommandLineExit> parse_command_line(int argc, const char* const* argv) {
  CLI::App app(
      "Tallyglass - Real-time terminal display of trading alerts\n\n"
      "Displays HOD breaks, LOD breaks, volume acceleration, and reversal alerts in a scrolling "
      "terminal view. Connects to RabbitMQ to consume enriched alerts.",
      "tallyglass");
  app.set_version_flag("-V,--version", std::string("tallyglass ") + kVersion, "Print version");
  app.get_formatter()->column_width(40);
  app.failure_message(usage_error);

  Args args;
  std::string rabbitmq_url;
  std::string websocket_url;
  std::string api_key;
  std::string tier;
  std::size_t lines = 0;
  std::string journal;
  std::string symbols;
  std::string kinds;
  std::uint64_t collapse = 0;
  std::string theme;
  std::string consumer_id;

  app.add_option("-c,--config", args.config, "Path to configuration file")
      ->option_text("CONFIG [env: QUORVANTA_CONFIG] [default: tallyglass.toml]")
      ->envname("QUORVANTA_CONFIG");
  auto* rabbitmq_opt = app.add_option("--rabbitmq-url", rabbitmq_url, "RabbitMQ URL (overrides config file)")
                           ->option_text("RABBITMQ_URL [env: RABBITMQ_URL]")
                           ->envname("RABBITMQ_URL");
  auto* websocket_opt =
      app.add_option("--websocket-url", websocket_url,
                     "WebSocket URL (overrides RabbitMQ connection) e.g., ws://alerts.example.net:8080/api/ws/alerts")
          ->option_text("WEBSOCKET_URL [env: WEBSOCKET_URL]")
          ->check(CLI::Validator(check_sendable, "", ""));
  auto* api_key_opt = app.add_option("--api-key", api_key, "API key for authentication")
                          ->option_text("API_KEY [env: API_KEY]")
                          ->check(CLI::Validator(check_sendable, "", ""));
  app.add_option("--protocol", args.protocol, "Transport protocol: ws (default) or quic")
      ->option_text("PROTOCOL [env: PROTOCOL] [default: ws]")
      ->envname("PROTOCOL");
  auto* quic_opt =
      app.add_option("--quic-url", args.quic_url, "QUIC URL (used when --protocol quic)")
          ->option_text(std::string("QUIC_URL [env: QUIC_URL] [default: ") + kDefaultQuicUrl + "]")
          ->check(CLI::Validator(check_sendable, "", ""));
  auto* tier_opt =
      app.add_option("-t,--tier", tier, "Minimum quality tier to display (A, B, or C), in any case")->option_text("TIER");
  auto* lines_opt = app.add_option("-n,--lines", lines, "Number of alert lines to display, at most 1000")
                        ->option_text("LINES")
                        ->transform(CLI::Validator(check_lines, "", ""));
  app.add_flag("--standard", args.standard, "Use standard display mode (2 lines per alert with company info)");
  auto* journal_opt =
      app.add_option("--journal", journal, "Append every message received to FILE, one per line (replayable)")
          ->option_text("FILE")
          ->check(CLI::Validator(
              [](const std::string& value) { return value.empty() ? std::string("a journal file path is needed") : ""; },
              "", ""));
  app.add_flag("--show-connection", args.show_connection,
               "Show in the footer when the source is connecting, disconnected or silent");
  app.add_flag("--pause-key", args.pause_key, "Let p freeze the rows on screen and p again show the newest");
  auto* symbols_opt =
      app.add_option("--symbols", symbols, "Show only alerts for these symbols (comma-separated, any case)")
          ->option_text("LIST")
          ->check(CLI::Validator(check_symbols, "", ""));
  auto* kinds_opt = app.add_option("--kinds", kinds,
                                   "Show only these alert kinds (comma-separated: hod_break, lod_break, "
                                   "volume_acceleration, top_reversal, bottom_reversal, squeeze, micro_squeeze)")
                        ->option_text("LIST")
                        ->check(CLI::Validator(check_kinds, "", ""));
  auto* collapse_opt = app.add_option("--collapse", collapse,
                                      "Count a repeat of a row's symbol and kind within SECONDS on that row "
                                      "(0: off, at most 86400)")
                           ->option_text("SECONDS")
                           ->transform(CLI::Validator(check_collapse, "", ""));
  app.add_flag("--fit-columns", args.fit_columns,
               "Drop columns by priority on a terminal narrower than the box instead of cutting the lines");
  auto* theme_opt = app.add_option("--theme", theme, "Colours for a dark (default) or light background")
                        ->option_text("THEME")
                        ->check(CLI::Validator(check_theme, "", ""));
  auto* consumer_id_opt =
      app.add_option("--consumer-id", consumer_id,
                     "Name of this terminal's broker queue, one per trader (letters, digits, - and _; default: terminal)")
          ->option_text("NAME")
          ->check(CLI::Validator(check_consumer_id, "", ""));

  try {
    app.parse(argc, argv);
  } catch (const CLI::ParseError& e) {
    std::ostringstream out;
    std::ostringstream err;
    int status = app.exit(e, out, err);
    // Help and version succeed; every usage error ends with status 2.
    return CommandLineExit{status == 0 ? 0 : 2, out.str(), err.str()};
  }

  if (rabbitmq_opt->count() > 0) args.rabbitmq_url = rabbitmq_url;
  // The variables of the URLs and the key are read here rather than by the parser: a value on
  // the command line that cannot be sent is a usage error, one from the environment is refused
  // by the start-up with its report (check_connection_settings), as one from the file is.
  if (websocket_opt->count() > 0) {
    args.websocket_url = websocket_url;
  } else {
    args.websocket_url = from_environment("WEBSOCKET_URL");
  }
  if (api_key_opt->count() > 0) {
    args.api_key = api_key;
  } else {
    args.api_key = from_environment("API_KEY");
  }
  if (quic_opt->count() == 0) {
    if (auto url = from_environment("QUIC_URL")) args.quic_url = *url;
  }
  if (tier_opt->count() > 0) args.tier = tier;
  if (lines_opt->count() > 0) args.lines = lines;
  if (journal_opt->count() > 0) args.journal = journal;
  if (symbols_opt->count() > 0) {
    args.symbols.emplace();
    for (const std::string& item : list_items(symbols)) args.symbols->push_back(*filter_symbol(item));
  }
  if (kinds_opt->count() > 0) {
    args.kinds.emplace();
    for (const std::string& item : list_items(kinds)) args.kinds->push_back(*enum_from_string<AlertType>(item));
  }
  if (collapse_opt->count() > 0) args.collapse = collapse;
  if (theme_opt->count() > 0) args.theme = theme_named(theme);
  if (consumer_id_opt->count() > 0) args.consumer_id = consumer_id;
  return args;
}

}  // namespace tallyglass
