// amqp_connection.h: an asynchronous AMQP 0-9-1 client for coroutines, built on rabbitmq-c.
//
// rabbitmq-c is blocking and none of its calls may run on two threads, so each connection gets
// one I/O thread of its own that owns the library's connection. Coroutines hand it requests
// (a queue plus an eventfd it polls together with the socket) and get the results back on their
// own executor. The I/O thread also drains the frames the broker sends (deliveries, closes,
// cancellations) after every wake-up and at least once a second, which keeps the heartbeats
// going while nothing else happens and finds a dead broker.
//
//   auto conn = co_await AmqpConnection::open("amqp://guest:guest@127.0.0.1:5672/%2f");
//   if (!conn) { spdlog::error("{}", conn.error().message()); co_return; }
//   auto channel = co_await conn->open_channel();
//   auto ok = co_await channel->queue_declare("jobs", {.durable = true});
//   co_await channel->basic_qos(10);
//   auto consumer = co_await channel->basic_consume("jobs", "worker-1");
//   while (auto item = co_await consumer->next()) {     // std::nullopt: the consumer ended
//     if (!*item) { /* channel or connection closed: item->error().message() */ break; }
//     process((*item)->body);
//     consumer->ack((*item)->delivery_tag);               // queued for the I/O thread, no wait
//   }
//
// States: a connection is connected from a successful open until the broker closes it, the
// socket fails, the heartbeats stop, the I/O thread fails (an exception while it handles frames
// or runs a request, such as running out of memory: the error reads "connection failed: ...";
// the thread never ends the process), or the last AmqpConnection handle is dropped. A channel is
// connected from its opening until the broker closes it (a failed declaration does: the close
// is answered and the channel marked closed), the client closes it, or the connection ends.
// Calls on a closed channel or connection fail at once with the reason.
//
// No wait for the broker lasts longer than kBrokerCallLimit (10 s): the TCP and TLS connect
// (unless the URL's connection_timeout sets another), the login, and the answer to every
// method. A broker that has not answered by then is taken for lost, as one whose socket failed:
// the connection ends, and the call fails with "... no answer from the broker within 10
// seconds", as do the calls on it from then on.
//
// Errors are base's Error (a message, no causes): they carry the broker's reply code name and
// text as the broker wrote them, for instance "NOT_FOUND - no exchange 'x' in vhost 'v' (reply
// 404 to queue.bind)"; broker_reply_name() reads the name. Error texts never contain the
// password. No call throws; open() turns a failure to allocate or to start its thread into an
// Error too.
//
// Cancellation: every awaitable call supports Asio per-operation cancellation (terminal or
// partial, as ChildTask::cancel() or a race with `||` emit it). A cancelled call completes at
// once, on the caller's executor, with the Error "the call was cancelled"; the request is
// detached from the caller and keeps nothing of it. A request that had not reached the broker
// is not sent; one under way ends on the I/O thread, its outcome dropped (a channel or consumer
// it made is closed or cancelled again). A cancelled open() lets its connection go at once.
//
// GCC 12 destroys some temporaries of a co_await expression twice (initializer lists, aggregates
// with heap-owning members, default arguments of such types): build argument tables and
// properties in named variables first. The overloads without them exist for the same reason.
//
// A consumer can instead have its deliveries handled where they arrive: given a DeliveryHandler,
// basic_consume makes the I/O thread call it for each delivery, in arrival order, and the
// handler acknowledges through the DeliveryAcks it is given, which writes the ack on the spot.
// Nothing crosses threads per delivery; the consumer's stream then carries only its end (and
// the error that ended it). An optional DeliveryBatchEnd is called after each run of
// deliveries that arrived together (one drain of the socket), so that the owner can forward a
// run in one go and acknowledge it afterwards; several acks written from it leave together.
// Deliveries that arrive before start_handling() are held and handed to the handler first, so
// the owner can announce the consumer before any delivery is handled:
//
//   DeliveryHandler handler = [state](const Delivery& d, DeliveryAcks& acks) {
//     if (state->stopping()) return HandlerNext::Stop;   // this delivery and later ones: not taken
//     state->forward(d.body);                            // on the I/O thread: must not block
//     (void)acks.ack(d.delivery_tag);
//     return HandlerNext::Continue;
//   };
//   DeliveryBatchEnd batch_end;                          // none here
//   auto consumer = co_await channel->basic_consume("jobs", "worker-1", options,
//                                                   std::move(handler), std::move(batch_end));
//   consumer->start_handling();
//   while (!consumer->at_end()) co_await consumer->wait();   // the end, an error, or the waker
//
// Ownership: AmqpConnection is move-only and closes the connection when dropped. AmqpChannel
// is a shared handle; the channel is closed when its last handle (and the last consumer on it)
// is dropped. AmqpConsumer is move-only; dropping it cancels the consumer on the broker. These
// cancels and closes on the way out wait 250 ms at most for the broker's answer; a broker that
// has not answered by then is taken for dead and its connection closed, so that an owner letting
// go of its connection never waits long for a broker that no longer answers. A call still
// blocked 100 ms after the AmqpConnection was dropped (a login, or a declaration the broker
// never answers) has the socket shut down under it, which ends it at once with an error; the
// last handle (connection, channel or consumer) to go waits for the I/O thread's end.
// The consumer capability "consumer_cancel_notify" is advertised, so a queue deleted under a
// consumer ends its stream instead of leaving it silent.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/system/result.hpp>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "base/error.h"

