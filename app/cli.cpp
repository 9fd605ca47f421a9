/*
 * Turns argv and the options' environment variables into either a filled Args or a
 * CommandLineExit, with CLI11 doing the parsing. Options that have a default write straight into
 * Args, while those that may be absent go through locals and reach their optional only when a
 * value was given. The validators run inside app.parse, so a bad line count or an empty journal
 * path leaves by the same error path as an unknown option. Nothing is printed here: the text for
 * each stream is returned with the status.
 */
#include "app/cli.h"

#include <CLI/CLI.hpp>
#include <fmt/format.h>

#include <algorithm>
#include <cstdint>
#include <limits>
#include <sstream>
#include <string_view>

#include "config/config.h"

namespace tallyglass {
namespace {

// check_lines accepts plain decimal digits only (no sign, no base prefix, no spaces) naming a
// number of lines the display can hold, and leaves them without leading zeros. The digits are checked here, before any conversion, so
// that a number beyond 64 bits is refused rather than wrapped or clamped.
std::string check_lines(std::string& value) {
  // The empty case must be caught here, because size() - 1 in the erase below would wrap around
  // for it.
  if (value.empty() || value.find_first_not_of("0123456789") != std::string::npos) {
    return "invalid digit found in string";
  }
  // Leading zeros go: the conversion that follows would read them as an octal prefix.
  value.erase(0, std::min(value.find_first_not_of('0'), value.size() - 1));
  // The view must be taken after the erase, which shortens the string but leaves at least one
  // digit: "0001000" becomes "1000" and "000" becomes "0".
  std::string_view digits = value;
  std::uint64_t number = 0;
  for (char c : digits) {
    auto digit = static_cast<std::uint64_t>(c - '0');
    // Tests number * 10 + digit against the maximum without computing it. For 18446744073709551616
    // the last step has number 1844674407370955161 and digit 6, the bound is 1844674407370955160,
    // and the value is refused; with a last digit of 5 the bound is one higher and it passes.
    if (number > (std::numeric_limits<std::uint64_t>::max() - digit) / 10) {
      return "number too large to fit in target type";
    }
    number = number * 10 + digit;
  }
  if (number > kMaxDisplayLines) {
    return fmt::format("{} is more than the {} lines the display can show", number, kMaxDisplayLines);
  }
  // An empty string is CLI11's sign for an accepted value.
  return {};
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

  Args args;
  // These locals cannot show by themselves whether an option was given, so the option pointers are
  // kept and asked for their count after the parse.
  std::string rabbitmq_url;
  std::string websocket_url;
  std::string api_key;
  std::string tier;
  std::size_t lines = 0;
  std::string journal;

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
          ->envname("WEBSOCKET_URL");
  auto* api_key_opt = app.add_option("--api-key", api_key, "API key for authentication")
                          ->option_text("API_KEY [env: API_KEY]")
                          ->envname("API_KEY");
  app.add_option("--protocol", args.protocol, "Transport protocol: ws (default) or quic")
      ->option_text("PROTOCOL [env: PROTOCOL] [default: ws]")
      ->envname("PROTOCOL");
  app.add_option("--quic-url", args.quic_url, "QUIC URL (used when --protocol quic)")
      ->option_text(std::string("QUIC_URL [env: QUIC_URL] [default: ") + kDefaultQuicUrl + "]")
      ->envname("QUIC_URL");
  auto* tier_opt =
      app.add_option("-t,--tier", tier, "Minimum quality tier to display (A, B, or C)")->option_text("TIER");
  // A transform keeps the validator's edit of the string, so the conversion to a number sees the
  // digits without leading zeros; a check would discard that edit.
  auto* lines_opt = app.add_option("-n,--lines", lines, "Number of alert lines to display")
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

  try {
    app.parse(argc, argv);
  } catch (const CLI::ParseError& e) {
    // Help and version requests land here too, since CLI11 reports them by throwing; app.exit
    // sorts the text into the two streams.
    std::ostringstream out;
    std::ostringstream err;
    int status = app.exit(e, out, err);
    // Help and version succeed; every usage error ends with status 2.
    return CommandLineExit{status == 0 ? 0 : 2, out.str(), err.str()};
  }

  // A value from the environment counts as well. An option given as empty text still sets its
  // optional, so --api-key "" differs from no key at all.
  if (rabbitmq_opt->count() > 0) args.rabbitmq_url = rabbitmq_url;
  if (websocket_opt->count() > 0) args.websocket_url = websocket_url;
  if (api_key_opt->count() > 0) args.api_key = api_key;
  if (tier_opt->count() > 0) args.tier = tier;
  if (lines_opt->count() > 0) args.lines = lines;
  if (journal_opt->count() > 0) args.journal = journal;
  return args;
}

}  // namespace tallyglass
