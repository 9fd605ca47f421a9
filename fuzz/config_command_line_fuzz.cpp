// Fuzz target: the configuration file and the command line together, up to the start banner
// and the alert box they set up.
//
// The input is the TOML text, then a NUL byte before each command-line argument. The text is
// read by Config::from_toml; a failure is shown as the program shows it (the error report),
// which must be safe text, and the defaults stand in for the file. The arguments (after
// "tallyglass") are parsed; an exit before the start (help, version, a usage error) must print
// only safe text. Otherwise the overrides are applied, the start is planned and the banner,
// which must be safe text too, is written; the box of those settings then shows one row, and
// every byte written to the terminal is checked (checks.h).
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "app/cli.h"
#include "app/error_report.h"
#include "app/startup.h"
#include "config/config.h"
#include "fuzz/checks.h"
#include "fuzz/display_harness.h"
#include "rows/kept_text.h"

using namespace tallyglass;

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  // The options' environment variables would stand in for missing arguments.
  for (const char* name : {"QUORVANTA_CONFIG", "RABBITMQ_URL", "WEBSOCKET_URL", "API_KEY", "PROTOCOL",
                           "QUIC_URL"}) {
    ::unsetenv(name);
  }
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  const std::size_t toml_end = input.find('\0');
  const std::string_view toml = input.substr(0, toml_end);
  std::vector<std::string> arguments{"tallyglass"};
  if (toml_end != std::string_view::npos) {
    std::string_view rest = input.substr(toml_end + 1);
    while (true) {
      const std::size_t end = rest.find('\0');
      arguments.emplace_back(rest.substr(0, end));
      if (end == std::string_view::npos) break;
      rest.remove_prefix(end + 1);
    }
  }

  Config config;
  if (auto loaded = Config::from_toml(toml)) {
    config = std::move(*loaded);
  } else {
    fuzz::check_shown_text(format_error_report(loaded.error()), "configuration error report");
  }

  std::vector<const char*> argv;
  for (const std::string& argument : arguments) argv.push_back(argument.c_str());
  argv.push_back(nullptr);
  auto parsed = parse_command_line(static_cast<int>(arguments.size()), argv.data());
  if (auto* exit = std::get_if<CommandLineExit>(&parsed)) {
    fuzz::check_shown_text(exit->out, "command-line output");
    fuzz::check_shown_text(exit->err, "command-line error");
    return 0;
  }
  const Args& args = std::get<Args>(parsed);
  apply_overrides(config, args);
  const StartupPlan plan = plan_startup(config, args);
  fuzz::check_shown_text(banner_text(args.config, plan, config.rabbitmq.url, config.filter), "banner");

  fuzz::DisplayOptions options;
  options.config = config.display;
  options.min_tier = config.min_quality_tier();
  options.filter = config.filter;
  fuzz::DisplayHarness harness(options);
  AlertRow row;
  row.timestamp = fuzz::fixed_clock();
  row.symbol = config.filter.symbols.empty() ? "AAPL" : config.filter.symbols.front();
  if (!config.filter.kinds.empty()) row.alert_type = config.filter.kinds.front();
  row.tier = QualityTier::A;
  row.tier_display = "A";
  row.volume_display = "0";
  keep_bounded(row);
  harness.display().add_alert(row);
  harness.check();
  return 0;
}
