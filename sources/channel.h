// channel.h: a bounded first-in first-out channel with one sending end and one receiving end,
// usable across the threads of a multi-threaded io_context.
//
// The capacity, in values, is what lets a slow receiver push back on the sender: a sender that
// finds the channel full waits (send_all_when_room) or keeps what did not fit (room,
// send_all) until the receiver has taken half of what is queued. Sending fails silently
// (returns false) once the receiving end is gone. When the sending end is dropped, the
// receiver first gets every value already queued, then the end of the stream (std::nullopt).
//
//   auto [sender, receiver] = tallyglass::make_channel<std::string>(io.get_executor(), 1024);
//   co_await sender.send_all_when_room(values);             // waits while the channel is full
//   sender.send("state");                                   // never waits (see send)
//   std::optional<std::string> v = co_await receiver.receive();   // nullopt at the end
//
// Racing a receive against other operations (for instance with `||`) must not lose a value:
// `receive()` takes the value inside the race and loses it when the other branch wins. For
// races use `wait()`, which completes when a value or the end is available but takes nothing,
// and then `try_receive()`:
//
//   co_await (receiver.wait() || timer.async_wait(use_awaitable));
//   while (auto v = receiver.try_receive()) { ... }          // drain what is there
//   if (receiver.at_end()) { ... }                           // sender gone, queue empty
//
// The sender's waits (wait_for_room, send_all_when_room) can be raced the same way: a value is
// taken out of the caller's vector only once it is queued.
//
// Asio's racing of operations (`||`, parallel groups) is only safe where the completions of the
// raced operations cannot run on two threads at once: on an io_context run by several threads,
// run the racing coroutine on a strand (co_spawn(boost::asio::make_strand(io), ...)).
//
// How it works: the queue is a std::deque under a mutex. Waking a waiting side goes through a
// "doorbell", an Asio concurrent_channel of capacity one that carries no data. The sender rings
// the receiver's bell when its push ends an empty queue (a full bell stays rung), and the
// receiver waits on it only after finding the queue empty, checking the queue again after every
// wake-up. The receiver rings the sender's bell when a take brings a full channel down to half
// its capacity while the sender waits, so a sender held up by a slow receiver is woken once per
// half a channel, not once per value. A bell wait is cancellable at any point without losing a
// value, since values never travel through a bell. (Asio's own concurrent_channel is not used
// for the values because closing it in Boost 1.81 discards what is still buffered, and a
// cancelled receive leaves it unable to buffer; see base/doorbell.h.)
#pragma once

#include "base/doorbell.h"

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <algorithm>
#include <cstddef>
#include <deque>
#include <iterator>
#include <limits>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

namespace tallyglass {

namespace detail {

template <class T>
struct ChannelState {
  ChannelState(const boost::asio::any_io_executor& executor, std::size_t capacity_values)
      : capacity(std::max<std::size_t>(capacity_values, 1)),
        low_water(capacity / 2),
        bell(executor, 1),
        room_bell(executor, 1) {}

  // has_room is true when a sender that waits for room may go on (under the mutex).
  bool has_room() const { return !receiver_alive || queue.size() <= low_water; }

  const std::size_t capacity;
  const std::size_t low_water;  // a waiting sender is woken when the queue is down to this
  std::mutex mutex;
  std::deque<T> queue;
  bool sender_alive = true;
  bool receiver_alive = true;
  bool sender_waiting = false;  // a sender waits for room: the receiver rings room_bell
  Doorbell bell;                // wakes the receiver
  Doorbell room_bell;           // wakes a sender waiting for room
};

}  // namespace detail

// ChannelSender is the sending end; move-only. Dropping it ends the stream for the receiver.
template <class T>
class ChannelSender {
 public:
  ChannelSender() = default;
  explicit ChannelSender(std::shared_ptr<detail::ChannelState<T>> state) : state_(std::move(state)) {}
  ChannelSender(ChannelSender&& other) noexcept : state_(std::move(other.state_)) {}
  ChannelSender& operator=(ChannelSender&& other) noexcept {
    if (this != &other) {
      close();
      state_ = std::move(other.state_);
    }
    return *this;
  }
  ChannelSender(const ChannelSender&) = delete;
  ChannelSender& operator=(const ChannelSender&) = delete;
  ~ChannelSender() { close(); }

