/*
 * Writers and readers share one mutex-guarded state through shared pointers, and the state points
 * back at each reader's bell only weakly. A raise, or the release of the last writer, collects the
 * live bells under the mutex and rings them after unlocking. A ring carries no news of its own:
 * the woken reader takes the mutex again and compares the store counter with the count it last
 * saw. A handle whose state is null belongs to no signal and reads false.
 */
#include "sources/shutdown_signal.h"

#include "base/doorbell.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <algorithm>
#include <mutex>
#include <vector>

namespace tallyglass {

namespace detail {

struct ShutdownState {
  explicit ShutdownState(boost::asio::any_io_executor ex) : executor(std::move(ex)) {}

  const boost::asio::any_io_executor executor;
  mutable std::mutex mutex;
  bool value = false;
  std::uint64_t version = 0;  // counts stores
  // Copying a writer adds one, release takes one off, and a move leaves the count alone. At zero
  // no further store can come, so changed() stops waiting.
  int writers = 0;
  std::vector<std::weak_ptr<Doorbell>> bells;  // one per live reader

  // Rings every reader's bell. Called without the mutex held: a ring may resume a waiting
  // coroutine inline, which then takes the mutex itself.
  static void ring(const std::vector<std::shared_ptr<Doorbell>>& bells) {
    // A bell holds one ring, so a send to a bell already rung fails and loses nothing: the pending
    // ring makes its reader look at the state anyway.
    for (const auto& bell : bells) bell->try_send(boost::system::error_code{});
  }

