// rabbitmq_pool.h: RabbitMQPool, the one broker connection of a service with a fixed number of
// channel slots, and the operations built on it: fanout exchanges, queues with a message
// time-to-live and a dead-letter queue (migrated when their arguments changed; durable where the
// broker permits no transient queue that is not exclusive), bindings under
// a whitelist of known exchanges, consumers, and the choice of a free per-instance queue.
//
//   RabbitMQPoolSettings settings{.url = url, .pool_size = 1};  // named: see amqp_connection.h
//   auto pool = co_await RabbitMQPool::create(settings);          // on GCC 12 and temporaries
//   if (!pool) return Error::wrap("Failed to create RabbitMQ pool", pool.error().to_error());
//   std::shared_ptr<RabbitMQPool> shared = *pool;      // shared by the consumer and its helpers
//   ConsumerSettings consumer{.consumer_tag = "tallyglass-terminal", .prefetch_count = 10};
//   auto claimed = co_await shared->consume_fanout_with_unique_queue_ttl(
//       "quorvanta.alerts.evaluated", "tallyglass-terminal", 5000, 60000, 10, std::move(consumer));
//   if (!claimed) return ...;                 // no queue of its own: the search failed
//   if (!claimed->consumer) ...;              // the queue is chosen, but consuming it failed
//   while (auto item = co_await claimed->consumer->next()) { ...; claimed->consumer->ack(tag); }
//   co_await shared->ensure_fanout_binding(claimed->queue, "quorvanta.alerts.evaluated");
//
// A queue of its own: a consumer started by consume_fanout_with_unique_queue_ttl, or by
// consume_exclusive, is the queue's only consumer. Looking at a queue's consumer count and
// starting to consume are two exchanges with the broker, and another instance may choose the
// same idle queue in between; the exclusive consume settles it, since the broker lets one
// consumer in and refuses the rest, which go on to the next name.
//
// The pool does nothing on its own: no task, no timer. Each call checks what it needs and
// reconnects a dead connection once, inside the call ("RabbitMQ connection is dead, attempting
// to reconnect..."); a slot whose channel closed is refilled by the next call that lands on it.
// Channels handed out are fresh ones that belong to the caller; a slot's own channel only shows
// whether the slot is healthy.
//
// Locks: each slot and the connection are guarded by a fair asynchronous read-write lock, always
// taken slot first, connection second. Every failure is QuorvantaError::RabbitMQError whose text
// names the failed step and ends with the client's text ("Failed to declare queue q: ...").
// Log lines go to spdlog's default logger; the URL is logged without its password.
#pragma once

#include <array>
#include <atomic>
#include <boost/asio/awaitable.hpp>
#include <boost/system/result.hpp>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "broker/amqp_connection.h"
#include "broker/detail/async_rw_lock.h"
#include "broker/quorvanta_error.h"

namespace tallyglass::broker {

template <class T>
using PoolResult = boost::system::result<T, QuorvantaError>;

// The exchanges of the trading system; bind_queue_to_exchange accepts only these names.
inline constexpr std::array<std::string_view, 16> KNOWN_EXCHANGES = {
    "quorvanta.api.commands",
    "quorvanta.alerts",
    "quorvanta.alerts.enriched",
    "quorvanta.alerts.evaluated",
    "quorvanta.bars",
    "quorvanta.candles",
    "quorvanta.config.updates",
    "quorvanta.market-data",
    "quorvanta.news",
    "quorvanta.news.context",
    "quorvanta.pattern-alerts",
    "quorvanta.universe.updates",
    "quorvanta.volume-acceleration",
    "quorvanta.watchlist.commands",
    "quorvanta.luld",
    "quorvanta.l2",
};

// RabbitMQPoolSettings: `url` names the broker, one amqp:// or amqps:// URL (amqp_url.h) or the
// addresses of several nodes separated by commas (split_url_list in base/url_redaction.h).
// Each connection, the first and every reconnection, tries the addresses in turn, starting
// after the one tried last, each within its own bound (kBrokerCallLimit for the connect and
// for the login), until one lets it in: a node that refuses, or one that takes the connection
// and says nothing, holds up the others no longer than that. A round that finds none fails
// with every address's error ("Failed to connect: cannot connect to h1:5672: ...; ..."); the
// caller waits before the next. With several addresses each connection logs the node it
// reached ("Using RabbitMQ node h2:5672") and each address that failed at WARN.
struct RabbitMQPoolSettings {
  std::string url;            // one URL, or several separated by commas
  std::size_t pool_size = 1;  // channel slots; at least 1
};

// ConsumerSettings says how consume_fanout_with_unique_queue_ttl starts the consumer on the
// queue it chooses: as consume does, with this tag, prefetch count (0: no limit) and, when not
// empty, these handlers (each candidate queue is given copies of them).
struct ConsumerSettings {
  std::string consumer_tag;
  std::uint16_t prefetch_count = 0;
  DeliveryHandler handler;  // empty: the deliveries come through the consumer's stream
  DeliveryBatchEnd batch_end;
};

// ClaimedQueue is the queue consume_fanout_with_unique_queue_ttl chose, set up and bound, with
// its exclusive consumer, or the error that kept the consumer from starting (the channel could
// not be opened, the QoS was refused, the queue went away meanwhile, ...).
struct ClaimedQueue {
  std::string queue;
  PoolResult<AmqpConsumer> consumer;
};

// is_held_by_another_consumer is true for a consume the broker refused because another
// consumer holds the queue: ACCESS_REFUSED for a queue "in exclusive use" (an exclusive
// consumer is attached, or any consumer when this one asked to be exclusive), or
// RESOURCE_LOCKED (the queue is the exclusive queue of another connection). A refusal for
// want of permission is not one.
bool is_held_by_another_consumer(const QuorvantaError& error);

class RabbitMQPool {
 public:
  // create connects, opens one channel per slot and returns the pool, ready to be shared.
  // (Named create: `new` is a keyword in C++.)
  static boost::asio::awaitable<PoolResult<std::shared_ptr<RabbitMQPool>>> create(
      RabbitMQPoolSettings settings);

