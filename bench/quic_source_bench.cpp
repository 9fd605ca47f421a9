// Rows per second from a feed through the QUIC source into the event channel, on loopback, to
// compare with BM_WebSocketSourceRows in the same run. Each iteration is one connection (Retry,
// handshake, authentication) that takes kRowsPerConnection rows of about 1 KB, each on its own
// stream, sent as fast as the feed can; the main loop's side takes every event. The argument is
// the number of threads running the io_context. The counter cpu_us_per_row is the process's CPU
// per row over every iteration (bench/process_cpu.h), set-up and close included; first_row_ms is
// the mean time from the start of a connection to its first row.
//
// The feed: with TALLYGLASS_BENCH_QUIC_URL set (scripts/bench does so, with the SSL_CERT_FILE the
// feed printed), the tallyglass-feed process that URL names, replaying at least
// kRowsPerConnection rows per connection. Without it, the feed's QUIC server runs in this process
// on a thread of its own with a throw-away certificate authority.
#include "bench/process_cpu.h"
#include "sources/alert_source.h"
#include "sources/event_stream.h"
#include "sources/quic_consumer.h"
#include "tools/feed/certificate_authority.h"
#include "tools/feed/demo_feed.h"
#include "tools/feed/quic_server.h"

#include <benchmark/benchmark.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>
#include <fmt/format.h>
#include <spdlog/spdlog.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <thread>
#include <vector>

namespace tallyglass {
namespace {

namespace asio = boost::asio;

constexpr int kQuicRowsPerConnection = 20000;
constexpr std::size_t kQuicRowSize = 1024;

class QuicReplayServer {
 public:
  QuicReplayServer()
      : authority_(feed::CertificateAuthority::create("tallyglass bench CA")),
        message_(feed::padded_alert_message(kQuicRowSize)),
        work_(io_.get_executor()),
        server_(io_.get_executor(), {.tls = authority_.issue({"127.0.0.1"}, {})},
                [this](feed::QuicSession& s) { return replay(s); }) {
    ca_path_ = fmt::format("/tmp/tallyglass-bench-ca-{}.pem", ::getpid());
    std::ofstream(ca_path_) << authority_.certificate_pem();
    ::setenv("SSL_CERT_FILE", ca_path_.c_str(), 1);
    if (auto error = server_.start()) throw std::runtime_error(*error);
    thread_ = std::thread([this] { io_.run(); });
  }
  ~QuicReplayServer() {
    server_.stop();
    work_.reset();
    io_.stop();
    thread_.join();
    std::remove(ca_path_.c_str());
  }
  std::string url() const { return fmt::format("quic://127.0.0.1:{}", server_.port()); }

 private:
  asio::awaitable<void> replay(feed::QuicSession& session) {
    if (!co_await session.read_line()) co_return;
    co_await session.send_control("{\"status\":\"ok\"}\n");
    for (int i = 0; i < kQuicRowsPerConnection; ++i) {
      if (!co_await session.send_message(message_)) co_return;
    }
    co_await session.wait_closed();
  }

  feed::CertificateAuthority authority_;
  std::string message_;
  std::string ca_path_;
  asio::io_context io_;
  std::optional<asio::executor_work_guard<asio::io_context::executor_type>> work_;
  feed::QuicFeedServer server_;
  std::thread thread_;
};

void BM_QuicSourceRows(benchmark::State& state) {
  auto previous = spdlog::default_logger();
  spdlog::set_default_logger(std::make_shared<spdlog::logger>("bench"));  // no sinks
  std::unique_ptr<QuicReplayServer> server;
  std::string url;
  if (const char* external = std::getenv("TALLYGLASS_BENCH_QUIC_URL"); external && *external) {
    url = external;
    state.SetLabel("tallyglass-feed process");
  } else {
    server = std::make_unique<QuicReplayServer>();
    url = server->url();
    state.SetLabel("in-process feed");
  }
  asio::io_context pool;
  auto work = asio::make_work_guard(pool);
  std::vector<std::thread> threads;
  for (std::int64_t i = 0; i < state.range(0); ++i) threads.emplace_back([&pool] { pool.run(); });
  std::int64_t rows = 0;
  double first_row_seconds = 0;
  const double cpu_before = process_cpu_seconds();
  for (auto _ : state) {
    const auto start = std::chrono::steady_clock::now();
    std::chrono::steady_clock::time_point first_row;
    std::chrono::steady_clock::time_point last_row;
    auto [sender, receiver] = make_event_channel(pool.get_executor());
    auto [writer, reader] = make_shutdown_signal(pool.get_executor());
    // The source on a strand of its own and the receiving side on another, as the program
    // runs them.
    auto done = asio::co_spawn(
        asio::make_strand(pool), run_alert_source(std::make_unique<QuicConsumer>(url, "bench"), std::move(sender), reader),
        asio::use_future);
    auto received = asio::co_spawn(
        asio::make_strand(pool),
        [&receiver = receiver, &writer = writer, &first_row, &last_row]() -> asio::awaitable<std::int64_t> {
          std::int64_t n = 0;
          while (auto event = co_await receiver.receive()) {
            if (std::holds_alternative<AlertEvent::Row>(event->value)) {
              benchmark::DoNotOptimize(event->value);
              if (n == 0) first_row = std::chrono::steady_clock::now();
              if (++n == kQuicRowsPerConnection) {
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
    first_row_seconds += std::chrono::duration<double>(first_row - start).count();
  }
  work.reset();
  for (auto& thread : threads) thread.join();
  state.SetItemsProcessed(rows);
  report_cpu_per_row(state, process_cpu_seconds() - cpu_before, rows);
  state.counters["first_row_ms"] =
      benchmark::Counter(first_row_seconds * 1e3, benchmark::Counter::kAvgIterations);
  spdlog::set_default_logger(previous);
}
BENCHMARK(BM_QuicSourceRows)
    ->ArgName("threads")
    ->Arg(1)
    ->Arg(2)
    ->Unit(benchmark::kMillisecond)
    ->UseManualTime()
    ->MinTime(2.0);

}  // namespace
}  // namespace tallyglass
