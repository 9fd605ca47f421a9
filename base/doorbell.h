// doorbell.h: Doorbell, a wake-up without data that any thread may ring and one coroutine
// waits on, and wait_for_ring, the one way to wait on it.
//
// A doorbell is an Asio concurrent_channel of capacity one that carries nothing: ringing a bell
// that is already rung changes nothing, so a waker never blocks and never piles rings up. What
// the wake-up is about is kept elsewhere (a flag or a queue under a lock); the waiter looks at
// that after every wake-up and waits again when there is nothing for it, so a spurious ring
// costs one look.
//
//   tallyglass::Doorbell bell(executor, 1);
//   bell.try_send(boost::system::error_code{});            // ring: from any thread
//   while (!state.ready()) {
//     const bool rang = co_await tallyglass::wait_for_ring(bell);
//     if (!rang) co_return;                                        // cancelled
//   }
// (The result is kept in a variable: g++ 12 made `if (!co_await ...) co_return;` inside such a
// loop an illegal instruction.)
//
// A wait may be cancelled (raced with `||`) at any point without losing a ring that matters:
// the state, not the ring, tells what happened. A waiter whose wait was cancelled returns
// rather than wait again: a coroutine that awaits anything once it is cancelled throws, and the
// losers of every race (the main loop races its waits on each turn) would each pay for an
// exception.
#pragma once

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace tallyglass {

using Doorbell = boost::asio::experimental::concurrent_channel<void(boost::system::error_code)>;

// wait_for_ring waits until the bell rings (true) or the wait is cancelled (false). After a cancelled wait
// the bell is reset: Boost 1.81 leaves a buffered channel whose waiting receive was cancelled
// unable to buffer (try_send then fails with nobody waiting), which would lose the next ring.
// The reset loses nothing: a bell with a waiting receive holds no ring.
inline boost::asio::awaitable<bool> wait_for_ring(Doorbell& bell) {
  auto [ec] = co_await bell.async_receive(boost::asio::as_tuple(boost::asio::use_awaitable));
  if (ec) bell.reset();
  co_return !ec;
}

}  // namespace tallyglass