namespace tallyglass::broker {

// kBrokerCallLimit is the longest any call waits for the broker (see the banner).
inline constexpr std::chrono::seconds kBrokerCallLimit{10};

// broker_reply_name is the reply code name of the broker's refusal that an error of this client
// reports: "NOT_FOUND", "PRECONDITION_FAILED", "RESOURCE_LOCKED", "ACCESS_REFUSED", ... It is
// the one way to ask what the broker answered. The broker's reply text starts with that name
// ("NOT_FOUND - no queue 'q' in vhost 'v' (reply 404 to queue.declare)"), either at the start of
// the message or after one of the client's ": " prefixes ("cannot log in to h:5672 as 'u':
// ACCESS_REFUSED - ...", "the channel is closed: NOT_FOUND - ..."). Empty when the error is not
// a refusal of the broker (the client, the socket or TLS failed, or the call was cancelled).
//
//   if (broker_reply_name(declared.error()) == "NOT_FOUND") { ... }
std::string_view broker_reply_name(const Error& error);

// FieldValue is a value of an argument table, in the AMQP type the broker sees: boolean 't',
// signed 32-bit 'I', signed 64-bit 'l', long string 'S'.
using FieldValue = std::variant<bool, std::int32_t, std::int64_t, std::string>;
using FieldTable = std::vector<std::pair<std::string, FieldValue>>;

struct ExchangeDeclareOptions {
  bool passive = false;
  bool durable = false;
  bool auto_delete = false;
  bool internal = false;
};

struct QueueDeclareOptions {
  bool passive = false;
  bool durable = false;
  bool exclusive = false;
  bool auto_delete = false;
};

struct QueueDeleteOptions {
  bool if_unused = false;
  bool if_empty = false;
};

struct ConsumeOptions {
  bool no_local = false;
  bool no_ack = false;
  bool exclusive = false;
};

// QueueDeclareOk is the broker's answer to queue.declare.
struct QueueDeclareOk {
  std::string queue;
  std::uint32_t message_count = 0;
  std::uint32_t consumer_count = 0;
};

// Delivery is one message handed to a consumer.
//
// A body the content header states to be larger than kMaxMessageBytes (base/message_limit.h) is
// never held: its frames are read and dropped as they arrive, and the delivery is handed on once
// they all came, with an empty body and body_dropped set, so that its owner can reject it.
struct Delivery {
  std::uint64_t delivery_tag = 0;
  bool redelivered = false;
  std::string exchange;
  std::string routing_key;
  std::string consumer_tag;
  std::string content_type;  // empty when the message has none
  std::string body;          // empty when body_dropped
  // body_size is the body's size as the content header states it, for every delivery; equal to
  // body.size() unless the body was dropped.
  std::uint64_t body_size = 0;
  // body_dropped is true when body_size is over kMaxMessageBytes: the body was read and dropped.
  bool body_dropped = false;
};

struct PublishProperties {
  std::string content_type;        // not sent when empty
  std::uint8_t delivery_mode = 0;  // 2: persistent; 0: not sent
};

namespace detail {
class ConnectionCore;
class IoSide;
struct ChannelShared;
struct ChannelHandle;
struct DeliveryQueue;
struct ConsumerFactory;
// no_arguments is the empty argument table the overloads pass on.
inline const FieldTable& no_arguments() {
  static const FieldTable none;
  return none;
}
}  // namespace detail

class AmqpChannel;
class AmqpConsumer;

// DeliveryAcks acknowledges deliveries from inside a DeliveryHandler or a DeliveryBatchEnd: the
// I/O thread writes the ack or nack at once. It is valid only during that call.
class DeliveryAcks {
 public:
  DeliveryAcks(const DeliveryAcks&) = delete;
  DeliveryAcks& operator=(const DeliveryAcks&) = delete;

