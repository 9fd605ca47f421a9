// pacing.h: the content a feed sends and the pace it sends it at, for any transport.
//
// `pace_messages` sends one receiver its stream through a MessageSink (message_sink.h): a
// greeting at once (the "Status" connected message), then the content (generated demo
// messages at `rate` per second; or the replay lines in order at `rate` per second, as fast as
// possible when the rate is 0, again from the top with `loop`), and an application "Ping" every
// `ping_interval` (0: none); a live replay starts each receiver at the line due at the moment.
// When a replay has run out the stream stays open with its pings
// until the receiver leaves, or ends then with `end_after_replay`. It returns when the receiver
// is gone. A publisher with no receiver to greet turns `greeting` off; with
// `evaluated_records` the demo generates evaluated alert records (the broker's bodies).
//
//   tallyglass::feed::FeedContent content{.demo = true, .rate = 5};
//   co_await tallyglass::feed::pace_messages(sink, content, /*seed=*/connection_number);
#pragma once

#include "tools/feed/message_sink.h"

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace tallyglass::feed {

// FeedContent is what each receiver is sent.
struct FeedContent {
  bool demo = false;
  std::shared_ptr<const std::vector<std::string>> replay;  // when not demo
  bool loop = false;
  double rate = 0;  // messages per second; 0: as fast as possible
  std::chrono::milliseconds ping_interval{30'000};  // 0: no pings
  bool greeting = true;            // send the "Status" connected message first
  bool evaluated_records = false;  // the demo generates evaluated alert records instead
  bool end_after_replay = false;   // return once a replay (not looped) has been sent whole
  // A live replay at `rate`: line i is due at live_start + i / rate, for every receiver alike,
  // and a receiver is sent the lines due from the moment it is greeted on (none of the earlier
  // ones), as a live server's clients are; a restarted feed given the same start goes on where
  // the stream stands.
  std::optional<std::chrono::system_clock::time_point> live_start;
};

// pace_messages sends `content` to `sink` until the receiver is gone. `seed` varies the demo
// messages from one receiver to the next.
boost::asio::awaitable<void> pace_messages(MessageSink& sink, FeedContent content,
                                           std::uint32_t seed);

// describe_content is how the feed names its content when it starts: "demo, 2 messages/s" or
// "replay of 120 messages, looped".
std::string describe_content(const FeedContent& content);

}  // namespace tallyglass::feed
