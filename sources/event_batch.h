// event_batch.h: EventBatch, how every source hands its events to the main loop: the events of
// the messages taken since the source last waited go over together, so that the main loop is
// woken once per run of messages rather than once per message, and a full channel holds the
// source back.
//
//   tallyglass::EventBatch batch(sender);
//   for (;;) {
//     read_one_message(batch.events());                // appends its event, if any
//     if (batch.full() || nothing_more_buffered()) co_await batch.send(signal);
//   }
//   // whatever way the source leaves, the batch's destructor sends what is left
//
// A source that waits in `send` takes nothing more from its peer meanwhile, so a screen that
// falls behind pushes back on the peer (TCP or QUIC flow control) instead of filling memory.
// The broker source cannot wait on the thread that reads its deliveries; it hands over what
// fits with `send_fitting` and holds the rest unacknowledged.
#pragma once

#include "sources/event_stream.h"
#include "sources/shutdown_signal.h"

#include <boost/asio/awaitable.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>

#include <cstddef>
#include <vector>

namespace tallyglass {

// kEventBatch is the most events held back while a run of messages is read: a long run is
// handed over in parts, so the first rows of a burst are not held back until its end.
inline constexpr std::size_t kEventBatch = 32;

// send_fitting sends, without waiting, as many events from the front of `events` as the
// channel has room for, and removes them from `events`; gives how many it sent. All of them
// when the receiver is gone (they are dropped there).
inline std::size_t send_fitting(const EventSender& sender, std::vector<AlertEvent>& events) {
  const std::size_t room = sender.room();
  if (room >= events.size()) {
    const std::size_t sent = events.size();
    sender.send_all(events);
    return sent;
  }
  std::vector<AlertEvent> fitting;
  fitting.reserve(room);
  for (std::size_t i = 0; i < room; ++i) fitting.push_back(std::move(events[i]));
  events.erase(events.begin(), events.begin() + static_cast<std::ptrdiff_t>(room));
  sender.send_all(fitting);
  return room;
}

// EventBatch holds a source's events until it hands them over; see the banner.
class EventBatch {
 public:
  explicit EventBatch(const EventSender& sender) : sender_(sender) {}
  // What is left when the source leaves goes without waiting: one batch at most.
  ~EventBatch() { sender_.send_all(events_); }
  EventBatch(const EventBatch&) = delete;
  EventBatch& operator=(const EventBatch&) = delete;

  // events are the events not yet handed over; a source appends to them.
  std::vector<AlertEvent>& events() { return events_; }
  // full is true once the batch should be handed over before more is read.
  bool full() const { return events_.size() >= kEventBatch; }

  // send hands the events over. While the channel is full it waits for room; a raised signal
  // ends the wait, and what was not queued stays in the batch.
  boost::asio::awaitable<void> send(ShutdownReader& signal) {
    using namespace boost::asio::experimental::awaitable_operators;
    if (events_.empty()) co_return;
    if (sender_.room() >= events_.size()) {
      sender_.send_all(events_);
      co_return;
    }
    co_await (wait_until_raised(signal) || sender_.send_all_when_room(events_));
  }

 private:
  const EventSender& sender_;
  std::vector<AlertEvent> events_;
};

}  // namespace tallyglass
