#include "tools/feed/pacing.h"

#include "tools/feed/demo_feed.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>

#include <algorithm>
#include <span>

namespace tallyglass::feed {
namespace {

namespace asio = boost::asio;
using namespace asio::experimental::awaitable_operators;
using Clock = std::chrono::steady_clock;

// Lines of a replay sent per write when the replay runs as fast as possible: enough to make
// the cost per line small, few enough that pings and a leaving receiver are noticed promptly.
constexpr std::size_t kReplayBatch = 64;

}  // namespace

asio::awaitable<void> pace_messages(MessageSink& sink, FeedContent content, std::uint32_t seed) {
  auto executor = co_await asio::this_coro::executor;
  asio::steady_timer timer(executor);
  if (content.greeting && !co_await sink.send(status_message(true))) co_return;

  DemoFeed demo(seed);
  std::size_t next_line = 0;
  const bool pings = content.ping_interval.count() > 0;
  const auto step = content.rate > 0
                        ? std::chrono::duration_cast<Clock::duration>(
                              std::chrono::duration<double>(1.0 / content.rate))
                        : Clock::duration::zero();
  auto next_ping = Clock::now() + content.ping_interval;
  auto next_send = Clock::now();
  if (content.live_start && step > Clock::duration::zero() && content.replay &&
      !content.replay->empty()) {
    // The first line due at or after now, and when it is due on the steady clock (line 0 at
    // the start when the stream has not begun yet).
    const auto since = std::chrono::duration_cast<Clock::duration>(std::chrono::system_clock::now() -
                                                                   *content.live_start);
    const std::size_t due =
        since > Clock::duration::zero()
            ? static_cast<std::size_t>((since + step - Clock::duration(1)) / step)
            : 0;
    const std::size_t size = content.replay->size();
    next_line = due < size ? due : (content.loop ? due % size : size);
    next_send += static_cast<Clock::rep>(due) * step - since;
  }

  auto has_more = [&] {
    if (content.demo) return true;
    if (next_line < content.replay->size()) return true;
    if (content.loop && !content.replay->empty()) {
      next_line = 0;
      return true;
    }
    return false;
  };

  while (sink.is_open()) {
    bool more = has_more();
    if (!more && content.end_after_replay) co_return;
    auto now = Clock::now();
    if (pings && now >= next_ping) {
      if (!co_await sink.send(ping_message())) co_return;
      next_ping += content.ping_interval;
      if (next_ping < now) next_ping = now + content.ping_interval;
      continue;
    }
    if (more && step == Clock::duration::zero() && !content.demo) {
      // Replay as fast as possible: whole runs of lines at once.
      const auto& lines = *content.replay;
      std::size_t count = std::min(kReplayBatch, lines.size() - next_line);
      if (!co_await sink.send_all(std::span(lines).subspan(next_line, count))) co_return;
      next_line += count;
      continue;
    }
    if (more && now >= next_send) {
      std::string_view message =
          content.demo ? std::string_view() : std::string_view((*content.replay)[next_line]);
      std::string generated;
      if (content.demo) {
        generated = content.evaluated_records ? demo.next_evaluated(std::chrono::system_clock::now())
                                              : demo.next();
        message = generated;
      } else {
        ++next_line;
      }
      if (!co_await sink.send(message)) co_return;
      if (step != Clock::duration::zero()) {
        next_send += step;
        if (next_send < now - std::chrono::seconds(1)) next_send = now;  // do not burst after a stall
      }
      continue;
    }
    // Nothing due: sleep until the next send or ping, or until the receiver leaves.
    auto wake = Clock::time_point::max();
    if (more) wake = next_send;
    if (pings) wake = std::min(wake, next_ping);
    timer.expires_at(wake);
    co_await (timer.async_wait(asio::as_tuple(asio::use_awaitable)) || sink.wait_closed());
  }
}

std::string describe_content(const FeedContent& content) {
  if (content.demo) return fmt::format("demo, {} messages/s", content.rate);
  return fmt::format("replay of {} messages{}", content.replay ? content.replay->size() : 0,
                     content.loop ? ", looped" : "");
}

}  // namespace tallyglass::feed
