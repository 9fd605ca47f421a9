// ws_command.h: the ws subcommand of tallyglass-feed, the paced content (pacing.h) served by
// the WebSocket server (feed_server.h), one sink per accepted connection.
//
//   tallyglass-feed ws --listen HOST:PORT [--path /api/ws/alerts] [--api-key KEY]
//                      [--tls-cert FILE --tls-key FILE]
//                      (--demo | --replay FILE [--loop]) [--rate N] [--ping-interval S]
#pragma once

#include "tools/feed/feed_command.h"
#include "tools/feed/feed_server.h"
#include "tools/feed/pacing.h"

#include <optional>
#include <string>

namespace CLI {
class App;
}

namespace tallyglass::feed {

// feed_script returns the session script that serves `content` on each connection.
SessionScript feed_script(FeedContent content);

// ws_event_line is the line the feed prints for what its server observed, if any: connections
// accepted (the api_key value hidden), upgrades refused, connections ended, and, prefixed by
// "ERROR: ", scripts that failed.
std::optional<std::string> ws_event_line(const PeerEvent& event);

// set_up_ws adds the ws subcommand to `app`.
FeedCommand set_up_ws(CLI::App& app);

}  // namespace tallyglass::feed
