// Rows per second from a feed through the WebSocket source into the event channel, on
// loopback. Each iteration is one connection that takes kRowsPerConnection rows of about 1 KB
// sent as fast as the feed can; the main loop's side takes every event from the channel. The
// second argument is the number of threads running the io_context (the program runs one per
// core). The counter cpu_us_per_row is the process's CPU per row over every iteration
// (bench/process_cpu.h), connecting and closing included.
//
// The feed: with TALLYGLASS_BENCH_FEED_URL set (scripts/bench does so), the tallyglass-feed
// process that URL names, replaying at least kRowsPerConnection rows per connection, so that
// the feed has a core of its own as it does for the Python client measured beside it. Without
// it, the feed's server runs in this process on a thread of its own.
//
// BM_WebSocketBareReaderRows reads the same stream with a plain Beast client that only counts
// the messages, one asynchronous read each: what the source would cost without its read-ahead
// and without decoding anything.
#include "app/journal.h"
#include "bench/process_cpu.h"
#include "sources/alert_source.h"
#include "sources/event_stream.h"
#include "sources/websocket_consumer.h"
#include "sources/websocket_url.h"
#include "tools/feed/demo_feed.h"
#include "tools/feed/feed_server.h"

#include <benchmark/benchmark.h>
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/websocket.hpp>
#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <thread>
#include <vector>

namespace tallyglass {
namespace {

namespace asio = boost::asio;
namespace websocket = boost::beast::websocket;

constexpr int kRowsPerConnection = 20000;
constexpr std::size_t kRowSize = 1024;

// The in-process feed: its own io_context and thread, the same rows on every connection.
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

 private:
  asio::awaitable<void> replay(feed::FeedSession& session) {
    for (int i = 0; i < kRowsPerConnection; ++i) {
      if (!co_await session.send_text(message_)) co_return;
    }
    co_await session.wait_closed();
  }

  std::string message_;
  asio::io_context io_;
  std::optional<asio::executor_work_guard<asio::io_context::executor_type>> work_;
  feed::FeedServer server_;
  std::thread thread_;
};

// Feed is the URL to read from: the external feed's, or an in-process server's.
class Feed {
 public:
  Feed() {
    if (const char* url = std::getenv("TALLYGLASS_BENCH_FEED_URL"); url && *url) {
      url_ = url;
      label_ = "tallyglass-feed process";
    } else {
      server_ = std::make_unique<ReplayServer>(kRowSize);
      url_ = server_->url();
      label_ = "in-process feed";
    }
  }
  const std::string& url() const { return url_; }
  const std::string& label() const { return label_; }

