/*
 * Hands out AMQP channels over one shared broker connection and builds fanout exchanges, queues
 * with dead-letter partners, bindings and consumers on them. A request for a channel passes
 * through reconnect_if_needed, so a dead connection is replaced on the way to the next channel.
 * Each slot has a lock for its probe channel, and connection_lock_ guards the connection; a slot's
 * lock may be held while the connection's is taken, never the reverse. A broker closes a channel
 * when it refuses a request on it, so the recovery paths go on with a new one. create fills the
 * slots and the connection that the other methods rely on.
 */
#include "broker/rabbitmq_pool.h"

#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include <boost/asio/this_coro.hpp>

#include "base/url_redaction.h"
#include "broker/amqp_url.h"

namespace tallyglass::broker {
namespace asio = boost::asio;

namespace {

// An error made from text alone has no cause, so is_held_by_another_consumer answers false for it
// whatever the text says.
QuorvantaError failure(std::string message) { return QuorvantaError::rabbitmq(std::move(message)); }

// failure with the AMQP client's error as the cause: "<context>: <cause>".
QuorvantaError failure(const std::string& context, Error cause) {
  return QuorvantaError::rabbitmq(context, std::move(cause));
}

bool contains(std::string_view text, std::string_view part) {
  return text.find(part) != std::string_view::npos;
}

// is_inequivalent_arguments: the broker refused a declaration because the object exists with
// other arguments.
bool is_inequivalent_arguments(const Error& error) {
  // The reply name is not enough, because brokers also answer PRECONDITION_FAILED to other
  // mistakes, such as acknowledging an unknown delivery tag. A match makes
  // setup_queues_with_message_ttl delete the queue, so the test has to stay narrow.
  return broker_reply_name(error) == "PRECONDITION_FAILED" &&
         contains(error.message(), "inequivalent arg");
}

std::string known_exchanges_text() { return fmt::format("{}", fmt::join(KNOWN_EXCHANGES, ", ")); }

bool is_known_exchange(std::string_view exchange) {
  // The comparison is exact: a name that differs only in case counts as unknown.
  for (auto known : KNOWN_EXCHANGES) {
    if (known == exchange) return true;
  }
  return false;
}

// says_exclusive_use is true when the broker's reply text says the queue is in exclusive use.
bool says_exclusive_use(const Error& refusal) { return contains(refusal.message(), "in exclusive use"); }

constexpr QueueDeclareOptions kQueueOptions{};  // not passive, durable, exclusive or auto-delete
// Takes the place of kQueueOptions once the broker has refused a transient queue; see
// declare_queue.
constexpr QueueDeclareOptions kDurableQueueOptions{.durable = true};

// refuses_transient_queues is true for a refusal of a transient queue that is not exclusive, as
// brokers that no longer permit such queues answer (INTERNAL_ERROR naming the feature
// transient_nonexcl_queues), whether they close the channel or the whole connection.
bool refuses_transient_queues(const Error& error) {
  // INTERNAL_ERROR also covers unrelated broker failures, so the feature name in the text decides.
  // A match switches the whole pool to durable queues.
  return broker_reply_name(error) == "INTERNAL_ERROR" &&
         contains(error.message(), "transient_nonexcl_queues");
}
// Declaring an exchange again with the same type and options changes nothing on the broker, which
// lets setup_fanout_exchange run before every binding. With other options here, the broker would
// refuse exchanges that already exist with these.
constexpr ExchangeDeclareOptions kExchangeOptions{.durable = true};
constexpr QueueDeclareOptions kPassive{.passive = true};  // asks whether the queue exists

}  // namespace

// Separates "somebody else has the queue", after which select_unique_queue tries the next name,
// from failures that must be reported. It reads the broker's answer from the wrapped cause, so a
// step that may be refused this way has to keep its cause.
bool is_held_by_another_consumer(const QuorvantaError& error) {
  const Error* cause = error.cause();
  if (cause == nullptr) return false;
  const std::string_view reply = broker_reply_name(*cause);
  // RESOURCE_LOCKED speaks for itself, but ACCESS_REFUSED is also the answer to missing
  // permissions, where trying other names would not help; hence the look at the text.
  return reply == "RESOURCE_LOCKED" || (reply == "ACCESS_REFUSED" && says_exclusive_use(*cause));
}

asio::awaitable<PoolResult<std::shared_ptr<RabbitMQPool>>> RabbitMQPool::create(
    RabbitMQPoolSettings settings) {
  if (settings.pool_size == 0) {
    // A pool without slots could never hand out a channel.
    co_return failure("Invalid pool size 0: the pool needs at least one channel slot");
  }
  std::shared_ptr<RabbitMQPool> pool(new RabbitMQPool(std::move(settings)));
  std::string shown;
  // The addresses go through redact_amqp_url before they reach the log, since AMQP URLs can carry
  // a user name and password.
  for (const std::string& address : pool->addresses_) {
    if (!shown.empty()) shown += ", ";
    shown += redact_amqp_url(address);
  }
  spdlog::info("Connecting to RabbitMQ: {}", shown);
  auto connected = co_await pool->connect_round();
  if (!connected) co_return failure("Failed to connect", connected.error());
  spdlog::info("Connected to RabbitMQ");
  pool->log_node(connected->address);
  std::optional<AmqpConnection> connection(std::move(connected->connection));

  // The channels are opened directly on the local connection: create_channel_internal cannot be
  // used yet, because connection_ is still empty. If one channel fails, the unfinished pool and
  // its connection are dropped and the caller gets only the error.
  for (std::size_t i = 0; i < pool->settings_.pool_size; ++i) {
    auto channel = co_await connection->open_channel();
    if (!channel) {
      co_return failure(fmt::format("Failed to create channel {}", i), channel.error());
    }
    spdlog::debug("Created channel {}", i);
    auto slot = std::make_unique<Slot>();
    slot->channel = std::move(*channel);
    // Slots live behind unique_ptr, so a Slot& held across a co_await does not depend on where the
    // vector keeps its elements.
    pool->channels_.push_back(std::move(slot));
  }
  pool->connection_.emplace(std::move(*connection));
  co_return pool;
}

RabbitMQPool::RabbitMQPool(RabbitMQPoolSettings settings) : settings_(std::move(settings)) {
  for (std::string_view address : split_url_list(settings_.url)) addresses_.emplace_back(address);
}

// Tries each address once, starting at next_address_, and stops at the first that connects. With
// three addresses and a start at 2, the order is 2, 0, 1. Rounds change next_address_ without a
// lock of their own: create runs one before the pool is handed out, and reconnect_if_needed holds
// the write lock.
asio::awaitable<Result<RabbitMQPool::Connected>> RabbitMQPool::connect_round() {
  const std::size_t count = addresses_.size();
  const std::size_t first = next_address_ % count;
  std::vector<Error> failures;
  for (std::size_t i = 0; i < count; ++i) {
    const std::size_t address = (first + i) % count;
    // Moved on before the attempt, so a later round starts after the last address tried, even if
    // that one connected. If address 0 of three connects and later dies, the next round begins at
    // 1. A round in which all fail ends where it started.
    next_address_ = (address + 1) % count;
    auto connection = co_await AmqpConnection::open(addresses_[address]);
    if (connection) co_return Connected{.connection = std::move(*connection), .address = address};
    // One address: its error as it is.
    if (count == 1) co_return connection.error();
    // A cancelled round ends at once; the other addresses are not tried.
    auto cancellation = co_await asio::this_coro::cancellation_state;
    if (cancellation.cancelled() != asio::cancellation_type::none) co_return connection.error();
    spdlog::warn("Failed to connect to RabbitMQ address {}: {}", redact_amqp_url(addresses_[address]),
                 connection.error().message());
    failures.push_back(connection.error());
  }
  // Reached only with two or more addresses, all of which failed. Their messages are joined in the
  // order tried, as in "first; second".
  std::string text;
  for (const Error& e : failures) {
    if (!text.empty()) text += "; ";
    text += e.message();
  }
  co_return Error(std::move(text));
}

void RabbitMQPool::log_node(std::size_t address) const {
  // With a single address there was no choice to report.
  if (addresses_.size() < 2) return;
  auto url = parse_amqp_url(addresses_[address]);
  if (!url) return;  // it connected, so it was read
  // A colon occurs in an IPv6 host but not in a name or an IPv4 address. Brackets keep it apart
  // from the port: host ::1 with port 5672 is shown as [::1]:5672.
  const bool ipv6 = url->host.find(':') != std::string::npos;
  spdlog::info("Using RabbitMQ node {}{}{}:{}", ipv6 ? "[" : "", url->host, ipv6 ? "]" : "", url->port);
}

std::size_t RabbitMQPool::next_channel_index() {
  // Round robin: three slots give 0, 1, 2, 0 and so on, and the atomic increment gives concurrent
  // callers successive turns. The division needs at least one slot, which create ensures by
  // refusing a pool size of 0.
  return channel_counter_.fetch_add(1, std::memory_order_seq_cst) % channels_.size();
}

// Returns a new channel for the caller alone, after checking one slot and repairing it if its
// channel has closed. Callers may therefore lose their channel to a broker refusal without harming
// the slot or each other.
asio::awaitable<PoolResult<AmqpChannel>> RabbitMQPool::get_healthy_channel() {
  const std::size_t index = next_channel_index();
  Slot& slot = *channels_[index];
  {
    // The inner scope releases the read lock before the write lock is requested; a task still
    // holding it would wait for itself. Several tasks can pass this check on the same slot at
    // once.
    auto read = co_await slot.lock.read();
    // The slot's own channel is never handed out: it only shows that the slot is healthy.
    if (slot.channel.is_connected()) co_return co_await create_channel_internal();
  }
  auto write = co_await slot.lock.write();
  if (slot.channel.is_connected()) {
    // Another task replaced it meanwhile.
    co_return co_await create_channel_internal();
  }
  // Two channels are opened on this path: this one stays in the slot, and the one opened at the
  // end goes to the caller. If this one fails, the slot keeps its closed channel and a later call
  // that lands on it tries again.
  auto replacement = co_await create_channel_internal();
  if (!replacement) {
    co_return failure(fmt::format("Failed to create replacement channel for slot {}: {}", index,
                                  replacement.error().to_string()));
  }
  spdlog::warn("Replaced closed channel in pool slot {} with new channel", index);
  slot.channel = std::move(*replacement);
  co_return co_await create_channel_internal();
}

// Checks under the read lock first, so that callers do not queue behind each other while the
// connection is alive.
asio::awaitable<PoolResult<void>> RabbitMQPool::reconnect_if_needed() {
  {
    auto read = co_await connection_lock_.read();
    if (connection_->is_connected()) co_return PoolResult<void>();
  }
  auto write = co_await connection_lock_.write();
  // Checked again because another task may have reconnected while this one waited for the write
  // lock. Without it, each waiting task would replace the connection the previous one had just
  // made, along with the channels opened on it.
  if (connection_->is_connected()) co_return PoolResult<void>();
  spdlog::warn("RabbitMQ connection is dead, attempting to reconnect...");
  auto connected = co_await connect_round();
  if (!connected) {
    co_return failure("Failed to reconnect to RabbitMQ", connected.error());
  }
  // The write lock ensures that no task is opening a channel on the old connection while it is
  // destroyed here. After a failed round the dead connection stays in place, so the next caller
  // tries again.
  connection_.emplace(std::move(connected->connection));
  spdlog::info("Successfully reconnected to RabbitMQ");
  log_node(connected->address);
  co_return PoolResult<void>();
}

asio::awaitable<PoolResult<AmqpChannel>> RabbitMQPool::create_channel_internal() {
  auto connected = co_await reconnect_if_needed();
  if (!connected) co_return connected.error();
  // Taken only after reconnect_if_needed has returned, because that call may need the write lock.
  // The connection can still die in between; open_channel then fails and the error goes to the
  // caller without another attempt.
  auto read = co_await connection_lock_.read();
  auto channel = co_await connection_->open_channel();
  if (!channel) co_return failure("Failed to create channel", channel.error());
  co_return std::move(*channel);
}

asio::awaitable<PoolResult<void>> RabbitMQPool::setup_fanout_exchange(std::string exchange) {
  auto channel = co_await get_healthy_channel();
  if (!channel) co_return channel.error();
  auto declared = co_await channel->exchange_declare(exchange, "fanout", kExchangeOptions);
  if (!declared) {
    co_return failure(fmt::format("Failed to declare fanout exchange {}", exchange),
                      declared.error());
  }
  spdlog::info("Declared fanout exchange: {}", exchange);
  co_return PoolResult<void>();
}

asio::awaitable<PoolResult<void>> RabbitMQPool::bind_queue_to_exchange(std::string queue,
                                                                       std::string exchange) {
  // Checked before anything is sent, so a mistyped name cannot create a stray exchange on the
  // broker.
  if (!is_known_exchange(exchange)) {
    co_return failure(
        fmt::format("Unknown exchange '{}'. Exchange must be declared in KNOWN_EXCHANGES whitelist "
                    "(common/src/rabbitmq). Known exchanges: {}",
                    exchange, known_exchanges_text()));
  }
  // Binding to a missing exchange is refused, so the exchange is declared first, whether or not it
  // exists already.
  auto declared = co_await setup_fanout_exchange(exchange);
  if (!declared) co_return declared.error();
  auto channel = co_await get_healthy_channel();
  if (!channel) co_return channel.error();
  // A fanout exchange ignores the routing key, so it is left empty.
  auto bound = co_await channel->queue_bind(queue, exchange, "");
  if (!bound) {
    co_return failure(fmt::format("Failed to bind queue {} to exchange {}", queue, exchange),
                      bound.error());
  }
  spdlog::info("Bound queue {} to exchange {}", queue, exchange);
  co_return PoolResult<void>();
}

// Declares a queue as transient until the broker refuses that kind, then as durable. `channel` may
// be replaced on the way, so callers must go on with the object they passed in. Both references
// are used across suspensions and must outlive the call.
asio::awaitable<Result<QueueDeclareOk>> RabbitMQPool::declare_queue(AmqpChannel& channel,
                                                                   std::string queue,
                                                                   const FieldTable& arguments) {
  if (!durable_queues_.load()) {
    auto declared = co_await channel.queue_declare(queue, kQueueOptions, arguments);
    // Other refusals, such as one over different arguments, go back unchanged for the caller to
    // judge.
    if (declared || !refuses_transient_queues(declared.error())) co_return declared;
    spdlog::warn(
        "The broker does not permit transient queues that are not exclusive, declaring queue {} "
        "durable instead: {}",
        queue, declared.error().message());
    // Remembered for the pool's lifetime, so later declarations skip the attempt that would cost
    // them their channel. Tasks that meet the refusal at the same time all store the same value.
    durable_queues_.store(true);
    // The refusal closed the channel, or the whole connection: a new channel (on a new
    // connection if need be) declares it.
    auto fresh = co_await create_channel_internal();
    if (!fresh) co_return fresh.error().to_error();
    channel = std::move(*fresh);
  }
  co_return co_await channel.queue_declare(queue, kDurableQueueOptions, arguments);
}

asio::awaitable<PoolResult<void>> RabbitMQPool::setup_queues_with_message_ttl(
    std::string queue, std::string dead_letter_queue, std::uint64_t queue_ttl_ms,
    std::uint64_t dead_letter_ttl_ms) {
  // The TTLs travel as signed 64-bit numbers: a larger value would arrive negative.
  constexpr auto kMaxTtl = static_cast<std::uint64_t>(INT64_MAX);
  if (queue_ttl_ms > kMaxTtl || dead_letter_ttl_ms > kMaxTtl) {
    // If both values are too large, the main queue is the one reported.
    const bool main = queue_ttl_ms > kMaxTtl;
    co_return failure(
        fmt::format("Failed to declare {} {}: message TTL {}ms is out of range (at "
                    "most {}ms)",
                    main ? "queue" : "DLQ", main ? queue : dead_letter_queue,
                    main ? queue_ttl_ms : dead_letter_ttl_ms, kMaxTtl));
  }
  auto channel = co_await get_healthy_channel();
  if (!channel) co_return channel.error();

  // Messages that expire or are rejected go through the default exchange to the dead-letter
  // queue. The TTLs are signed 64-bit values on the wire.
  const FieldTable queue_arguments{
      {"x-dead-letter-exchange", std::string()},
      {"x-dead-letter-routing-key", dead_letter_queue},
      {"x-message-ttl", static_cast<std::int64_t>(queue_ttl_ms)},
  };
  auto declared = co_await declare_queue(*channel, queue, queue_arguments);
  if (declared) {
    spdlog::info("Declared queue: {} (message TTL: {}ms)", queue, queue_ttl_ms);
  } else if (is_inequivalent_arguments(declared.error())) {
    spdlog::warn("Queue {} exists with different arguments, deleting and recreating...", queue);
    // The refused declaration closed the first channel, so the deletion and the new declaration
    // need another.
    auto migration = co_await create_channel_internal();
    if (!migration) {
      co_return failure(
          fmt::format("Failed to create migration channel: {}", migration.error().to_string()));
    }
    // A queue's arguments cannot be changed by declaring it again, so it has to be deleted first.
    // The messages still in it go with it.
    auto deleted = co_await migration->queue_delete(queue, QueueDeleteOptions{});
    if (!deleted) {
      co_return failure(fmt::format("Failed to delete queue {} during migration", queue),
                        deleted.error());
    }
    spdlog::info("Deleted queue: {}", queue);
    auto recreated = co_await declare_queue(*migration, queue, queue_arguments);
    if (!recreated) {
      co_return failure(fmt::format("Failed to recreate queue {}", queue), recreated.error());
    }
    spdlog::info("Recreated queue: {} with message TTL: {}ms", queue, queue_ttl_ms);
  } else {
    co_return failure(fmt::format("Failed to declare queue {}", queue), declared.error());
  }

  const FieldTable dead_letter_arguments{
      {"x-message-ttl", static_cast<std::int64_t>(dead_letter_ttl_ms)},
  };
  // A separate channel, because the first one may have been closed by a refusal above. If the main
  // queue turned the pool to durable queues, this declaration is durable from its first attempt.
  auto dlq_channel = co_await create_channel_internal();
  if (!dlq_channel) {
    co_return failure(
        fmt::format("Failed to create DLQ channel: {}", dlq_channel.error().to_string()));
  }
  // This queue gets a TTL but no dead-letter target of its own, so messages that expire here are
  // dropped.
  auto dlq_declared = co_await declare_queue(*dlq_channel, dead_letter_queue, dead_letter_arguments);
  if (dlq_declared) {
    spdlog::info("Declared DLQ: {} (TTL: {}ms)", dead_letter_queue, dead_letter_ttl_ms);
  } else if (is_inequivalent_arguments(dlq_declared.error())) {
    spdlog::warn("DLQ {} exists with different arguments, deleting and recreating...",
                 dead_letter_queue);
    auto migration = co_await create_channel_internal();
    if (!migration) {
      co_return failure(fmt::format("Failed to create migration channel for DLQ: {}",
                                    migration.error().to_string()));
    }
    auto deleted = co_await migration->queue_delete(dead_letter_queue, QueueDeleteOptions{});
    if (!deleted) {
      co_return failure(fmt::format("Failed to delete DLQ {} during migration", dead_letter_queue),
                        deleted.error());
    }
    spdlog::info("Deleted DLQ: {}", dead_letter_queue);
    auto recreated = co_await declare_queue(*migration, dead_letter_queue, dead_letter_arguments);
    if (!recreated) {
      co_return failure(fmt::format("Failed to recreate DLQ {}", dead_letter_queue),
                        recreated.error());
    }
    spdlog::info("Recreated DLQ: {} with TTL: {}ms", dead_letter_queue, dead_letter_ttl_ms);
  } else {
    co_return failure(fmt::format("Failed to declare DLQ {}", dead_letter_queue),
                      dlq_declared.error());
  }
  co_return PoolResult<void>();
}

asio::awaitable<PoolResult<void>> RabbitMQPool::ensure_fanout_binding(std::string queue,
                                                                      std::string exchange) {
  AmqpChannel channel;  // a fresh one, closed when the call ends
  auto ensuring = ensure_fanout_binding(std::move(queue), std::move(exchange), channel);
  co_return co_await std::move(ensuring);
}

// Binds first and repairs only if the exchange is missing, so the usual case costs one request.
// The caller can keep `channel` between calls: an open one is used again, and an empty or closed
// one is replaced.
asio::awaitable<PoolResult<void>> RabbitMQPool::ensure_fanout_binding(std::string queue,
                                                                      std::string exchange,
                                                                      AmqpChannel& channel) {
  if (!channel.is_connected()) {
    auto fresh = co_await get_healthy_channel();
    if (!fresh) co_return fresh.error();
    channel = std::move(*fresh);
  }
  auto bound = co_await channel.queue_bind(queue, exchange, "");
  if (bound) {
    spdlog::debug("Verified binding: queue {} -> exchange {}", queue, exchange);
    co_return PoolResult<void>();
  }
  const Error refusal = bound.error();
  // A missing queue is answered with NOT_FOUND as well. Declaring the exchange then changes
  // nothing for the queue, and the second bind fails and is reported.
  if (broker_reply_name(refusal) != "NOT_FOUND" && !contains(refusal.message(), "no exchange")) {
    co_return failure(fmt::format("Failed to bind queue {} to exchange {}", queue, exchange),
                      refusal);
  }
  spdlog::info("Exchange {} not found while binding queue {}, re-creating exchange", exchange,
               queue);
  auto declared = co_await setup_fanout_exchange(exchange);
  if (!declared) co_return declared.error();
  // The refused bind closed the channel.
  auto retry_channel = co_await get_healthy_channel();
  if (!retry_channel) co_return retry_channel.error();
  channel = std::move(*retry_channel);
  auto rebound = co_await channel.queue_bind(queue, exchange, "");
  if (!rebound) {
    co_return failure(
        fmt::format("Failed to bind queue {} to exchange {} after re-creating", queue, exchange),
        rebound.error());
  }
  spdlog::info("Re-established binding: queue {} -> exchange {}", queue, exchange);
  co_return PoolResult<void>();
}

asio::awaitable<PoolResult<AmqpConsumer>> RabbitMQPool::consume(std::string queue,
                                                                std::string consumer_tag,
                                                                std::uint16_t prefetch_count) {
  // Named: GCC 12 and the temporaries of a co_await expression.
  DeliveryHandler no_handler;
  // Both callbacks stay empty, which makes start_consumer choose the form of basic_consume without
  // them.
  DeliveryBatchEnd no_batch_end;
  auto starting = consume(std::move(queue), std::move(consumer_tag), prefetch_count,
                          std::move(no_handler), std::move(no_batch_end));
  co_return co_await std::move(starting);
}

asio::awaitable<PoolResult<AmqpConsumer>> RabbitMQPool::consume(std::string queue,
                                                                std::string consumer_tag,
                                                                std::uint16_t prefetch_count,
                                                                DeliveryHandler handler,
                                                                DeliveryBatchEnd batch_end) {
  auto starting = start_consumer(std::move(queue), std::move(consumer_tag), prefetch_count,
                                 ConsumeOptions{}, std::move(handler), std::move(batch_end));
  co_return co_await std::move(starting);
}

asio::awaitable<PoolResult<AmqpConsumer>> RabbitMQPool::consume_exclusive(
    std::string queue, std::string consumer_tag, std::uint16_t prefetch_count,
    DeliveryHandler handler, DeliveryBatchEnd batch_end) {
  auto starting = start_consumer(std::move(queue), std::move(consumer_tag), prefetch_count,
                                 ConsumeOptions{.exclusive = true}, std::move(handler),
                                 std::move(batch_end));
  co_return co_await std::move(starting);
}

asio::awaitable<PoolResult<AmqpConsumer>> RabbitMQPool::start_consumer(
    std::string queue, std::string consumer_tag, std::uint16_t prefetch_count,
    ConsumeOptions options, DeliveryHandler handler, DeliveryBatchEnd batch_end) {
  // The consumer gets a channel of its own, so its prefetch limit and a refusal of its consume do
  // not touch other work.
  auto channel = co_await create_channel_internal();
  if (!channel) co_return channel.error();
  // Must come before basic_consume: the broker starts delivering as soon as the consumer exists,
  // and the limit would come too late for it. A prefetch count of 0 means no limit in AMQP.
  auto qos = co_await channel->basic_qos(prefetch_count);
  if (!qos) co_return failure("Failed to set QoS", qos.error());
  // Named first: GCC 12 and the temporaries of a co_await expression.
  auto starting = handler ? channel->basic_consume(queue, consumer_tag, options, std::move(handler),
                                                   std::move(batch_end))
                          : channel->basic_consume(queue, consumer_tag, options);
  auto consumer = co_await std::move(starting);
  if (!consumer) {
    co_return failure("Failed to start consuming", consumer.error());
  }
  spdlog::info("Started consuming from queue: {} (prefetch: {})", queue, prefetch_count);
  co_return std::move(*consumer);
}

asio::awaitable<PoolResult<std::string>> RabbitMQPool::setup_fanout_with_unique_queue_ttl(
    std::string exchange, std::string base_name, std::uint64_t queue_ttl_ms,
    std::uint64_t dead_letter_ttl_ms, std::uint32_t max_attempts) {
  // The null consumer means the queue is chosen and set up but not held, so another instance can
  // still pick it before the caller starts consuming.
  auto selecting = select_unique_queue(std::move(exchange), std::move(base_name), queue_ttl_ms,
                                       dead_letter_ttl_ms, max_attempts, nullptr);
  auto selected = co_await std::move(selecting);
  if (!selected) co_return selected.error();
  co_return std::move(selected->queue);
}

asio::awaitable<PoolResult<ClaimedQueue>> RabbitMQPool::consume_fanout_with_unique_queue_ttl(
    std::string exchange, std::string base_name, std::uint64_t queue_ttl_ms,
    std::uint64_t dead_letter_ttl_ms, std::uint32_t max_attempts, ConsumerSettings consumer) {
  // The pointer refers to this coroutine's own parameter, which stays alive in its frame while the
  // selection is awaited.
  auto selecting = select_unique_queue(std::move(exchange), std::move(base_name), queue_ttl_ms,
                                       dead_letter_ttl_ms, max_attempts, &consumer);
  auto selected = co_await std::move(selecting);
  if (!selected) co_return selected.error();
  // The consumer is present here, because select_unique_queue fills it in every successful
  // selection made with a non-null `consumer`.
  ClaimedQueue claimed{.queue = std::move(selected->queue),
                       .consumer = std::move(*selected->consumer)};
  co_return std::move(claimed);
}

// Walks through numbered names until it finds a queue that is missing or has no consumers, brings
// its setup up to date and, if asked, claims it with an exclusive consume. The counter moves on
// only when a queue is held by somebody else; any other failure before the consume step ends the
// search.
asio::awaitable<PoolResult<RabbitMQPool::Selection>> RabbitMQPool::select_unique_queue(
    std::string exchange, std::string base_name, std::uint64_t queue_ttl_ms,
    std::uint64_t dead_letter_ttl_ms, std::uint32_t max_attempts,
    const ConsumerSettings* consumer) {
  auto declared = co_await setup_fanout_exchange(exchange);
  if (!declared) co_return declared.error();

  for (std::uint32_t attempt = 0;;) {
    const std::string candidate =
        attempt == 0 ? base_name : fmt::format("{}-{}", base_name, attempt);
    // With exchange "events" and base "worker", the first try is "events.worker" with
    // "events.worker.dlq", and the second is "events.worker-1" with "events.worker-1.dlq".
    const std::string queue = fmt::format("{}.{}", exchange, candidate);
    const std::string dead_letter_queue = fmt::format("{}.dlq", queue);

    // Fetched anew for each name, because a refused passive declaration closes its channel.
    auto channel = co_await get_healthy_channel();
    if (!channel) co_return channel.error();
    auto existing = co_await channel->queue_declare(queue, kPassive);
    if (!existing && broker_reply_name(existing.error()) == "RESOURCE_LOCKED") {
      // The exclusive queue of another connection: held as surely as one with a consumer.
      spdlog::debug("Queue '{}' is held exclusively by another connection, trying next", queue);
      // With max_attempts 3 the names tried end in no suffix, -1 and -2. With 0 the base name is
      // still tried once, as the limit is checked only after a name turns out to be taken.
      if (++attempt >= max_attempts) break;
      continue;
    }
    if (existing && existing->consumer_count > 0) {
      spdlog::debug("Queue '{}' has {} active consumers, trying next", queue,
                    existing->consumer_count);
      if (++attempt >= max_attempts) break;
      continue;
    }
    if (existing) {
      spdlog::info(
          "Found available queue '{}' (exists, {} consumers) - ensuring queue/DLQ config is "
          "current",
          queue, existing->consumer_count);
    } else if (broker_reply_name(existing.error()) != "NOT_FOUND") {
      co_return failure(fmt::format("Failed to check queue '{}'", queue), existing.error());
    }
    // Runs for existing queues too: one left idle with other TTLs is deleted and created again
    // here, which is why queues with consumers were passed over above.
    auto queues = co_await setup_queues_with_message_ttl(queue, dead_letter_queue, queue_ttl_ms,
                                                         dead_letter_ttl_ms);
    if (!queues) co_return queues.error();
    auto bound = co_await bind_queue_to_exchange(queue, exchange);
    if (!bound) co_return bound.error();
    if (!existing) {
      spdlog::info("Created new queue '{}' for consumer '{}' (message TTL: {}ms)", queue, candidate,
                   queue_ttl_ms);
    }
    Selection selection{.queue = queue, .consumer = std::nullopt};
    if (consumer != nullptr) {
      // Another instance may have found the same queue free meanwhile: of the exclusive
      // consumes the broker lets one in and refuses the others, which try the next name.
      DeliveryHandler handler = consumer->handler;
      // The callbacks are copied rather than moved out of `consumer`, since a later name may need
      // them again.
      DeliveryBatchEnd batch_end = consumer->batch_end;
      auto starting = start_consumer(queue, consumer->consumer_tag, consumer->prefetch_count,
                                     ConsumeOptions{.exclusive = true}, std::move(handler),
                                     std::move(batch_end));
      auto started = co_await std::move(starting);
      if (!started && is_held_by_another_consumer(started.error())) {
        spdlog::debug("Queue '{}' is held by another consumer, trying next", queue);
        if (++attempt >= max_attempts) break;
        continue;
      }
      // The outcome is stored unchecked, so a failure other than a held queue also ends the search
      // and travels in the selection beside the queue's name.
      selection.consumer.emplace(std::move(started));
    }
    co_return std::move(selection);
  }
  co_return failure(fmt::format("Could not find available queue after {} attempts (base: {})",
                                max_attempts, base_name));
}

}  // namespace tallyglass::broker
