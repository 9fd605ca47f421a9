#include "app/startup.h"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <algorithm>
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
  // The key joins the query, which ends at a fragment: after the fragment it would never be sent.
  const std::string_view whole = *url;
  const std::string_view fragment = whole.substr(std::min(whole.find('#'), whole.size()));
  const std::string_view before = whole.substr(0, whole.size() - fragment.size());
  char separator = before.find('?') != std::string_view::npos ? '&' : '?';
  return fmt::format("{}{}api_key={}{}", before, separator, *api_key, fragment);
}

std::optional<std::size_t> first_unsendable(std::string_view value) {
  for (std::size_t i = 0; i < value.size(); ++i) {
    const auto c = static_cast<unsigned char>(value[i]);
    if (c <= 0x20 || c == 0x7F) return i;
  }
  return std::nullopt;
}

std::string unsendable_text(std::string_view value) {
  const auto at = first_unsendable(value);
  if (!at) return {};
  const auto c = static_cast<unsigned char>(value[*at]);
  std::string name;
  switch (c) {
    case ' ':
      name = "a space";
      break;
    case '\r':
      name = "a carriage return";
      break;
    case '\n':
      name = "a line feed";
      break;
    case '\t':
      name = "a tab";
      break;
    default:
      name = fmt::format("the control character U+{:04X}", c);
  }
  return fmt::format("holds {} at byte {}; control characters and spaces cannot be sent", name, *at + 1);
}

Result<void> check_connection_settings(const ConnectionSettings& settings) {
  const auto view = [](const std::optional<std::string>& value) {
    return value ? std::optional<std::string_view>(*value) : std::nullopt;
  };
  const struct {
    const char* what;
    std::optional<std::string_view> value;
  } checked[] = {
      {"The WebSocket URL", view(settings.websocket_url)},
      {"The QUIC URL", settings.quic_url},
      {"The API key", view(settings.api_key)},
  };
  for (const auto& c : checked) {
    if (!c.value) continue;
    if (std::string problem = unsendable_text(*c.value); !problem.empty()) {
      return Error(fmt::format("{} {}", c.what, problem));
    }
  }
  return {};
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
      connection =
          fmt::format("Connection: QUIC ({}){}", redact_url_password(s.quic_url), s.api_key ? " (with auth)" : "");
      break;
    case SourceKind::WebSocket:
      // Neither a password nor a key is shown: the password of the user information is masked,
      // and the URL is cut before its query (with a key) or its api_key parameter (without one).
      // With a key the line is the effective URL cut before its first "?", built here from the
      // URL without the key, so that no URL, however odd, can bring the key into the banner:
      // the key stands before a fragment, so a fragment is cut too.
      if (s.api_key) {
        const std::string url = redact_url_password(*s.websocket_url);
        const bool attached = !s.api_key->empty();
        connection = fmt::format("Connection: WebSocket ({} (with auth))",
                                 url.substr(0, url.find_first_of(attached ? "?#" : "?")));
      } else {
        connection = fmt::format("Connection: WebSocket ({})", redact_url(*s.websocket_url));
      }
      break;
    case SourceKind::Broker:
      // Every address of a list, each password masked.
      connection = fmt::format("Connection: RabbitMQ ({})", redact_url_list_passwords(broker_url));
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
