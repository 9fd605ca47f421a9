// event_stream.h: what a source and the main loop share: the event channel of AlertEvent
// values (bounded, first in first out; see channel.h) and the shutdown signal (see
// shutdown_signal.h). Both work across the threads of the one io_context.
//
//   auto [sender, receiver] = tallyglass::make_event_channel(io.get_executor());
//   auto [writer, reader] = tallyglass::make_shutdown_signal(io.get_executor());
//   // source task:  co_await sender.send_all_when_room(events);   waits while the channel is full
//   //               sender.send(AlertEvent{AlertEvent::Connected{}});   never waits
//   // main loop:    co_await receiver.wait();  while (auto e = receiver.try_receive()) ...
//   //               receiver.at_end()  once the source task has ended and all is taken
//   //               writer.raise();    on a quit key
#pragma once

#include "sources/alert_event.h"
#include "sources/channel.h"
#include "sources/shutdown_signal.h"

#include <boost/asio/any_io_executor.hpp>

#include <cstddef>
#include <utility>

namespace tallyglass {

// EventSender is the sending end, owned by the running source's task; dropping it ends the
// stream once the receiver has taken what is queued.
using EventSender = ChannelSender<AlertEvent>;
// EventReceiver is the receiving end, owned by the main loop.
using EventReceiver = ChannelReceiver<AlertEvent>;

// kEventChannelCapacity is how many events the channel holds. A source that finds it full
// waits, so a screen that falls behind pushes back on the peer (TCP or QUIC flow control, the
// broker's prefetch) instead of the program taking in a whole backlog. A terminal that keeps up
// takes every event within a few milliseconds of its arrival, so the channel then holds a few
// events at most; 1,024 is a second of alerts at a busy desk's rate and several times the
// largest run a source hands over at once. An event holds at most one trimmed row or news
// summary, or one alert record of at most kMaxMessageBytes.
inline constexpr std::size_t kEventChannelCapacity = 1024;

// make_event_channel creates the event channel.
inline std::pair<EventSender, EventReceiver> make_event_channel(
    const boost::asio::any_io_executor& executor, std::size_t capacity = kEventChannelCapacity) {
  return make_channel<AlertEvent>(executor, capacity);
}

}  // namespace tallyglass
