#include "app/startup.h"

#include <fmt/format.h>

#include "app/text_escape.h"

namespace tallyglass {

void apply_overrides(Config& config, const Args& args) {
  if (args.rabbitmq_url) config.rabbitmq.url = *args.rabbitmq_url;
  if (args.tier) config.display.min_tier = *args.tier;
  if (args.lines) config.display.display_lines = *args.lines;
  if (args.standard) config.display.display_mode = DisplayMode::Standard;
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

std::string redact_url_password(std::string_view url) {
  auto scheme_end = url.find("://");
  std::size_t authority_start = scheme_end == std::string_view::npos ? 0 : scheme_end + 3;
  std::size_t authority_end = url.find_first_of("/?#", authority_start);
  if (authority_end == std::string_view::npos) authority_end = url.size();
  std::string_view authority = url.substr(authority_start, authority_end - authority_start);
  // The user information ends at the last "@" of the authority; a password
  // may itself hold an unencoded "@".
  auto at = authority.rfind('@');
  if (at == std::string_view::npos) return std::string(url);
  auto colon = authority.substr(0, at).find(':');
  if (colon == std::string_view::npos) return std::string(url);
  std::size_t password_start = authority_start + colon + 1;
  std::size_t password_end = authority_start + at;
  return fmt::format("{}***{}", url.substr(0, password_start), url.substr(password_end));
}

std::string banner_text(std::string_view config_path, const StartupPlan& plan, std::string_view broker_url) {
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
  // The path and the URLs come from the command line, the environment or the file: their
  // control characters are escaped so that the banner cannot act on the terminal.
  return fmt::format("Starting Tallyglass\nConfig: {}\n{}\n\n", escape_controls(config_path),
                     escape_controls(connection));
}

}  // namespace tallyglass
