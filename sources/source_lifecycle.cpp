#include "sources/source_lifecycle.h"

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <spdlog/spdlog.h>

namespace tallyglass {

namespace asio = boost::asio;
using asio::use_awaitable;
using namespace asio::experimental::awaitable_operators;

namespace {

asio::awaitable<void> lifecycle_on_strand(LifecyclePolicy policy, ShutdownReader signal,
                                          ConnectOnce connect_once, OnFailure on_failure) {
  auto executor = co_await asio::this_coro::executor;
  for (;;) {
    if (signal.is_raised()) {
      spdlog::info("{}", policy.stop);
      co_return;
    }
    Result<void> result = co_await connect_once();
    if (result) co_return;

    if (policy.error_prefix) spdlog::error("{}{}", *policy.error_prefix, result.error().full_text());
    on_failure(result.error());

    asio::steady_timer pause(executor, policy.delay);
    auto first = co_await (pause.async_wait(use_awaitable) || signal.changed());
    if (first.index() == 1) {
      if (signal.is_raised()) co_return;
      if (std::get<1>(first)) continue;  // a store of false: try again at once
      // Every writer is gone, so the signal can never be raised again. Keep the pause
      // rather than reconnecting in a tight loop.
      co_await pause.async_wait(use_awaitable);
    }
    spdlog::info("{}", policy.reconnect);
  }
}

asio::awaitable<Result<void>> run_lifecycle(LifecyclePolicy policy, ShutdownReader signal,
                                            ConnectOnce connect_once, OnFailure on_failure,
                                            std::optional<ChildTask<void>> companion) {
  // The pause races a timer against the signal; Asio's racing of operations (`||`) is only
  // safe where their completions cannot run on two threads at once, so it runs on a strand.
  auto strand = asio::make_strand(co_await asio::this_coro::executor);
  auto task = ChildTask<void>::spawn(
      strand,
      lifecycle_on_strand(policy, std::move(signal), std::move(connect_once),
                          std::move(on_failure)));
  // The attempts borrow what the source lent to connect_once: the task is joined on every way
  // out, a cancellation of the life cycle included, and the companion after it.
  auto body = task.join();
  if (!companion) co_return co_await run_then_join(task, std::move(body));
  auto with_task = run_then_join(task, std::move(body));
  co_return co_await run_then_join(*companion, std::move(with_task));
}

}  // namespace

asio::awaitable<Result<void>> run_source_lifecycle(LifecyclePolicy policy, ShutdownReader signal,
                                                   ConnectOnce connect_once, OnFailure on_failure) {
  return run_lifecycle(policy, std::move(signal), std::move(connect_once), std::move(on_failure),
                       std::nullopt);
}

asio::awaitable<Result<void>> run_source_lifecycle(LifecyclePolicy policy, ShutdownReader signal,
                                                   ConnectOnce connect_once, OnFailure on_failure,
                                                   ChildTask<void> companion) {
  return run_lifecycle(policy, std::move(signal), std::move(connect_once), std::move(on_failure),
                       std::optional<ChildTask<void>>(std::move(companion)));
}

}  // namespace tallyglass
