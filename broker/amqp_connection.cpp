// amqp_connection.cpp: the public handles of the AMQP client (AmqpConnection, AmqpChannel,
// AmqpConsumer, DeliveryAcks, ConsumerWaker). Each call becomes a request for the connection's
// I/O thread (detail/io_thread.h); the library calls themselves are in detail/amqp_calls.cpp and
// the routing of deliveries in detail/delivery_routing.cpp.
#include "broker/amqp_connection.h"

#include <fmt/format.h>

#include <boost/asio/error.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/system/system_error.hpp>
#include <cctype>
#include <exception>
#include <utility>

#include "broker/amqp_url.h"
#include "broker/detail/io_side.h"
#include "broker/detail/io_thread.h"

namespace asio = boost::asio;

namespace tallyglass::broker {

// Scans the message part by part, where a part starts at the beginning or just after a ": ". The
// first part that opens with a run of capitals and underscores followed by " - " gives the name.
// For "basic.consume: NOT_FOUND - no queue" the part at 0 has no such run, the next part starts at
// 15, its run ends at 24, and "NOT_FOUND" is returned. The result is a view into the error's text
// and must not outlive it.
std::string_view broker_reply_name(const Error& error) {
  std::string_view text = error.message();
  for (std::size_t start = 0; start < text.size();) {
    std::size_t end = start;
    // The cast matters: std::isupper is undefined for a negative char, which a non-ASCII byte in
    // the message can be.
    while (end < text.size() &&
           (std::isupper(static_cast<unsigned char>(text[end])) || text[end] == '_')) {
      ++end;
    }
    // Without end > start, a part that itself begins with " - " would match with an empty name.
    if (end > start && text.substr(end).starts_with(" - ")) return text.substr(start, end - start);
    std::size_t next = text.find(": ", start);
    // No further part exists. A message that ends in ": " stops at the loop condition instead,
    // since start is then text.size().
    if (next == std::string_view::npos) break;
    start = next + 2;
  }
  return {};
}

namespace detail {

// ChannelHandle is shared by the copies of an AmqpChannel; its end closes the channel.
struct ChannelHandle {
  ChannelHandle(std::shared_ptr<ConnectionCore> c, std::shared_ptr<ChannelShared> s)
      : core(std::move(c)), shared(std::move(s)) {}
  // Runs on whichever thread drops the last copy, so it only queues a request for the I/O thread
  // and does not wait. The request holds its own reference to shared, because this object is gone
  // by the time it runs. Nothing is sent for a channel already closed or a connection already
  // lost.
  ~ChannelHandle() {
    if (shared->open.load() && core->connected()) {
      core->send([shared = shared](IoSide& io) { io.close_dropped_channel(shared); });
    }
  }
  // A copy would run the destructor a second time and close the channel under handles still in
  // use, so copies of AmqpChannel share one ChannelHandle through a pointer.
  ChannelHandle(const ChannelHandle&) = delete;
  ChannelHandle& operator=(const ChannelHandle&) = delete;

