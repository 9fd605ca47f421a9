// quic_feed.h: the quic subcommand of tallyglass-feed, the paced content (pacing.h) served by
// the QUIC server (quic_server.h), one sink per authenticated connection.
//
//   tallyglass-feed quic --listen HOST:PORT [--cert FILE --key FILE] [--api-key KEY]
//                        (--demo | --replay FILE [--loop]) [--rate N] [--ping-interval S]
//                        [--send-stamps FILE]
//
// Each client first sends its authentication line on the control stream; the feed answers
// {"status":"ok"} (or, when --api-key is set and the line carries another key, an error line,
// then it closes the connection with application error 1), then serves the content, one
// message per unidirectional stream. Without --cert and --key the feed makes a throw-away
// certificate authority and a certificate for the loopback addresses (and the listening
// address), writes the authority's certificate into a new temporary folder and prints the
// SSL_CERT_FILE line a client needs. With --send-stamps, every message handed to the socket
// is noted in FILE (SendStamps), for measuring latency from the wire to a client's screen: the
// client's number (1 for the first), the message's number on that connection (0 for the Status
// greeting, then every message in the order sent, pings included) and the time the datagram
// carrying its end was handed to the socket.
#pragma once

#include "tools/feed/feed_command.h"
#include "tools/feed/pacing.h"
#include "tools/feed/quic_server.h"
#include "tools/feed/send_stamps.h"

#include <cstdint>
#include <cstdio>
#include <memory>
#include <optional>
#include <string>

namespace CLI {
class App;
}

namespace tallyglass::feed {

// quic_feed_script checks each client's authentication line against `api_key` (any key when
// none is set), then serves `content`, noting each message sent in `stamps` when given.
QuicSessionScript quic_feed_script(FeedContent content, std::optional<std::string> api_key,
                                   std::shared_ptr<SendStamps> stamps = nullptr);

// set_up_quic adds the quic subcommand to `app`.
FeedCommand set_up_quic(CLI::App& app);

}  // namespace tallyglass::feed