  // ack and nack fail when the channel or the connection is closed, or when the write fails
  // (which ends the connection). The broker reports a bad delivery tag by closing the channel.
  Result<void> ack(std::uint64_t delivery_tag, bool multiple = false);
  Result<void> nack(std::uint64_t delivery_tag, bool multiple, bool requeue);

 private:
  friend class detail::IoSide;
  DeliveryAcks(detail::IoSide& io, const std::shared_ptr<detail::ChannelShared>& channel)
      : io_(io), channel_(channel) {}
  detail::IoSide& io_;
  const std::shared_ptr<detail::ChannelShared>& channel_;
};

// HandlerNext is what a DeliveryHandler asks for after a delivery.
enum class HandlerNext {
  Continue,  // call the handler again for the next delivery
  // The handler is not called again and is let go of (on the I/O thread); this delivery (when
  // the handler did not settle it) and every later one stay unacknowledged, and the broker gives
  // them to another consumer once this one is cancelled or its channel closed. The consumer's
  // wait() is woken.
  Stop,
};

// DeliveryHandler is called on the connection's I/O thread, never on two threads at once, for
// each delivery of its consumer in arrival order. It must not block: every other call on the
// connection waits meanwhile. An exception escaping it ends the consumer's stream with an error
// ("the delivery handler failed: ...") and the handler is not called again. The handler may
// still be called after its consumer was dropped, until the cancel reaches the I/O thread, and
// is destroyed there: it must own what it uses, or guard it.
using DeliveryHandler = std::function<HandlerNext(const Delivery&, DeliveryAcks&)>;

// DeliveryBatchEnd is called on the I/O thread, as the handler is, once after the last delivery
// of each run that the handler was given (the deliveries that arrived together), including a
// run in which the handler stopped or threw, and never again after that. When it writes more
// than one ack or nack, the socket holds them back (TCP_CORK) until it returns and they leave
// together; a single one leaves at once. An exception escaping it ends the stream as the
// handler's does.
//
// The consumer's owner can ask for one more call with no new delivery:
// AmqpConsumer::request_batch_end(). An owner that holds deliveries it could not pass on yet
// (its own queue was full) uses it when room appears, so that it forwards and acknowledges them
// on the I/O thread, in order with the acks written there.
using DeliveryBatchEnd = std::function<void(DeliveryAcks&)>;

// AmqpConnection owns one connection to the broker and its I/O thread.
class AmqpConnection {
 public:
  // open connects, logs in and returns the connection. The URL is read by parse_amqp_url;
  // amqps verifies the broker's certificate chain against the built-in roots and SSL_CERT_FILE,
  // and its name or IP address against the URL's host. The heartbeat interval is the broker's
  // proposal unless the URL sets one.
  static boost::asio::awaitable<Result<AmqpConnection>> open(std::string url);

  AmqpConnection(AmqpConnection&&) noexcept;
  AmqpConnection& operator=(AmqpConnection&&) noexcept;
  AmqpConnection(const AmqpConnection&) = delete;
  AmqpConnection& operator=(const AmqpConnection&) = delete;
  // The destructor closes the connection (without waiting for the broker's answer).
  ~AmqpConnection();

  // is_connected is false once the connection is found dead or closed.
  bool is_connected() const;
  // heartbeat_seconds is the negotiated interval (0: none).
  int heartbeat_seconds() const;