  // send queues the value without waiting, even beyond the capacity: it is meant for the few
  // values a sender must not hold back (a connection's state changes), not for a stream of
  // them. Returns false, dropping the value, when the receiving end is gone (or this sender was
  // moved from or closed).
  bool send(T value) const {
    return push([&](std::deque<T>& queue) { queue.push_back(std::move(value)); });
  }

  // send_all queues the values in order without waiting, even beyond the capacity, as many
  // sends would, but wakes the receiver at most once; `values` is left empty. Returns false,
  // dropping the values, when the receiving end is gone. For what is left over when a sender
  // ends; a stream of values goes through send_all_when_room.
  bool send_all(std::vector<T>& values) const {
    if (values.empty()) return !is_closed();
    bool sent = push([&](std::deque<T>& queue) {
      for (T& value : values) queue.push_back(std::move(value));
    });
    values.clear();
    return sent;
  }

  // room is how many values can be queued now without going over the capacity; the largest
  // size_t when the receiving end is gone (whatever is sent is dropped at once).
  std::size_t room() const {
    if (!state_) return std::numeric_limits<std::size_t>::max();
    std::lock_guard lock(state_->mutex);
    if (!state_->receiver_alive) return std::numeric_limits<std::size_t>::max();
    return state_->queue.size() >= state_->capacity ? 0 : state_->capacity - state_->queue.size();
  }

  // wait_for_room completes when the receiver has taken the channel down to half its capacity,
  // or is gone. Takes nothing: it may be raced and cancelled at any point.
  boost::asio::awaitable<void> wait_for_room() const {
    if (!state_) co_return;
    for (;;) {
      {
        std::lock_guard lock(state_->mutex);
        if (state_->has_room()) {
          state_->sender_waiting = false;
          co_return;
        }
        state_->sender_waiting = true;
      }
      co_await wait_for_ring(state_->room_bell);
    }
  }

  // send_all_when_room queues the values in order, as many as fit at a time, and waits for
  // room while the channel is full; `values` is left empty. Returns false, dropping what is
  // left, when the receiving end is gone. Cancelled while waiting, it leaves in `values` only
  // what was not queued.
  boost::asio::awaitable<bool> send_all_when_room(std::vector<T>& values) const {
    for (;;) {
      const std::size_t free = room();
      if (free >= values.size()) co_return send_all(values);
      if (free > 0) {
        std::vector<T> fitting(std::make_move_iterator(values.begin()),
                               std::make_move_iterator(values.begin() + static_cast<std::ptrdiff_t>(free)));
        values.erase(values.begin(), values.begin() + static_cast<std::ptrdiff_t>(free));
        if (!send_all(fitting)) {
          values.clear();
          co_return false;
        }
      }
      co_await wait_for_room();
    }
  }

  // is_closed is true when the receiving end is gone.
  bool is_closed() const {
    if (!state_) return true;
    std::lock_guard lock(state_->mutex);
    return !state_->receiver_alive;
  }

  // close drops this sending end now, as the destructor does.
  void close() {
    if (!state_) return;
    {
      std::lock_guard lock(state_->mutex);
      state_->sender_alive = false;
    }
    state_->bell.try_send(boost::system::error_code{});
    state_.reset();
  }

 private:
  // push runs `add` on the queue under the lock unless the receiver is gone. Only a push that
  // ends an empty queue rings: the receiver waits only after finding the queue empty, so it is
  // woken once per empty spell, not once per value.
  template <class Add>
  bool push(Add&& add) const {
    if (!state_) return false;
    bool was_empty = false;
    {
      std::lock_guard lock(state_->mutex);
      if (!state_->receiver_alive) return false;
      was_empty = state_->queue.empty();
      add(state_->queue);
    }
    if (was_empty) state_->bell.try_send(boost::system::error_code{});
    return true;
  }

