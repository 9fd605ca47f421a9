// shutdown_signal.h: the shutdown signal, one shared boolean that starts false and is only ever
// raised, with change notification across the threads of a multi-threaded io_context.
//
// Writers (the main loop, the Ctrl+C watcher) raise it; readers (the running source) read its
// value at any time and can wait until a writer next stores a value. That wait also ends, with
// `false`, once every writer is gone. Sources treat both endings alike: they read the value
// afterwards and act on it.
//
//   auto [writer, reader] = tallyglass::make_shutdown_signal(io.get_executor());
//   // in the source task:
//   while (!reader.is_raised()) {
//     co_await (reader.changed() || other_work());    // safe to race (on a strand, see channel.h)
//   }
//   // in the main loop, on a quit key:
//   writer.raise();
//
// Each reader remembers the last change it has seen, so a raise that happens between reading
// the value and starting the wait is never missed. Every reader has its own wake-up (an Asio
// concurrent_channel of capacity one without data); a wait can be cancelled at any point.
#pragma once

#include "base/doorbell.h"

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <memory>
#include <utility>

namespace tallyglass {

namespace detail {
struct ShutdownState;
}  // namespace detail

class ShutdownReader;

// ShutdownWriter raises the signal; copyable, every copy counts as a writer.
class ShutdownWriter {
 public:
  ShutdownWriter(const ShutdownWriter& other);
  ShutdownWriter& operator=(const ShutdownWriter& other);
  ShutdownWriter(ShutdownWriter&& other) noexcept;
  ShutdownWriter& operator=(ShutdownWriter&& other) noexcept;
  ~ShutdownWriter();

  // raise stores true and wakes every waiting reader. Returns false when no reader is left
  // (the value is stored all the same); callers may ignore the result.
  bool raise() const;

  // is_raised reads the current value.
  bool is_raised() const;

  // subscribe makes a new reader of this signal. On a moved-from (or released) writer it gives
  // a reader of no signal, which reads false and whose changed() ends at once with false.
  ShutdownReader subscribe() const;

  // release drops this writer now, as the destructor does.
  void release();

 private:
  friend std::pair<ShutdownWriter, ShutdownReader> make_shutdown_signal(
      const boost::asio::any_io_executor& executor);
  explicit ShutdownWriter(std::shared_ptr<detail::ShutdownState> state);
  std::shared_ptr<detail::ShutdownState> state_;
};

// ShutdownReader reads the signal and waits for changes; copyable (a copy starts from the
// same seen change). Used by one task at a time.
class ShutdownReader {
 public:
  ShutdownReader(const ShutdownReader& other);
  ShutdownReader& operator=(const ShutdownReader& other);
  ShutdownReader(ShutdownReader&& other) noexcept;
  ShutdownReader& operator=(ShutdownReader&& other) noexcept;
  ~ShutdownReader();

  // is_raised reads the current value.
  bool is_raised() const;

  // has_changed is true when a writer stored a value this reader has not yet seen.
  bool has_changed() const;

  // changed waits until a writer stores a value this reader has not yet seen and marks it
  // seen (true), or until every writer is gone or the wait is cancelled (false). Returns at
  // once when an unseen store is pending.
  boost::asio::awaitable<bool> changed();

 private:
  friend class ShutdownWriter;
  friend std::pair<ShutdownWriter, ShutdownReader> make_shutdown_signal(
      const boost::asio::any_io_executor& executor);
  ShutdownReader(std::shared_ptr<detail::ShutdownState> state, std::uint64_t seen);
  void attach();
  void detach();

  std::shared_ptr<detail::ShutdownState> state_;
  std::shared_ptr<Doorbell> bell_;
  std::uint64_t seen_ = 0;
};

// wait_until_raised completes once the signal reads raised. When every writer is gone and the
// signal is down it can never be raised: it then waits until cancelled. Safe to race.
boost::asio::awaitable<void> wait_until_raised(ShutdownReader& signal);

// make_shutdown_signal creates the signal with the value false, one writer and one reader.
std::pair<ShutdownWriter, ShutdownReader> make_shutdown_signal(
    const boost::asio::any_io_executor& executor);

}  // namespace tallyglass
