// event_stream.h: what a source and the main loop share: the event channel of AlertEvent
// values (unbounded, first in first out; see channel.h) and the shutdown signal (see
// shutdown_signal.h). Both work across the threads of the one io_context.
//
//   auto [sender, receiver] = tallyglass::make_event_channel(io.get_executor());
//   auto [writer, reader] = tallyglass::make_shutdown_signal(io.get_executor());
//   // source task:  sender.send(AlertEvent{AlertEvent::Connected{}});   never waits
//   // main loop:    co_await receiver.wait();  while (auto e = receiver.try_receive()) ...
//   //               receiver.at_end()  once the source task has ended and all is taken
//   //               writer.raise();    on a quit key
#pragma once

#include "sources/alert_event.h"
#include "sources/channel.h"
#include "sources/shutdown_signal.h"

#include <boost/asio/any_io_executor.hpp>

#include <utility>

namespace tallyglass {

// EventSender is the sending end, owned by the running source's task; dropping it ends the
// stream once the receiver has taken what is queued.
using EventSender = ChannelSender<AlertEvent>;
// EventReceiver is the receiving end, owned by the main loop.
using EventReceiver = ChannelReceiver<AlertEvent>;

// make_event_channel creates the event channel.
inline std::pair<EventSender, EventReceiver> make_event_channel(
    const boost::asio::any_io_executor& executor) {
  return make_channel<AlertEvent>(executor);
}

}  // namespace tallyglass