  std::shared_ptr<detail::ChannelState<T>> state_;
};

// ChannelReceiver is the receiving end; move-only, used by one task at a time.
template <class T>
class ChannelReceiver {
 public:
  ChannelReceiver() = default;
  explicit ChannelReceiver(std::shared_ptr<detail::ChannelState<T>> state) : state_(std::move(state)) {}
  ChannelReceiver(ChannelReceiver&& other) noexcept : state_(std::move(other.state_)) {}
  ChannelReceiver& operator=(ChannelReceiver&& other) noexcept {
    if (this != &other) {
      close();
      state_ = std::move(other.state_);
    }
    return *this;
  }
  ChannelReceiver(const ChannelReceiver&) = delete;
  ChannelReceiver& operator=(const ChannelReceiver&) = delete;
  ~ChannelReceiver() { close(); }

  // try_receive takes the oldest queued value, or returns nullopt when none is queued.
  std::optional<T> try_receive() {
    if (!state_) return std::nullopt;
    bool wake_sender = false;
    std::optional<T> value;
    {
      std::lock_guard lock(state_->mutex);
      if (state_->queue.empty()) return std::nullopt;
      value.emplace(std::move(state_->queue.front()));
      state_->queue.pop_front();
      if (state_->sender_waiting && state_->queue.size() <= state_->low_water) {
        state_->sender_waiting = false;
        wake_sender = true;
      }
    }
    if (wake_sender) state_->room_bell.try_send(boost::system::error_code{});
    return value;
  }

  // at_end is true when the sending end is gone and every queued value has been taken.
  bool at_end() const {
    if (!state_) return true;
    std::lock_guard lock(state_->mutex);
    return !state_->sender_alive && state_->queue.empty();
  }

  // queued is how many values wait to be taken.
  std::size_t queued() const {
    if (!state_) return 0;
    std::lock_guard lock(state_->mutex);
    return state_->queue.size();
  }

  // ready is true when try_receive would return a value or the stream has ended.
  bool ready() const {
    if (!state_) return true;
    std::lock_guard lock(state_->mutex);
    return !state_->sender_alive || !state_->queue.empty();
  }

  // wait completes when a value is queued or the stream has ended (or the wait is cancelled);
  // it takes nothing, so it can be cancelled (raced) at any point without losing a value.
  boost::asio::awaitable<void> wait() {
    while (!ready()) {
      // A rung bell is consumed here; a spurious wake-up only loops once more. A cancelled
      // wait (the loser of a race) returns at once, without the cost of throwing.
      const bool rang = co_await wait_for_ring(state_->bell);
      if (!rang) co_return;
    }
  }

  // receive waits for and takes the next value; nullopt is the end of the stream. Do not race
  // it against other operations (see the banner); use wait() and try_receive() there.
  boost::asio::awaitable<std::optional<T>> receive() {
    for (;;) {
      if (auto value = try_receive()) co_return value;
      if (at_end()) co_return std::nullopt;
      co_await wait_for_ring(state_->bell);
    }
  }

  // close drops this receiving end now: later sends fail, queued values are discarded and a
  // sender waiting for room goes on.
  void close() {
    if (!state_) return;
    std::deque<T> discarded;
    {
      std::lock_guard lock(state_->mutex);
      state_->receiver_alive = false;
      discarded.swap(state_->queue);
    }
    state_->room_bell.try_send(boost::system::error_code{});
    state_.reset();
  }

 private:
  std::shared_ptr<detail::ChannelState<T>> state_;
};

// make_channel creates a channel that holds `capacity` values (at least one); the executor
// serves the channel's internal wake-ups.
template <class T>
std::pair<ChannelSender<T>, ChannelReceiver<T>> make_channel(
    const boost::asio::any_io_executor& executor, std::size_t capacity) {
  auto state = std::make_shared<detail::ChannelState<T>>(executor, capacity);
  return {ChannelSender<T>(state), ChannelReceiver<T>(state)};
}

}  // namespace tallyglass
