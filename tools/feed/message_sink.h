// message_sink.h: MessageSink, one receiver of a paced message stream, whatever carries it.
//
// The feed's pacing (pacing.h: the greeting, demo or replay content at a rate, looping,
// application pings) is written once against this interface; each transport supplies one sink
// per receiver: the WebSocket server one per accepted connection (a text message per
// message), a QUIC server one per connection (a unidirectional stream per message), a broker
// publisher one for its exchange.
//
//   class MySink : public tallyglass::feed::MessageSink {
//    public:
//     boost::asio::awaitable<bool> send(std::string_view message) override { ... }
//     boost::asio::awaitable<void> wait_closed() override { ... }
//     bool is_open() const override { return open_; }
//   };
//   co_await tallyglass::feed::pace_messages(sink, content, seed);   // returns when the sink closes
//
// The rules a sink keeps:
// - Every member is called from one coroutine at a time, on the executor the pacing runs on;
//   a sink that is also touched by other tasks (its reader, its connection) guards itself,
//   for instance with a strand.
// - `send` hands over one whole message (one JSON text, no line end) and completes once the
//   sink has taken it: written, or copied for a later write. It applies back-pressure by
//   completing late, never by dropping. It returns false when the receiver can no longer be
//   written to; the pacing then stops at once. It does not throw for a lost receiver.
// - `send_all` hands over several messages, in order; a sink that can write them more cheaply
//   together overrides it. The default sends them one by one.
// - `wait_closed` completes when the receiver is gone (closed by either side, or lost); the
//   pacing races it against its timers, so it must complete promptly and may be awaited many
//   times, also after the end. `is_open` is false from then on.
// - A sink never ends the stream of its own accord except when its receiver is gone, and never
//   sends anything the pacing did not give it beyond what its protocol requires (pongs,
//   acknowledgements, close frames).
#pragma once

#include <boost/asio/awaitable.hpp>

#include <span>
#include <string>
#include <string_view>

namespace tallyglass::feed {

class MessageSink {
 public:
  virtual ~MessageSink() = default;

  // send hands over one message; false when the receiver can no longer be written to.
  virtual boost::asio::awaitable<bool> send(std::string_view message) = 0;
  // send_all hands over the messages in order; false as soon as one cannot be sent.
  virtual boost::asio::awaitable<bool> send_all(std::span<const std::string> messages) {
    for (const std::string& message : messages) {
      if (!co_await send(message)) co_return false;
    }
    co_return true;
  }
  // wait_closed completes when the receiver is gone.
  virtual boost::asio::awaitable<void> wait_closed() = 0;
  // is_open is true until the receiver is gone.
  virtual bool is_open() const = 0;
};

}  // namespace tallyglass::feed