  RabbitMQPool(const RabbitMQPool&) = delete;
  RabbitMQPool& operator=(const RabbitMQPool&) = delete;

  const RabbitMQPoolSettings& settings() const { return settings_; }

  // next_channel_index returns the slot to use next: 0, 1, ..., pool_size - 1, 0, ...
  std::size_t next_channel_index();

  // get_healthy_channel returns a newly opened channel after making sure the next slot holds
  // a live channel, replacing it when it is closed.
  boost::asio::awaitable<PoolResult<AmqpChannel>> get_healthy_channel();
  // reconnect_if_needed reconnects once when the connection is dead.
  boost::asio::awaitable<PoolResult<void>> reconnect_if_needed();
  // create_channel_internal reconnects if needed, then opens a new channel.
  boost::asio::awaitable<PoolResult<AmqpChannel>> create_channel_internal();

  // setup_fanout_exchange declares a durable fanout exchange.
  boost::asio::awaitable<PoolResult<void>> setup_fanout_exchange(std::string exchange);
  // bind_queue_to_exchange checks the name against KNOWN_EXCHANGES, declares the exchange and
  // binds the queue to it.
  boost::asio::awaitable<PoolResult<void>> bind_queue_to_exchange(std::string queue,
                                                                  std::string exchange);
  // setup_queues_with_message_ttl declares the queue (dead-lettering into the dead-letter queue
  // through the default exchange) and the dead-letter queue, each with its message TTL,
  // deleting and re-creating either one that exists with other arguments.
  boost::asio::awaitable<PoolResult<void>> setup_queues_with_message_ttl(
      std::string queue, std::string dead_letter_queue, std::uint64_t queue_ttl_ms,
      std::uint64_t dead_letter_ttl_ms);
  // ensure_fanout_binding binds again, re-creating the exchange when the broker reports it
  // missing.
  boost::asio::awaitable<PoolResult<void>> ensure_fanout_binding(std::string queue,
                                                                 std::string exchange);
  // ensure_fanout_binding on a channel the caller keeps from one call to the next (it must
  // outlive the call): opened as get_healthy_channel opens one when it is not connected, and
  // replaced when a refusal closed it. A caller that binds again and again (the binding
  // maintenance) spares the broker a channel.open and a channel.close each time, and the
  // connection a channel number each time.
  boost::asio::awaitable<PoolResult<void>> ensure_fanout_binding(std::string queue,
                                                                 std::string exchange,
                                                                 AmqpChannel& channel);
  // consume opens a channel, sets its prefetch (0: no limit) and starts a consumer that must
  // acknowledge its deliveries.
  boost::asio::awaitable<PoolResult<AmqpConsumer>> consume(std::string queue,
                                                           std::string consumer_tag,
                                                           std::uint16_t prefetch_count);
  // consume with a handler: the consumer's deliveries go to `handler` on the connection's I/O
  // thread once the consumer's start_handling() is called, each run of them followed by
  // `batch_end` (see DeliveryHandler and DeliveryBatchEnd).
  boost::asio::awaitable<PoolResult<AmqpConsumer>> consume(std::string queue,
                                                           std::string consumer_tag,
                                                           std::uint16_t prefetch_count,
                                                           DeliveryHandler handler,
                                                           DeliveryBatchEnd batch_end);
  // consume_exclusive is consume (with or without handlers) as the queue's only consumer: the
  // broker refuses it while another consumer is attached, and refuses every other consumer
  // while it lives. is_held_by_another_consumer tells that refusal from other failures.
  boost::asio::awaitable<PoolResult<AmqpConsumer>> consume_exclusive(std::string queue,
                                                                     std::string consumer_tag,
                                                                     std::uint16_t prefetch_count,
                                                                     DeliveryHandler handler,
                                                                     DeliveryBatchEnd batch_end);
  // setup_fanout_with_unique_queue_ttl finds the first of "{exchange}.{base_name}",
  // "{exchange}.{base_name}-1", ... that is missing or has no consumer (the exclusive queue of
  // another connection counts as busy, as one with a consumer does), makes sure it, its
  // dead-letter queue "{queue}.dlq" and its binding are in place, and returns its name. It
  // reserves nothing: another instance may choose the same queue before this one consumes.
  boost::asio::awaitable<PoolResult<std::string>> setup_fanout_with_unique_queue_ttl(
      std::string exchange, std::string base_name, std::uint64_t queue_ttl_ms,
      std::uint64_t dead_letter_ttl_ms, std::uint32_t max_attempts);
  // consume_fanout_with_unique_queue_ttl is setup_fanout_with_unique_queue_ttl that also
  // starts the consumer, exclusive, on each queue it finds free: a queue whose exclusive
  // consume is refused because another consumer holds it by then counts as busy, and the
  // search goes on with the next name, within the same max_attempts.
  boost::asio::awaitable<PoolResult<ClaimedQueue>> consume_fanout_with_unique_queue_ttl(
      std::string exchange, std::string base_name, std::uint64_t queue_ttl_ms,
      std::uint64_t dead_letter_ttl_ms, std::uint32_t max_attempts, ConsumerSettings consumer);