  // The caller holds the mutex. The shared pointers returned keep each bell alive for the ring
  // that follows after unlocking, even if its reader goes away in between.
  std::vector<std::shared_ptr<Doorbell>> live_bells_locked() {
    std::vector<std::shared_ptr<Doorbell>> live;
    live.reserve(bells.size());
    for (const auto& weak : bells) {
      if (auto bell = weak.lock()) live.push_back(std::move(bell));
    }
    return live;
  }
};

}  // namespace detail

std::pair<ShutdownWriter, ShutdownReader> make_shutdown_signal(
    const boost::asio::any_io_executor& executor) {
  auto state = std::make_shared<detail::ShutdownState>(executor);
  // The private constructor does not count its writer, so the first one is counted here.
  state->writers = 1;
  ShutdownWriter writer(state);
  ShutdownReader reader(state, 0);
  return {std::move(writer), std::move(reader)};
}

// ShutdownWriter

ShutdownWriter::ShutdownWriter(std::shared_ptr<detail::ShutdownState> state)
    : state_(std::move(state)) {}

ShutdownWriter::ShutdownWriter(const ShutdownWriter& other) : state_(other.state_) {
  if (state_) {
    std::lock_guard lock(state_->mutex);
    ++state_->writers;
  }
}

ShutdownWriter& ShutdownWriter::operator=(const ShutdownWriter& other) {
  if (this != &other) {
    ShutdownWriter copy(other);
    *this = std::move(copy);
  }
  return *this;
}

ShutdownWriter::ShutdownWriter(ShutdownWriter&& other) noexcept : state_(std::move(other.state_)) {}

ShutdownWriter& ShutdownWriter::operator=(ShutdownWriter&& other) noexcept {
  if (this != &other) {
    // If this was the old signal's last writer, its waiting readers wake now and get false.
    release();
    state_ = std::move(other.state_);
  }
  return *this;
}

ShutdownWriter::~ShutdownWriter() { release(); }

void ShutdownWriter::release() {
  if (!state_) return;
  std::vector<std::shared_ptr<Doorbell>> bells;
  {
    std::lock_guard lock(state_->mutex);
    if (--state_->writers == 0) bells = state_->live_bells_locked();
  }
  detail::ShutdownState::ring(bells);
  state_.reset();
}

bool ShutdownWriter::raise() const {
  if (!state_) return false;
  std::vector<std::shared_ptr<Doorbell>> bells;
  {
    std::lock_guard lock(state_->mutex);
    state_->value = true;
    // A repeated raise counts too: a reader that has seen version 1 is told of version 2 although
    // the value stays true.
    ++state_->version;
    bells = state_->live_bells_locked();
  }
  detail::ShutdownState::ring(bells);
  return !bells.empty();
}

bool ShutdownWriter::is_raised() const {
  if (!state_) return false;
  std::lock_guard lock(state_->mutex);
  return state_->value;
}

ShutdownReader ShutdownWriter::subscribe() const {
  // A moved-from writer belongs to no signal: its reader reads false and finds every writer gone.
  if (!state_) return ShutdownReader(nullptr, 0);
  // The new reader treats earlier stores as seen: after one raise it starts at 1, so is_raised()
  // is true but has_changed() is false. A store that slips in before its bell is attached is still
  // caught, since changed() compares versions before it waits.
  std::uint64_t version = 0;
  {
    std::lock_guard lock(state_->mutex);
    version = state_->version;
  }
  return ShutdownReader(state_, version);
}

// ShutdownReader

ShutdownReader::ShutdownReader(std::shared_ptr<detail::ShutdownState> state, std::uint64_t seen)
    : state_(std::move(state)), seen_(seen) {
  attach();
}

ShutdownReader::ShutdownReader(const ShutdownReader& other)
    : state_(other.state_), seen_(other.seen_) {
  // A copy needs its own bell: with a shared one, a single ring would wake only one of two waiting
  // readers.
  attach();
}

ShutdownReader& ShutdownReader::operator=(const ShutdownReader& other) {
  if (this != &other) {
    ShutdownReader copy(other);
    *this = std::move(copy);
  }
  return *this;
}

// The bell stays the same object, so its entry in the state's list remains valid and no lock is
// needed.
ShutdownReader::ShutdownReader(ShutdownReader&& other) noexcept
    : state_(std::move(other.state_)), bell_(std::move(other.bell_)), seen_(other.seen_) {}

ShutdownReader& ShutdownReader::operator=(ShutdownReader&& other) noexcept {
  if (this != &other) {
    detach();
    state_ = std::move(other.state_);
    bell_ = std::move(other.bell_);
    seen_ = other.seen_;
  }
  return *this;
}

ShutdownReader::~ShutdownReader() { detach(); }

void ShutdownReader::attach() {
  if (!state_) return;
  bell_ = std::make_shared<Doorbell>(state_->executor, 1);
  std::lock_guard lock(state_->mutex);
  state_->bells.push_back(bell_);
}

void ShutdownReader::detach() {
  if (!state_) return;
  {
    std::lock_guard lock(state_->mutex);
    auto& bells = state_->bells;
    // Entries whose bell has already gone are swept out along with this reader's own.
    bells.erase(std::remove_if(bells.begin(), bells.end(),
                               [&](const std::weak_ptr<Doorbell>& weak) {
                                 auto bell = weak.lock();
                                 return !bell || bell == bell_;
                               }),
                bells.end());
  }
  bell_.reset();
  state_.reset();
}

bool ShutdownReader::is_raised() const {
  if (!state_) return false;
  std::lock_guard lock(state_->mutex);
  return state_->value;
}

bool ShutdownReader::has_changed() const {
  if (!state_) return false;
  std::lock_guard lock(state_->mutex);
  return state_->version != seen_;
}

boost::asio::awaitable<bool> ShutdownReader::changed() {
  if (!state_) co_return false;
  for (;;) {
    {
      std::lock_guard lock(state_->mutex);
      // Checked before the writer count, so a raise followed at once by the last writer's release
      // still gives true. Several stores give one true: with seen_ at 0 and version at 2, seen_
      // jumps to 2. A ring left over in the bell only costs a later call one more turn of the
      // loop.
      if (state_->version != seen_) {
        seen_ = state_->version;
        co_return true;
      }
      if (state_->writers == 0) co_return false;
    }
    // Keep the bell alive across the wait even if this reader is reassigned meanwhile.
    std::shared_ptr<Doorbell> bell = bell_;
    // A cancelled wait (the loser of a race) returns at once, without the cost of throwing.
    const bool rang = co_await wait_for_ring(*bell);
    // seen_ is untouched, so a store that arrived during the cancelled wait is reported by the
    // next call.
    if (!rang) co_return false;
  }
}

boost::asio::awaitable<void> wait_until_raised(ShutdownReader& signal) {
  while (!signal.is_raised()) {
    if (!co_await signal.changed() && !signal.is_raised()) {
      boost::asio::steady_timer forever(co_await boost::asio::this_coro::executor,
                                        boost::asio::steady_timer::time_point::max());
      // Returning with the signal down would look like a raise to a caller racing this. The expiry
      // is the largest time point, so in effect only cancellation ends the wait.
      co_await forever.async_wait(boost::asio::use_awaitable);
    }
  }
}

}  // namespace tallyglass