  // Keeps the core's memory valid for a channel that outlives its AmqpConnection. It does not keep
  // the connection up: the AmqpConnection's end still requests the stop.
  std::shared_ptr<ConnectionCore> core;
  std::shared_ptr<ChannelShared> shared;
};

}  // namespace detail

// --- AmqpConnection ---

AmqpConnection::AmqpConnection(std::shared_ptr<detail::ConnectionCore> core)
    : core_(std::move(core)) {}
// The source is left with a null core_, which the other members check for.
AmqpConnection::AmqpConnection(AmqpConnection&&) noexcept = default;
AmqpConnection& AmqpConnection::operator=(AmqpConnection&& other) noexcept {
  // Without this test a self-assignment would stop the connection it is meant to keep.
  if (this != &other) {
    // The stop has to be asked for: channels hold references to the same core, so letting go of
    // this one need not end it.
    if (core_) core_->request_stop();
    core_ = std::move(other.core_);
  }
  return *this;
}
AmqpConnection::~AmqpConnection() {
  if (core_) core_->request_stop();
}

namespace {

// open_connection is AmqpConnection::open without its guard against exceptions.
asio::awaitable<Result<std::shared_ptr<detail::ConnectionCore>>> open_connection(std::string url) {
  auto parsed = parse_amqp_url(url);
  if (!parsed) {
    // The URL can carry a password, so only its redacted form goes into the error text.
    co_return Error(fmt::format("invalid AMQP URL '{}': {}", redact_amqp_url(url), parsed.error()));
  }
  auto core = detail::ConnectionCore::start(std::move(*parsed));
  if (!core) co_return core.error();
  // A cancelled login leaves with this frame, and the core with it: its I/O thread ends.
  auto request = [](detail::IoSide& io) { return io.connect(); };
  auto connected = co_await (*core)->call<Result<void>>(std::move(request));
  if (!connected) co_return connected.error();
  co_return std::move(*core);
}

}  // namespace

asio::awaitable<Result<AmqpConnection>> AmqpConnection::open(std::string url) {
  // Nothing may leave open as an exception: running out of memory or threads, or a
  // cancellation that came before the call (Asio then throws from the co_await), becomes an
  // Error.
  std::optional<Error> failure;
  // Declared outside the try block so that the result is still there once every failure path has
  // been turned into an Error.
  std::shared_ptr<detail::ConnectionCore> core;
  try {
    auto opened = co_await open_connection(std::move(url));
    if (opened) {
      core = std::move(*opened);
    } else {
      failure = opened.error();
    }
  } catch (const boost::system::system_error& e) {
    // boost::system::system_error derives from std::exception, so this handler has to come before
    // the general one, or a cancellation would be reported as an ordinary failure to open.
    failure = e.code() == asio::error::operation_aborted
                  ? detail::cancelled_call()
                  : Error(std::string("cannot open the connection: ") + e.what());
  } catch (const std::exception& e) {
    failure = Error(std::string("cannot open the connection: ") + e.what());
  } catch (...) {
    failure = Error("cannot open the connection: unknown exception");
  }
  if (failure) co_return std::move(*failure);
  co_return AmqpConnection(std::move(core));
}

// A moved-from connection counts as not connected, and its heartbeat reads as 0.
bool AmqpConnection::is_connected() const { return core_ && core_->connected(); }
int AmqpConnection::heartbeat_seconds() const { return core_ ? core_->heartbeat() : 0; }

asio::awaitable<Result<AmqpChannel>> AmqpConnection::open_channel() {
  if (!core_) co_return Error("the connection is closed: moved from");
  auto request = [](detail::IoSide& io) { return io.open_channel(); };
  // A channel opened for a caller that stopped waiting is closed again.
  auto undo = [](detail::IoSide& io, Result<std::shared_ptr<detail::ChannelShared>>& opened) {
    if (opened) io.close_dropped_channel(*opened);
  };
  auto shared = co_await core_->call<Result<std::shared_ptr<detail::ChannelShared>>>(
      std::move(request), std::move(undo));
  if (!shared) co_return shared.error();
  // From here the handle's destructor is what closes the channel; undo covers the time before the
  // result reaches this coroutine.
  co_return AmqpChannel(std::make_shared<detail::ChannelHandle>(core_, std::move(*shared)));
}

// --- AmqpChannel ---
//
// The awaitable operations are plain functions that move their arguments into the request and
// return the awaitable: GCC 12 mishandles init-captures that move a coroutine's own parameters.

namespace {

Error no_channel() { return Error("the channel is closed: no channel"); }

// Wraps an answer known at once, so that the plain functions below can refuse a call with the same
// return type as a real request. The value is taken by copy because an Asio awaitable starts only
// when awaited, when a referenced temporary would be gone.
template <class R>
asio::awaitable<R> ready(R value) {
  co_return value;
}

}  // namespace

struct detail::ConsumerFactory {
  static AmqpConsumer make(AmqpChannel channel, std::string tag,
                           std::shared_ptr<DeliveryQueue> queue) {
    return AmqpConsumer(std::move(channel), std::move(tag), std::move(queue));
  }
};

namespace {

// start_consumer registers the consumer's route (its delivery queue, made for the awaiting
// coroutine's executor, and its handler if any) in the same I/O-thread turn as basic.consume.
template <class Fn>
asio::awaitable<Result<AmqpConsumer>> start_consumer(AmqpChannel channel,
                                                     std::shared_ptr<detail::ConnectionCore> core,
                                                     std::shared_ptr<detail::ChannelShared> shared,
                                                     Fn request, DeliveryHandler handler,
                                                     DeliveryBatchEnd batch_end) {
  auto executor = co_await asio::this_coro::executor;
  auto deliveries = std::make_shared<detail::DeliveryQueue>(executor);
  auto route = std::make_shared<detail::ConsumerRoute>();
  route->queue = deliveries;
  // An empty handler means the caller pulls deliveries from the queue. The route's fields are all
  // set before the request is sent, as the I/O thread may use the route from then on.
  if (handler) {
    route->handled = true;
    route->held = true;
    route->handler = std::move(handler);
    route->batch_end = std::move(batch_end);
  }
  // The request is owned by the call, not borrowed from this frame: a cancelled caller leaves
  // before the I/O thread is done with it.
  auto owned = std::make_shared<Fn>(std::move(request));
  auto call = [owned, route](detail::IoSide& io) { return (*owned)(io, route); };
  // A consumer started for a caller that stopped waiting is cancelled again.
  auto undo = [shared](detail::IoSide& io, Result<std::string>& tag) {
    // A failed basic.consume has no tag and leaves nothing to cancel.
    if (tag) io.basic_cancel(shared, *tag);
  };
  auto tag = co_await core->call<Result<std::string>>(std::move(call), std::move(undo));
  if (!tag) co_return tag.error();
  // Deliveries may have reached the queue before this line runs, since the route was registered
  // together with the consumer. They wait there for the first try_next().
  co_return detail::ConsumerFactory::make(std::move(channel), std::move(*tag),
                                          std::move(deliveries));
}

}  // namespace

// The answer is a snapshot: the channel can close right after it, so callers still have to handle
// a failed operation.
bool AmqpChannel::is_connected() const {
  return handle_ && handle_->shared->open.load() && handle_->core->connected();
}

// 0 stands for no channel. AMQP reserves channel 0 for the connection itself, so no opened channel
// has that number.
std::uint16_t AmqpChannel::id() const { return handle_ ? handle_->shared->id : 0; }

asio::awaitable<Result<void>> AmqpChannel::exchange_declare(std::string exchange, std::string type,
                                                            ExchangeDeclareOptions options,
                                                            const FieldTable& arguments) {
  if (!handle_) return ready(Result<void>(no_channel()));
  // The request runs later on the I/O thread, so it owns its strings and a copy of arguments. It
  // captures shared rather than handle_, so a pending request does not delay the close that
  // follows the last AmqpChannel copy. Whether the channel is still open is left to the I/O side,
  // whose result the caller awaits. The awaitable operations below follow the same pattern.
  return handle_->core->call<Result<void>>([shared = handle_->shared,
                                            exchange = std::move(exchange), type = std::move(type),
                                            options, arguments](detail::IoSide& io) {
    return io.exchange_declare(shared, exchange, type, options, arguments);
  });
}

asio::awaitable<Result<QueueDeclareOk>> AmqpChannel::queue_declare(std::string queue,
                                                                   QueueDeclareOptions options,
                                                                   const FieldTable& arguments) {
  if (!handle_) return ready(Result<QueueDeclareOk>(no_channel()));
  return handle_->core->call<Result<QueueDeclareOk>>(
      [shared = handle_->shared, queue = std::move(queue), options, arguments](detail::IoSide& io) {
        return io.queue_declare(shared, queue, options, arguments);
      });
}

asio::awaitable<Result<void>> AmqpChannel::queue_bind(std::string queue, std::string exchange,
                                                      std::string routing_key,
                                                      const FieldTable& arguments) {
  if (!handle_) return ready(Result<void>(no_channel()));
  return handle_->core->call<Result<void>>(
      [shared = handle_->shared, queue = std::move(queue), exchange = std::move(exchange),
       routing_key = std::move(routing_key), arguments](detail::IoSide& io) {
        return io.queue_bind(shared, queue, exchange, routing_key, arguments);
      });
}

asio::awaitable<Result<std::uint32_t>> AmqpChannel::queue_delete(std::string queue,
                                                                 QueueDeleteOptions options) {
  if (!handle_) return ready(Result<std::uint32_t>(no_channel()));
  return handle_->core->call<Result<std::uint32_t>>(
      [shared = handle_->shared, queue = std::move(queue), options](detail::IoSide& io) {
        return io.queue_delete(shared, queue, options);
      });
}

// A prefetch_count of 0 means no limit in AMQP. RabbitMQ applies a non-global limit to consumers
// started afterwards, so set it before basic_consume.
asio::awaitable<Result<void>> AmqpChannel::basic_qos(std::uint16_t prefetch_count, bool global) {
  if (!handle_) return ready(Result<void>(no_channel()));
  return handle_->core->call<Result<void>>(
      [shared = handle_->shared, prefetch_count, global](detail::IoSide& io) {
        return io.basic_qos(shared, prefetch_count, global);
      });
}

asio::awaitable<Result<AmqpConsumer>> AmqpChannel::basic_consume(std::string queue,
                                                                 std::string consumer_tag,
                                                                 ConsumeOptions options,
                                                                 const FieldTable& arguments) {
  if (!handle_) return ready(Result<AmqpConsumer>(no_channel()));
  // The route is a parameter of the request, not a capture, because start_consumer creates it only
  // once the awaitable runs.
  auto request = [shared = handle_->shared, queue = std::move(queue),
                  consumer_tag = std::move(consumer_tag), options,
                  arguments](detail::IoSide& io, std::shared_ptr<detail::ConsumerRoute> route) {
    return io.basic_consume(shared, queue, consumer_tag, options, arguments, std::move(route));
  };
  // Passing *this gives the consumer its own copy of the channel, so the channel is not closed by
  // dropping the caller's copy while the consumer lives. The empty handler selects the pulling
  // mode.
  return start_consumer(*this, handle_->core, handle_->shared, std::move(request),
                        DeliveryHandler(), DeliveryBatchEnd());
}

asio::awaitable<Result<AmqpConsumer>> AmqpChannel::basic_consume(std::string queue,
                                                                 std::string consumer_tag,
                                                                 ConsumeOptions options,
                                                                 DeliveryHandler handler,
                                                                 DeliveryBatchEnd batch_end) {
  if (!handle_) return ready(Result<AmqpConsumer>(no_channel()));
  // start_consumer would take an empty handler for a pulling consumer, and the deliveries would
  // then pile up in a queue the caller does not expect to read.
  if (!handler) {
    return ready(Result<AmqpConsumer>(Error("basic.consume: the delivery handler is empty")));
  }
  auto request = [shared = handle_->shared, queue = std::move(queue),
                  consumer_tag = std::move(consumer_tag),
                  options](detail::IoSide& io, std::shared_ptr<detail::ConsumerRoute> route) {
    return io.basic_consume(shared, queue, consumer_tag, options, detail::no_arguments(),
                            std::move(route));
  };
  return start_consumer(*this, handle_->core, handle_->shared, std::move(request),
                        std::move(handler), std::move(batch_end));
}

asio::awaitable<Result<void>> AmqpChannel::basic_publish(std::string exchange,
                                                         std::string routing_key, std::string body,
                                                         const PublishProperties& properties) {
  if (!handle_) return ready(Result<void>(no_channel()));
  // The body is moved along, not copied. No undo is passed, so nothing takes back a message whose
  // caller stopped waiting.
  return handle_->core->call<Result<void>>(
      [shared = handle_->shared, exchange = std::move(exchange),
       routing_key = std::move(routing_key), body = std::move(body),
       properties](detail::IoSide& io) {
        return io.basic_publish(shared, exchange, routing_key, body, properties);
      });
}

// Does not wait: success means that the request was queued, not that the ack was written, and a
// later failure on the I/O thread is dropped. With multiple set, tag 7 settles every
// unacknowledged delivery up to and including 7.
Result<void> AmqpChannel::basic_ack(std::uint64_t delivery_tag, bool multiple) {
  if (!handle_) return no_channel();
  if (!is_connected()) {
    return Error(fmt::format("the channel is closed: {}", handle_->shared->reason()));
  }
  handle_->core->send([shared = handle_->shared, delivery_tag, multiple](detail::IoSide& io) {
    (void)io.basic_ack(shared, delivery_tag, multiple);
  });
  return {};
}

// Queued without waiting, like basic_ack. With requeue false the broker discards the message or
// dead-letters it.
Result<void> AmqpChannel::basic_nack(std::uint64_t delivery_tag, bool multiple, bool requeue) {
  if (!handle_) return no_channel();
  if (!is_connected()) {
    return Error(fmt::format("the channel is closed: {}", handle_->shared->reason()));
  }
  handle_->core->send(
      [shared = handle_->shared, delivery_tag, multiple, requeue](detail::IoSide& io) {
        (void)io.basic_nack(shared, delivery_tag, multiple, requeue);
      });
  return {};
}

// Unlike the handle's destructor, this lets the caller await the outcome of the close. handle_
// stays set afterwards.
asio::awaitable<Result<void>> AmqpChannel::close() {
  if (!handle_) return ready(Result<void>(no_channel()));
  return handle_->core->call<Result<void>>(
      [shared = handle_->shared](detail::IoSide& io) { return io.close_channel(shared); });
}

// --- DeliveryAcks ---

Result<void> DeliveryAcks::ack(std::uint64_t delivery_tag, bool multiple) {
  // Works on the I/O side directly instead of queueing a request, so it belongs on the I/O thread,
  // and the result is that of the write itself. before_batch_write() has to come ahead of the
  // write, here and in nack().
  io_.before_batch_write();
  return io_.basic_ack(channel_, delivery_tag, multiple);
}

Result<void> DeliveryAcks::nack(std::uint64_t delivery_tag, bool multiple, bool requeue) {
  io_.before_batch_write();
  return io_.basic_nack(channel_, delivery_tag, multiple, requeue);
}

// --- AmqpConsumer ---

AmqpConsumer::AmqpConsumer(AmqpChannel channel, std::string tag,
                           std::shared_ptr<detail::DeliveryQueue> queue)
    : channel_(std::move(channel)), tag_(std::move(tag)), queue_(std::move(queue)) {}

// The source loses its queue_, so its destructor's cancel() does nothing and the consumer goes on
// under the new object.
AmqpConsumer::AmqpConsumer(AmqpConsumer&&) noexcept = default;

AmqpConsumer& AmqpConsumer::operator=(AmqpConsumer&& other) noexcept {
  if (this != &other) {
    // Has to come before the members are replaced, since cancel() reads the old channel, tag and
    // queue.
    cancel();
    channel_ = std::move(other.channel_);
    tag_ = std::move(other.tag_);
    queue_ = std::move(other.queue_);
  }
  return *this;
}

AmqpConsumer::~AmqpConsumer() { cancel(); }

void AmqpConsumer::cancel() {
  // Makes a repeated cancel, or one on a moved-from consumer, harmless.
  if (!queue_ || !channel_.handle_) return;
  bool ended;
  {
    // The I/O side changes ended too, so it is read under the mutex. The lock is released before
    // the request is sent.
    std::lock_guard lock(queue_->mutex);
    ended = queue_->ended;
  }
  if (!ended && channel_.is_connected()) {
    channel_.handle_->core->send([shared = channel_.handle_->shared, tag = tag_](
                                     detail::IoSide& io) { io.basic_cancel(shared, tag); });
  }
  // Marks this object as finished: from now on try_next() gives nothing and at_end() is true, even
  // if deliveries were left untaken. Those are not acknowledged here.
  queue_.reset();
}

asio::awaitable<void> AmqpConsumer::wait() {
  if (!queue_) co_return;
  {
    // The lock's scope ends before the co_await. Held across the suspension, it would block
    // whoever pushes the next item, and the coroutine might resume on another thread than the one
    // that locked it.
    std::lock_guard lock(queue_->mutex);
    if (!queue_->items.empty() || queue_->ended) co_return;
  }
  // One ring: items pushed meanwhile, the end, or the waker (a ring left from items already
  // taken ends this wait early, with nothing to take; callers look again and wait again).
  co_await wait_for_ring(queue_->bell);
}

// Rings without adding an item. A caller of wait() gets control back, but next() finds nothing to
// take and waits again, so a wake is of use only to code that calls wait() itself.
void ConsumerWaker::wake() const {
  if (queue_) queue_->ring();
}

// An empty optional means nothing is there right now, not that the consumer ended; at_end() tells
// the two apart. An item can itself hold an Error.
std::optional<Result<Delivery>> AmqpConsumer::try_next() {
  if (!queue_) return std::nullopt;
  std::lock_guard lock(queue_->mutex);
  if (queue_->items.empty()) return std::nullopt;
  auto item = std::move(queue_->items.front());
  queue_->items.pop_front();
  return item;
}

// Queued without a reply: on a cancelled consumer or a closed channel the call silently does
// nothing. The same holds for request_batch_end().
void AmqpConsumer::start_handling() {
  if (!queue_ || !channel_.is_connected()) return;
  channel_.handle_->core->send([shared = channel_.handle_->shared, tag = tag_](detail::IoSide& io) {
    io.start_handling(shared, tag);
  });
}

void AmqpConsumer::request_batch_end() {
  if (!queue_ || !channel_.is_connected()) return;
  channel_.handle_->core->send([shared = channel_.handle_->shared, tag = tag_](detail::IoSide& io) {
    io.request_batch_end(shared, tag);
  });
}

bool AmqpConsumer::at_end() const {
  if (!queue_) return true;
  std::lock_guard lock(queue_->mutex);
  // Both conditions are needed: if the consumer ends with two items queued, this stays false until
  // both are taken.
  return queue_->items.empty() && queue_->ended;
}

asio::awaitable<std::optional<Result<Delivery>>> AmqpConsumer::next() {
  // With one item queued and the consumer ended, the first call returns the item and the second
  // finds the queue empty and returns nullopt. An item that arrives between try_next() and
  // at_end() is not missed: at_end() is false, wait() returns at once, and the next turn takes it.
  for (;;) {
    if (auto item = try_next()) co_return item;
    if (at_end()) co_return std::nullopt;
    co_await wait();
  }
}

}  // namespace tallyglass::broker
