// Rows per second from the feed's server through the WebSocket source into the event channel,
// on loopback: each iteration is one connection that replays kRowsPerConnection rows of about
// 1 KB as fast as the server can write them; the main loop's side takes every event from the
// channel. The second argument is the number of threads running the io_context (the program
// runs one per core). scripts/bench runs this next to a minimal Python client on the feed.
#include "sources/event_stream.h"
#include "sources/websocket_consumer.h"
#include "tools/feed/demo_feed.h"
#include "tools/feed/feed_server.h"

#include <benchmark/benchmark.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_future.hpp>
#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include <memory>
#include <thread>

namespace tallyglass {
namespace {

constexpr int kRowsPerConnection = 20000;

// The server: its own io_context and thread, replaying the same rows on every connection.
class ReplayServer {
 public:
  explicit ReplayServer(std::size_t row_size)
      : message_(feed::padded_alert_message(row_size)),
        work_(io_.get_executor()),
        server_(io_.get_executor(), {}, [this](feed::FeedSession& s) { return replay(s); }) {
    if (auto error = server_.start()) throw std::runtime_error(*error);
    thread_ = std::thread([this] { io_.run(); });
  }
  ~ReplayServer() {
    server_.stop();
    work_.reset();
    io_.stop();
    thread_.join();
  }
  std::string url() const { return fmt::format("ws://127.0.0.1:{}/api/ws/alerts", server_.port()); }
  std::size_t message_size() const { return message_.size(); }

 private:
  boost::asio::awaitable<void> replay(feed::FeedSession& session) {
    for (int i = 0; i < kRowsPerConnection; ++i) {
      if (!co_await session.send_text(message_)) co_return;
    }
    co_await session.wait_closed();
  }

  std::string message_;
  boost::asio::io_context io_;
  std::optional<boost::asio::executor_work_guard<boost::asio::io_context::executor_type>> work_;
  feed::FeedServer server_;
  std::thread thread_;
};

void BM_WebSocketSourceRows(benchmark::State& state) {
  auto previous = spdlog::default_logger();
  spdlog::set_default_logger(std::make_shared<spdlog::logger>("bench"));  // no sinks
  ReplayServer server(static_cast<std::size_t>(state.range(0)));
  boost::asio::thread_pool pool(state.range(1));
  std::int64_t rows = 0;
  for (auto _ : state) {
    auto [sender, receiver] = make_event_channel(pool.get_executor());
    auto [writer, reader] = make_shutdown_signal(pool.get_executor());
    auto done = boost::asio::co_spawn(
        pool, WebSocketConsumer(server.url()).run(std::move(sender), reader),
        boost::asio::use_future);
    // The main loop's side: take every event; stop the source after the last row.
    auto received = boost::asio::co_spawn(
        pool,
        [&receiver = receiver, &writer = writer]() -> boost::asio::awaitable<std::int64_t> {
          std::int64_t n = 0;
          while (auto event = co_await receiver.receive()) {
            if (std::holds_alternative<AlertEvent::Row>(event->value)) {
              benchmark::DoNotOptimize(event->value);
              if (++n == kRowsPerConnection) writer.raise();
            }
          }
          co_return n;
        },
        boost::asio::use_future);
    rows += received.get();
    done.get();
  }
  state.SetItemsProcessed(rows);
  state.SetBytesProcessed(rows * static_cast<std::int64_t>(server.message_size()));
  state.counters["row_bytes"] = static_cast<double>(server.message_size());
  spdlog::set_default_logger(previous);
}
BENCHMARK(BM_WebSocketSourceRows)
    ->Args({1024, 1})
    ->Args({1024, 2})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->MinTime(2.0);

}  // namespace
}  // namespace tallyglass