  // open_channel opens a new channel (channel.open, awaiting channel.open-ok).
  boost::asio::awaitable<Result<AmqpChannel>> open_channel();

 private:
  explicit AmqpConnection(std::shared_ptr<detail::ConnectionCore> core);
  std::shared_ptr<detail::ConnectionCore> core_;
};

// AmqpChannel is a shared handle on one channel. Every call sends its method and, except for
// acknowledgements, waits for the broker's reply. A refused method closes the channel.
class AmqpChannel {
 public:
  AmqpChannel() = default;  // no channel: every call fails

  bool is_connected() const;
  std::uint16_t id() const;

  boost::asio::awaitable<Result<void>> exchange_declare(std::string exchange, std::string type,
                                                        ExchangeDeclareOptions options,
                                                        const FieldTable& arguments);
  boost::asio::awaitable<Result<void>> exchange_declare(std::string exchange, std::string type,
                                                        ExchangeDeclareOptions options) {
    return exchange_declare(std::move(exchange), std::move(type), options, detail::no_arguments());
  }
  boost::asio::awaitable<Result<QueueDeclareOk>> queue_declare(std::string queue,
                                                               QueueDeclareOptions options,
                                                               const FieldTable& arguments);
  boost::asio::awaitable<Result<QueueDeclareOk>> queue_declare(std::string queue,
                                                               QueueDeclareOptions options) {
    return queue_declare(std::move(queue), options, detail::no_arguments());
  }
  boost::asio::awaitable<Result<void>> queue_bind(std::string queue, std::string exchange,
                                                  std::string routing_key,
                                                  const FieldTable& arguments);
  boost::asio::awaitable<Result<void>> queue_bind(std::string queue, std::string exchange,
                                                  std::string routing_key) {
    return queue_bind(std::move(queue), std::move(exchange), std::move(routing_key),
                      detail::no_arguments());
  }
  // queue_delete returns the number of messages the queue held.
  boost::asio::awaitable<Result<std::uint32_t>> queue_delete(std::string queue,
                                                             QueueDeleteOptions options);
  // basic_qos sets the prefetch count of this channel's consumers (0: no limit).
  boost::asio::awaitable<Result<void>> basic_qos(std::uint16_t prefetch_count, bool global = false);
  // basic_consume starts a consumer with the given tag (empty: the broker chooses one).
  boost::asio::awaitable<Result<AmqpConsumer>> basic_consume(std::string queue,
                                                             std::string consumer_tag,
                                                             ConsumeOptions options,
                                                             const FieldTable& arguments);
  boost::asio::awaitable<Result<AmqpConsumer>> basic_consume(std::string queue,
                                                             std::string consumer_tag,
                                                             ConsumeOptions options = {}) {
    return basic_consume(std::move(queue), std::move(consumer_tag), options,
                         detail::no_arguments());
  }
  // basic_consume with a handler: the I/O thread hands each delivery to `handler` (see
  // DeliveryHandler) once the consumer's start_handling() is called, and calls `batch_end`
  // (when not empty) after each run of them; the stream carries only the consumer's end.
  // Build the handlers in named variables (GCC 12, see above).
  boost::asio::awaitable<Result<AmqpConsumer>> basic_consume(std::string queue,
                                                             std::string consumer_tag,
                                                             ConsumeOptions options,
                                                             DeliveryHandler handler,
                                                             DeliveryBatchEnd batch_end);
  // basic_publish sends a message; the result says whether it was written, not whether the
  // broker accepted it (a refusal closes the channel later).
  boost::asio::awaitable<Result<void>> basic_publish(std::string exchange, std::string routing_key,
                                                     std::string body,
                                                     const PublishProperties& properties);
  boost::asio::awaitable<Result<void>> basic_publish(std::string exchange, std::string routing_key,
                                                     std::string body) {
    static const PublishProperties none;
    return basic_publish(std::move(exchange), std::move(routing_key), std::move(body), none);
  }
  // basic_ack and basic_nack queue the acknowledgement for the I/O thread and return at once;
  // they fail only when the channel is already known closed. The broker reports a bad delivery
  // tag by closing the channel.
  Result<void> basic_ack(std::uint64_t delivery_tag, bool multiple = false);
  Result<void> basic_nack(std::uint64_t delivery_tag, bool multiple, bool requeue);