 private:
  std::unique_ptr<ReplayServer> server_;
  std::string url_;
  std::string label_;
};

// source_rows runs the source against the feed on state.range(0) threads, handing its messages
// to the journal when there is one.
void source_rows(benchmark::State& state, const std::shared_ptr<MessageJournal>& journal) {
  auto previous = spdlog::default_logger();
  spdlog::set_default_logger(std::make_shared<spdlog::logger>("bench"));  // no sinks
  Feed feed;
  // The io_context and its threads, as the program runs them.
  asio::io_context pool;
  auto work = asio::make_work_guard(pool);
  std::vector<std::thread> threads;
  for (std::int64_t i = 0; i < state.range(0); ++i) threads.emplace_back([&pool] { pool.run(); });
  std::int64_t rows = 0;
  const double cpu_before = process_cpu_seconds();
  for (auto _ : state) {
    // Timed from connecting to the last row's arrival; the close that follows is not timed.
    const auto start = std::chrono::steady_clock::now();
    std::chrono::steady_clock::time_point last_row;
    auto [sender, receiver] = make_event_channel(pool.get_executor());
    auto [writer, reader] = make_shutdown_signal(pool.get_executor());
    // The source on a strand of its own and the receiving side on another, as the program
    // runs them.
    auto done = asio::co_spawn(
        asio::make_strand(pool),
        run_alert_source(std::make_unique<WebSocketConsumer>(feed.url(), journal), std::move(sender), reader),
        asio::use_future);
    // The main loop's side: take every event; stop the source after the last row.
    auto received = asio::co_spawn(
        asio::make_strand(pool),
        [&receiver = receiver, &writer = writer, &last_row]() -> asio::awaitable<std::int64_t> {
          std::int64_t n = 0;
          while (auto event = co_await receiver.receive()) {
            if (std::holds_alternative<AlertEvent::Row>(event->value)) {
              benchmark::DoNotOptimize(event->value);
              if (++n == kRowsPerConnection) {
                last_row = std::chrono::steady_clock::now();
                writer.raise();
              }
            }
          }
          co_return n;
        },
        asio::use_future);
    rows += received.get();
    done.get();
    state.SetIterationTime(std::chrono::duration<double>(last_row - start).count());
  }
  work.reset();
  for (auto& thread : threads) thread.join();
  state.SetItemsProcessed(rows);
  report_cpu_per_row(state, process_cpu_seconds() - cpu_before, rows);
  state.SetLabel(feed.label());
  spdlog::set_default_logger(previous);
}
void BM_WebSocketSourceRows(benchmark::State& state) { source_rows(state, nullptr); }

BENCHMARK(BM_WebSocketSourceRows)
    ->ArgName("threads")
    ->Arg(1)
    ->Arg(2)
    ->Unit(benchmark::kMillisecond)
    ->UseManualTime()
    ->MinTime(2.0);

// BM_WebSocketSourceRowsJournal: the same intake with the session journal off (0) and on (1),
// side by side in one run; with the journal on, every message is also appended to a file in
// the test's temporary directory by the journal's writer thread.
void BM_WebSocketSourceRowsJournal(benchmark::State& state) {
  if (state.range(1) == 0) {
    source_rows(state, nullptr);
    return;
  }
  const auto path = std::filesystem::temp_directory_path() / fmt::format("tallyglass_bench_journal_{}", ::getpid());
  std::filesystem::remove(path);
  auto opened = JournalFile::open(path.string());
  if (!opened) {
    state.SkipWithError("cannot open the journal file");
    return;
  }
  std::shared_ptr<JournalFile> journal = *opened;
  source_rows(state, journal);
  journal->close();
  state.counters["journal_MB"] = static_cast<double>(std::filesystem::file_size(path)) / 1e6;
  std::filesystem::remove(path);
}
BENCHMARK(BM_WebSocketSourceRowsJournal)
    ->ArgNames({"threads", "journal"})
    ->Args({2, 0})
    ->Args({2, 1})
    ->Args({1, 0})
    ->Args({1, 1})
    ->Unit(benchmark::kMillisecond)
    ->UseManualTime()
    ->MinTime(2.0);

// One connection read by a bare Beast client: counts kRowsPerConnection messages and leaves.
asio::awaitable<void> count_messages(std::string url_text) {
  auto parsed = parse_websocket_url(url_text);
  const WebSocketUrl& url = parsed.value();
  auto executor = co_await asio::this_coro::executor;
  asio::ip::tcp::resolver resolver(executor);
  websocket::stream<asio::ip::tcp::socket> ws(executor);
  co_await asio::async_connect(ws.next_layer(),
                               co_await resolver.async_resolve(url.host, url.port, asio::use_awaitable),
                               asio::use_awaitable);
  co_await ws.async_handshake(url.host_header, url.target, asio::use_awaitable);
  boost::beast::flat_buffer buffer;
  int rows = 0;
  while (rows < kRowsPerConnection) {
    co_await ws.async_read(buffer, asio::use_awaitable);
    // Alert messages are the large ones; the status report and pings are a few bytes.
    if (buffer.size() >= kRowSize) ++rows;
    buffer.consume(buffer.size());
  }
  ws.next_layer().close();
}

void BM_WebSocketBareReaderRows(benchmark::State& state) {
  Feed feed;
  std::int64_t rows = 0;
  for (auto _ : state) {
    asio::io_context io(1);
    auto done = asio::co_spawn(io, count_messages(feed.url()), asio::use_future);
    io.run();
    done.get();
    rows += kRowsPerConnection;
  }
  state.SetItemsProcessed(rows);
  state.SetLabel(feed.label());
}
BENCHMARK(BM_WebSocketBareReaderRows)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(2.0);

}  // namespace
}  // namespace tallyglass
