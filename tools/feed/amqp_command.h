// amqp_command.h: the amqp subcommand of tallyglass-feed: evaluated alert records published on
// a durable fanout exchange of the message broker, declared as tallyglass declares it, at the
// pace of the feed (pacing.h) through one sink for the exchange.
//
//   tallyglass-feed amqp --url URL [--exchange quorvanta.alerts.evaluated]
//                        (--demo | --replay FILE [--loop]) [--rate R]
//
// The URL may come from RABBITMQ_URL instead, which keeps the password off the command line;
// the feed shows it without its password. The demo publishes generated records of every kind
// and tier at --rate per second (default 2); a replay publishes the lines of its file as they
// are, one message body per non-empty line (bodies that are not records too, to try how
// consumers reject them), as fast as possible unless --rate is given, and ends once the last
// line is published (never with --loop). The command ends with status 0 after the end of a
// replay or after SIGINT or SIGTERM, 1 when the broker cannot be reached, refuses the exchange
// or closes the connection or channel, and 2 for a malformed URL.
#pragma once

#include "tools/feed/feed_command.h"

namespace CLI {
class App;
}

namespace tallyglass::feed {

// set_up_amqp adds the amqp subcommand to `app`.
FeedCommand set_up_amqp(CLI::App& app);

}  // namespace tallyglass::feed
