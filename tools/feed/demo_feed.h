// demo_feed.h: DemoFeed, a generator of plausible alert-server messages for trying tallyglass
// without the trading system: display rows of all seven alert kinds on a fixed list of symbols,
// tiers A, B and C, prices, volumes, floats and countries, some rows with breaking news, and
// now and then a news context. Each message is one ServerMessage JSON text.
//
//   tallyglass::feed::DemoFeed demo(/*seed=*/42);
//   std::string message = demo.next();   // {"type":"Alert","data":{...}} or a NewsContext
//
// It also builds the fixed messages every feed sends: `status_message(true)` and
// `ping_message()`. `alert_message(row_fields, padding)` is used by the benchmarks to build
// rows of a chosen size.
#pragma once

#include <chrono>
#include <cstdint>
#include <random>
#include <string>

namespace tallyglass::feed {

class DemoFeed {
 public:
  explicit DemoFeed(std::uint32_t seed = 1);

  // next returns the next message: about one in six is a news context.
  std::string next();
  // next_alert returns an "Alert" message; `now` is its time stamp.
  std::string next_alert(std::chrono::system_clock::time_point now);
  // next_evaluated returns an evaluated alert record (the broker's message body, not a server
  // message); the kinds and tiers come in turn, with details, company and news filled in.
  std::string next_evaluated(std::chrono::system_clock::time_point now);
  // next_news returns a "NewsContext" message for one of the symbols.
  std::string next_news(std::chrono::system_clock::time_point now);

 private:
  std::mt19937 random_;
  std::uint64_t sequence_ = 0;
};

// status_message is {"type":"Status","data":{"connected":...}}.
std::string status_message(bool connected);
// ping_message is {"type":"Ping"}.
std::string ping_message();
// padded_alert_message returns an "Alert" message of at least `size` bytes: a demo row whose
// "details" text is lengthened as needed.
std::string padded_alert_message(std::size_t size, std::uint32_t seed = 1);

}  // namespace tallyglass::feed
