#include "sources/source_lifecycle.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <spdlog/spdlog.h>

namespace tallyglass {

using boost::asio::use_awaitable;
using namespace boost::asio::experimental::awaitable_operators;

namespace {

boost::asio::awaitable<void> lifecycle_on_strand(
    SourceLogLines lines, ShutdownReader& signal,
    const std::function<boost::asio::awaitable<ConnectionResult>()>& connect_once,
    const std::function<void()>& report_disconnected) {
  auto executor = co_await boost::asio::this_coro::executor;
  for (;;) {
    if (signal.is_raised()) {
      spdlog::info("{}", lines.stop);
      co_return;
    }
    ConnectionResult result = co_await connect_once();
    if (result.ok()) co_return;

    spdlog::error("{}{}", lines.error_prefix, result.error());
    report_disconnected();

    boost::asio::steady_timer pause(executor, kReconnectDelay);
    auto first = co_await (pause.async_wait(use_awaitable) || signal.changed());
    if (first.index() == 1) {
      if (signal.is_raised()) co_return;
      if (std::get<1>(first)) continue;  // a store of false: try again at once
      // Every writer is gone, so the signal can never be raised again. Keep the pause
      // rather than reconnecting in a tight loop.
      co_await pause.async_wait(use_awaitable);
    }
    spdlog::info("{}", lines.reconnect);
  }
}

}  // namespace

boost::asio::awaitable<void> run_source_lifecycle(
    SourceLogLines lines, ShutdownReader& signal,
    const std::function<boost::asio::awaitable<ConnectionResult>()>& connect_once,
    const std::function<void()>& report_disconnected) {
  // The pause races a timer against the signal; Asio's racing of operations (`||`) is only
  // safe where their completions cannot run on two threads at once, so it runs on a strand.
  auto strand = boost::asio::make_strand(co_await boost::asio::this_coro::executor);
  co_await boost::asio::co_spawn(
      strand, lifecycle_on_strand(lines, signal, connect_once, report_disconnected),
      boost::asio::use_awaitable);
}

}  // namespace tallyglass
