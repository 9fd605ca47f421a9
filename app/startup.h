// Startup decisions of the entry: the overrides of the command line, the
// connection settings derived from the file and the command line, the kind of
// alert source, and the banner.
//
//   Config config = ...loaded...;
//   apply_overrides(config, args);
//   StartupPlan plan = plan_startup(config, args);
//   std::string banner = banner_text(args.config, plan, config.rabbitmq.url, config.filter);
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "app/cli.h"
#include "base/error.h"
#include "base/url_redaction.h"
#include "config/config.h"

namespace tallyglass {

// SourceKind is the one alert source a run uses, chosen once at startup.
enum class SourceKind { Quic, WebSocket, Broker };

// ConnectionSettings are what the sources receive.
struct ConnectionSettings {
  std::optional<std::string> websocket_url;            // as configured, without the key
  std::optional<std::string> effective_websocket_url;  // with api_key attached when there is one
  std::optional<std::string> api_key;
  std::string protocol;
  std::string quic_url;
};

// StartupPlan is what startup hands to the run of the main loop.
struct StartupPlan {
  ConnectionSettings settings;
  SourceKind kind = SourceKind::Broker;
};

// apply_overrides lets --rabbitmq-url, --tier, --lines, --standard, --journal,
// --show-connection, --pause-key, --symbols, --kinds, --collapse, --fit-columns and --theme
// replace the file's values (the switches only switch on).
void apply_overrides(Config& config, const Args& args);

// effective_websocket_url attaches a present, non-empty key as the api_key
// query parameter ("?" or "&" as the URL needs), before a fragment when the URL
// has one ("ws://h/p#live" gives "ws://h/p?api_key=K#live"); otherwise the URL
// is unchanged.
std::optional<std::string> effective_websocket_url(const std::optional<std::string>& url,
                                                   const std::optional<std::string>& api_key);

// first_unsendable is the offset of the first byte of value that may not go into a request
// line or a header: a control character (below U+0020, or DEL) or a space; nullopt when there
// is none. unsendable_text words it for an error ("holds a carriage return at byte 18; control
// characters and spaces cannot be sent"), or is empty. The value itself is never quoted: it may
// be a key.
std::optional<std::size_t> first_unsendable(std::string_view value);
std::string unsendable_text(std::string_view value);

// check_connection_settings refuses a WebSocket URL, a QUIC URL or an API key that holds a
// byte first_unsendable finds: "The API key holds a line feed at byte 5; ...". Written into a
// request as it stands, such a byte would end the request line or start a header of its own.
[[nodiscard]] Result<void> check_connection_settings(const ConnectionSettings& settings);

// plan_startup derives the connection settings (the command line wins, except
// for protocol and quic_url where the file wins) and chooses the source kind:
// QUIC for protocol exactly "quic", else WebSocket when a URL is known, else broker.
StartupPlan plan_startup(const Config& config, const Args& args);


// banner_text is the start banner: the start line, the configuration path, the
// connection line of the chosen kind, when a filter is set the line naming it
// ("Filter: symbols AAPL, TSLA; kinds hod_break"), and an empty line.
std::string banner_text(std::string_view config_path, const StartupPlan& plan, std::string_view broker_url,
                        const FilterConfig& filter = {});

}  // namespace tallyglass
