// feed_app.h: the command line of tallyglass-feed and the content it serves.
//
//   tallyglass-feed ws --listen HOST:PORT [--path /api/ws/alerts] [--api-key KEY]
//                      [--tls-cert FILE --tls-key FILE]
//                      (--demo | --replay FILE [--loop]) [--rate N] [--ping-interval S]
//
// Every connection gets its own stream: a "Status" message (connected) at once, then the
// content (demo messages at --rate per second, default 2; or the replay file's lines in order
// at --rate per second, as fast as possible by default, again from the top with --loop), and
// an application "Ping" every --ping-interval seconds (default 30; 0 turns pings off). When a
// replay has run out the connection stays open with its pings until the client leaves.
#pragma once

#include "tools/feed/feed_server.h"

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace tallyglass::feed {

// FeedContent is what each connection is sent.
struct FeedContent {
  bool demo = false;
  std::shared_ptr<const std::vector<std::string>> replay;  // when not demo
  bool loop = false;
  double rate = 0;  // messages per second; 0: as fast as possible
  std::chrono::milliseconds ping_interval{30'000};  // 0: no pings
};

// feed_script returns the session script that serves `content`.
SessionScript feed_script(FeedContent content);

// parse_listen splits "HOST:PORT" ("[::1]:PORT" for IPv6); nullopt when malformed.
std::optional<std::pair<std::string, std::uint16_t>> parse_listen(const std::string& text);

// feed_main is the whole program; returns its exit status.
int feed_main(int argc, char** argv);

}  // namespace tallyglass::feed
