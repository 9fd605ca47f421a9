#include "app/startup.h"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <string_view>
#include <vector>

#include "app/text_escape.h"

namespace tallyglass {

void apply_overrides(Config& config, const Args& args) {
  if (args.rabbitmq_url) config.rabbitmq.url = *args.rabbitmq_url;
  if (args.tier) config.display.min_tier = *args.tier;
  if (args.lines) config.display.display_lines = *args.lines;
  if (args.standard) config.display.display_mode = DisplayMode::Standard;
  if (args.journal) config.journal.path = *args.journal;
  if (args.show_connection) config.display.show_connection = true;
  if (args.pause_key) config.display.pause_key = true;
  if (args.symbols) config.filter.symbols = *args.symbols;
  if (args.kinds) config.filter.kinds = *args.kinds;
  if (args.collapse) config.display.collapse_seconds = *args.collapse;
  if (args.fit_columns) config.display.fit_columns = true;
  if (args.theme) config.display.theme = *args.theme;
  if (args.consumer_id) config.rabbitmq.consumer_id = *args.consumer_id;
}

std::optional<std::string> effective_websocket_url(const std::optional<std::string>& url,
                                                   const std::optional<std::string>& api_key) {
  if (!url) return std::nullopt;
  if (!api_key || api_key->empty()) return url;
  char separator = url->find('?') != std::string::npos ? '&' : '?';
  return fmt::format("{}{}api_key={}", *url, separator, *api_key);
}

StartupPlan plan_startup(const Config& config, const Args& args) {
  const ConnectionConfig& file = config.connection;
  StartupPlan plan;
  ConnectionSettings& s = plan.settings;
  s.websocket_url = args.websocket_url ? args.websocket_url : file.websocket_url;
  s.api_key = args.api_key ? args.api_key : file.api_key;
  s.protocol = file.protocol.value_or(args.protocol);
  s.quic_url = file.quic_url.value_or(args.quic_url);
  s.effective_websocket_url = effective_websocket_url(s.websocket_url, s.api_key);

  if (s.protocol == "quic") {
    plan.kind = SourceKind::Quic;
  } else if (s.effective_websocket_url) {
    plan.kind = SourceKind::WebSocket;
  } else {
    plan.kind = SourceKind::Broker;
  }
  return plan;
}

std::string banner_text(std::string_view config_path, const StartupPlan& plan, std::string_view broker_url,
                        const FilterConfig& filter) {
  const ConnectionSettings& s = plan.settings;
  std::string connection;
  switch (plan.kind) {
    case SourceKind::Quic:
      connection = fmt::format("Connection: QUIC ({}){}", s.quic_url, s.api_key ? " (with auth)" : "");
      break;
    case SourceKind::WebSocket:
      if (s.api_key) {
        std::string_view url = *s.effective_websocket_url;
        connection = fmt::format("Connection: WebSocket ({} (with auth))", url.substr(0, url.find('?')));
      } else {
        connection = fmt::format("Connection: WebSocket ({})", *s.websocket_url);
      }
      break;
    case SourceKind::Broker:
      connection = fmt::format("Connection: RabbitMQ ({})", redact_url_password(broker_url));
      break;
  }
  // The path, the URLs and the symbols come from the command line, the environment or the file:
  // their control characters are escaped so that the banner cannot act on the terminal.
  std::string filter_line;
  if (filter.active()) {
    std::vector<std::string_view> kinds;
    for (AlertType kind : filter.kinds) kinds.push_back(to_string(kind));
    std::string parts;
    if (!filter.symbols.empty()) parts = fmt::format("symbols {}", fmt::join(filter.symbols, ", "));
    if (!filter.kinds.empty()) {
      parts += fmt::format("{}kinds {}", parts.empty() ? "" : "; ", fmt::join(kinds, ", "));
    }
    filter_line = fmt::format("Filter: {}\n", escape_controls(parts));
  }
  return fmt::format("Starting Tallyglass\nConfig: {}\n{}\n{}\n", escape_controls(config_path),
                     escape_controls(connection), filter_line);
}

}  // namespace tallyglass
