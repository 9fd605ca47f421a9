#include "sources/source_lifecycle.h"

#include "sources/alert_event.h"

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

asio::awaitable<void> attempts(LifecyclePolicy policy, EventSender& sender, ShutdownReader& signal,
                               Attempt attempt) {
  auto executor = co_await asio::this_coro::executor;
  for (;;) {
    if (signal.is_raised()) {
      spdlog::info("{}", policy.stop);
      co_return;
    }
    Result<void> result = co_await attempt(sender, signal);
    if (result) co_return;

    std::string reason = result.error().full_text();
    if (policy.error_prefix) spdlog::error("{}{}", *policy.error_prefix, reason);
    sender.send(AlertEvent{AlertEvent::Disconnected{std::move(reason)}});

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

asio::awaitable<Result<void>> run_lifecycle(LifecyclePolicy policy, EventSender& sender,
                                            ShutdownReader& signal, Attempt attempt,
                                            std::optional<ChildTask<void>> companion) {
  // The pause races a timer against the signal; Asio's racing of operations (`||`) is only
  // safe where their completions cannot run on two threads at once, so the attempts run on a
  // strand of their own. They are joined on every way out, a cancellation of the life cycle
  // included, and the companion after them.
  auto body = attempts(policy, sender, signal, std::move(attempt));
  auto on_strand = run_on_own_strand(std::move(body));
  if (!companion) co_return co_await std::move(on_strand);
  co_return co_await run_then_join(*companion, std::move(on_strand));
}

}  // namespace

asio::awaitable<Result<void>> run_source_lifecycle(LifecyclePolicy policy, EventSender& sender,
                                                   ShutdownReader& signal, Attempt attempt) {
  return run_lifecycle(policy, sender, signal, std::move(attempt), std::nullopt);
}

asio::awaitable<Result<void>> run_source_lifecycle(LifecyclePolicy policy, EventSender& sender,
                                                   ShutdownReader& signal, Attempt attempt,
                                                   ChildTask<void> companion) {
  return run_lifecycle(policy, sender, signal, std::move(attempt),
                       std::optional<ChildTask<void>>(std::move(companion)));
}

}  // namespace tallyglass
