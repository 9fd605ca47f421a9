// feed_app.h: the whole of tallyglass-feed: one subcommand per transport, each set up by a
// function of its own (ws_command.h, amqp_command.h), all sharing the content options and the
// pacing (feed_command.h, pacing.h).
//
//   tallyglass-feed ws --listen HOST:PORT [--path /api/ws/alerts] [--api-key KEY]
//                      [--tls-cert FILE --tls-key FILE]
//                      (--demo | --replay FILE [--loop]) [--rate N] [--ping-interval S]
//   tallyglass-feed amqp --url URL [--exchange NAME] (--demo | --replay FILE [--loop]) [--rate N]
//
// The ws stream is described here; the amqp publisher in amqp_command.h.
//
// Every receiver gets its own stream: a "Status" message (connected) at once, then the
// content (demo messages at --rate per second, default 2; or the replay file's lines in order
// at --rate per second, as fast as possible by default, again from the top with --loop), and
// an application "Ping" every --ping-interval seconds (default 30; 0 turns pings off). When a
// replay has run out the stream stays open with its pings until the receiver leaves.
#pragma once

#include "tools/feed/amqp_command.h"
#include "tools/feed/feed_command.h"
#include "tools/feed/pacing.h"
#include "tools/feed/ws_command.h"

namespace tallyglass::feed {

// feed_main is the whole program; returns its exit status.
int feed_main(int argc, char** argv);

}  // namespace tallyglass::feed