  // close closes the channel now and waits for the broker's close-ok.
  boost::asio::awaitable<Result<void>> close();

 private:
  friend class AmqpConnection;
  friend class AmqpConsumer;
  explicit AmqpChannel(std::shared_ptr<detail::ChannelHandle> handle)
      : handle_(std::move(handle)) {}
  std::shared_ptr<detail::ChannelHandle> handle_;
};

// ConsumerWaker wakes the wait() of one consumer from any thread; copyable, and harmless once
// the consumer is gone.
class ConsumerWaker {
 public:
  void wake() const;

 private:
  friend class AmqpConsumer;
  explicit ConsumerWaker(std::shared_ptr<detail::DeliveryQueue> queue) : queue_(std::move(queue)) {}
  std::shared_ptr<detail::DeliveryQueue> queue_;
};

// AmqpConsumer is the stream of deliveries of one consumer; it keeps its channel open.
//
// Racing the stream against other operations (`||`) must not lose a delivery: race wait(),
// which takes nothing, then take what is there with try_next().
//
//   co_await (consumer.wait() || signal_changed());
//   while (auto item = consumer.try_next()) { ... }
//   if (consumer.at_end()) { ... }
//
// A cheaper way to watch something else as well, for a loop that waits once per delivery: a
// task of its own calls waker().wake() when that something happens, and the loop looks at it
// after every wait().
class AmqpConsumer {
 public:
  AmqpConsumer(AmqpConsumer&&) noexcept;
  AmqpConsumer& operator=(AmqpConsumer&&) noexcept;
  AmqpConsumer(const AmqpConsumer&) = delete;
  AmqpConsumer& operator=(const AmqpConsumer&) = delete;
  // The destructor cancels the consumer on the broker (basic.cancel), without waiting.
  ~AmqpConsumer();

  // next waits for the next item: a delivery, or an error when the channel or the connection
  // closed under the consumer (after which the stream ends). std::nullopt: the stream ended
  // (the broker cancelled the consumer, for instance because its queue was deleted).
  boost::asio::awaitable<std::optional<Result<Delivery>>> next();
  // wait completes when an item or the end is available, or when the consumer's waker is used
  // (a wait may then end with nothing to take); it takes nothing and may be cancelled.
  boost::asio::awaitable<void> wait();
  // waker gives the handle that ends a wait() from elsewhere.
  ConsumerWaker waker() const { return ConsumerWaker(queue_); }
  // try_next takes an item if one is there.
  std::optional<Result<Delivery>> try_next();
  // start_handling lets the I/O thread call the consumer's DeliveryHandler, first for the
  // deliveries held since basic_consume, in order; returns at once. Nothing for a consumer
  // without a handler, or one that has ended.
  void start_handling();
  // at_end is true when the stream has ended and every item has been taken.
  bool at_end() const;
  // request_batch_end makes the I/O thread call the consumer's DeliveryBatchEnd once more, as
  // soon as it gets to it, even when no delivery arrived since its last call (with a
  // DeliveryAcks valid for that call; writes are held back as after a run). Nothing happens for
  // a consumer without a batch end, one whose batch end was let go of (its handler stopped or
  // failed and its last run ended), one the broker cancelled, or once the channel or the
  // connection is closed. Thread-safe; returns at once.
  void request_batch_end();

  Result<void> ack(std::uint64_t delivery_tag, bool multiple = false) {
    return channel_.basic_ack(delivery_tag, multiple);
  }
  Result<void> nack(std::uint64_t delivery_tag, bool multiple, bool requeue) {
    return channel_.basic_nack(delivery_tag, multiple, requeue);
  }

  const std::string& tag() const { return tag_; }
  const AmqpChannel& channel() const { return channel_; }

 private:
  friend struct detail::ConsumerFactory;
  AmqpConsumer(AmqpChannel channel, std::string tag, std::shared_ptr<detail::DeliveryQueue> queue);
  void cancel();

  AmqpChannel channel_;
  std::string tag_;
  std::shared_ptr<detail::DeliveryQueue> queue_;
};

}  // namespace tallyglass::broker