 private:
  // Selection is what the search found: the queue, and its consumer when one was to be started.
  struct Selection {
    std::string queue;
    std::optional<PoolResult<AmqpConsumer>> consumer;
  };

  struct Slot {
    detail::AsyncRwLock lock;
    AmqpChannel channel;
  };

  explicit RabbitMQPool(RabbitMQPoolSettings settings);

  // Connected is a connection and the address it was made to.
  struct Connected {
    AmqpConnection connection;
    std::size_t address = 0;
  };
  // connect_round is one connection attempt over the addresses (see RabbitMQPoolSettings). Run
  // by create before the pool is shared, later under the connection's write lock.
  boost::asio::awaitable<Result<Connected>> connect_round();
  // log_node logs the node of a connection when there are several addresses.
  void log_node(std::size_t address) const;

  // declare_queue declares a queue as the topology wants it (not durable, exclusive or
  // auto-delete) on `channel`. A broker that does not permit transient queues unless they are
  // exclusive refuses that, closing the channel or the connection: the queue is then declared
  // durable instead, with the same name and arguments, on a new channel (left in `channel`),
  // with a WARN line saying why; later declarations of this pool are durable at once.
  boost::asio::awaitable<Result<QueueDeclareOk>> declare_queue(AmqpChannel& channel,
                                                               std::string queue,
                                                               const FieldTable& arguments);
  // start_consumer is consume with the given options.
  boost::asio::awaitable<PoolResult<AmqpConsumer>> start_consumer(std::string queue,
                                                                  std::string consumer_tag,
                                                                  std::uint16_t prefetch_count,
                                                                  ConsumeOptions options,
                                                                  DeliveryHandler handler,
                                                                  DeliveryBatchEnd batch_end);
  // select_unique_queue is the search of both variants; `consumer` (null: none) is what to
  // start, exclusive, on the queue found. The caller owns it and awaits the search.
  boost::asio::awaitable<PoolResult<Selection>> select_unique_queue(
      std::string exchange, std::string base_name, std::uint64_t queue_ttl_ms,
      std::uint64_t dead_letter_ttl_ms, std::uint32_t max_attempts,
      const ConsumerSettings* consumer);

  RabbitMQPoolSettings settings_;
  std::vector<std::string> addresses_;  // the URLs of settings_.url
  std::size_t next_address_ = 0;        // where the next round starts
  std::vector<std::unique_ptr<Slot>> channels_;
  detail::AsyncRwLock connection_lock_;
  std::optional<AmqpConnection> connection_;
  std::atomic<std::size_t> channel_counter_{0};
  // durable_queues_ is set once the broker refused a transient queue that is not exclusive.
  std::atomic<bool> durable_queues_{false};
};

}  // namespace tallyglass::broker
