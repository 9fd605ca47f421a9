// alert_consumer.h: AlertConsumer, the alert source that consumes EvaluatedAlert records from a
// fanout exchange of the message broker through a queue of its own, forwards each one to the
// main loop as an Evaluated event and acknowledges it, rejects what it cannot read (the broker
// moves it to the dead-letter queue), reconnects 5 seconds after every failure, and stops on
// the shutdown signal. A second task re-binds the queue every 5 minutes (or as configured).
//
//   auto consumer = co_await tallyglass::AlertConsumer::create(url, exchange, "terminal", 10, journal);
//   if (!consumer) return Error::wrap("Failed to create alert consumer", consumer.error());
//   spdlog::info("Consumer created for queue: {}", consumer->queue_name());
//   Result<void> end = co_await std::move(*consumer).run(std::move(sender), reader);
//   // end: success after a shutdown; an error only when the one-time queue setup failed
//
// One run:
// 1. Queue setup, once: the exchange, a free queue among "{exchange}.tallyglass-{id}",
//    "...-1" to "...-9" (5-second message TTL) with its dead-letter queue (60 seconds) and the
//    binding, and its consumer. The queue is the run's own: its consumer is exclusive, so an
//    instance started at the same moment that found the same queue free is refused by the
//    broker and goes on to the next name. A failure of the search ends the run with "Failed to
//    setup fanout consumer queue" over the cause; the caller logs and reports it. (With the
//    signal raised before the run, the queue is only set up, and nothing consumed.)
// 2. The life cycle every source follows (source_lifecycle.h), with the binding maintenance as
//    its companion: at once and then every period (5 minutes unless `binding_check_period`
//    says otherwise, "Started periodic binding maintenance task (every 5 minutes)") the queue's
//    binding is checked and made again (re-declaring the exchange when it is missing). The
//    broker gives a consumer no notice when its binding goes with a deleted exchange, so this
//    check is what bounds the records lost then: about one period (a period of 5 seconds, the
//    queue's message time-to-live, loses about what the queue would have dropped anyway). While
//    the broker is unreachable each check fails with one WARN line (its pool call tries one
//    reconnection); a check that has no answer within the period (10 seconds at most) is given
//    up, and checks never pile up or hold up the end of the run.
// 3. Each attempt: the first takes the setup's consumer, later ones consume the queue again,
//    exclusive (Connected); deliveries are handled one at a time in arrival order (Evaluated
//    then ack; an unreadable body is nacked without requeue); a failure is logged here and
//    sent as an Error event, then the life cycle sends Disconnected and waits 5 seconds. A
//    queue another consumer took meanwhile is never shared: it is chosen again at once, by
//    the same search (WARN line), and the maintenance moves to the queue chosen. A queue that
//    is gone is set up again at once, in the same attempt, with a WARN line: when a consume is
//    refused because the broker forgot it (a restart), and when the broker cancels the
//    consumer because it was deleted (the client announces consumer_cancel_notify, so the
//    cancel reaches it; Disconnected is sent, then Connected once consuming again). Only a
//    set-up that fails waits the 5 seconds; a consumer cancelled again within 5 seconds of
//    the last such replacement ends the attempt as any failure does.
//
// The run's own steps run on a strand of the caller's executor. The deliveries are handled
// where they arrive, on the broker connection's I/O thread, one at a time in arrival order
// (the shutdown signal looked at before each is taken); the events of each run of deliveries
// that arrived together are sent on in one go and only then are those deliveries acknowledged.
// This spares each delivery two hand-overs between threads and wakes the main loop once per
// run; the run itself only waits for the consumer's end, an error or the signal. The
// maintenance task is the life cycle's companion: it is cancelled and waited for before run returns.
//
// A delivery is acknowledged only once its event is in the event channel. While the channel is
// full the deliveries are held unacknowledged, so the prefetch limit stops the broker and the
// backlog stays in the queue (where the queue's time-to-live dead-letters what waits too long);
// the run waits for room and then has the held ones sent on and acknowledged. A body over
// kMaxMessageBytes is never buffered: the delivery is rejected without requeue (the broker
// dead-letters it), with a WARN line naming the queue and the size.
//
// A shutdown is never held up by the broker: the broker calls of the run are raced against the
// signal and cancelled once it is raised (a queue setup under way then gets 150 ms more to
// finish; one started with the signal already raised, up to the 5-second reconnect delay, so
// that the queue is still set up). A cancelled call ends at once, and the maintenance task is
// cancelled and waited for, so nothing of the run outlives it (amqp_connection.h).
#pragma once

#include "base/child_task.h"
#include "base/error.h"
#include "broker/rabbitmq_pool.h"
#include "sources/event_stream.h"
#include "sources/message_journal.h"
#include "sources/shutdown_signal.h"

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace tallyglass {

// The fixed values of the broker source.
inline constexpr std::size_t kConsumerPoolSize = 1;
inline constexpr std::uint64_t kConsumerQueueTtlMs = 5000;
inline constexpr std::uint64_t kConsumerDeadLetterTtlMs = 60000;
inline constexpr std::uint32_t kConsumerQueueCandidates = 10;
// The binding maintenance's period when none is configured.
inline constexpr std::chrono::seconds kDefaultBindingCheckPeriod{300};

class AlertConsumer {
 public:
  // create builds the pool (one channel slot), which connects to the broker. Fails with
  // "Failed to create RabbitMQ pool" over the pool's error. (Named create: `new` is a keyword.)
  // The body of every delivery that reads as an EvaluatedAlert is handed to the journal, when
  // there is one. The binding maintenance checks every `binding_check_period` (at least 1 s).
  static boost::asio::awaitable<Result<AlertConsumer>> create(
      std::string url, std::string exchange, std::string consumer_id, std::uint16_t prefetch_count,
      std::shared_ptr<MessageJournal> journal,
      std::chrono::seconds binding_check_period = kDefaultBindingCheckPeriod);

  AlertConsumer(AlertConsumer&&) noexcept = default;
  AlertConsumer& operator=(AlertConsumer&&) noexcept = default;
  AlertConsumer(const AlertConsumer&) = delete;
  AlertConsumer& operator=(const AlertConsumer&) = delete;

  // queue_name is the base name "tallyglass-{consumer_id}", also the consumer tag. The queue
  // actually consumed from is chosen by run.
  std::string queue_name() const;
  const std::string& exchange() const { return exchange_; }
  const std::shared_ptr<broker::RabbitMQPool>& pool() const { return pool_; }

  // run is the source's life (see the banner). Success after a shutdown; an error when the
  // queue setup failed. Dropping the sender at its end closes the event channel.
  boost::asio::awaitable<Result<void>> run(EventSender sender, ShutdownReader signal) &&;

  // maintain_binding is the binding maintenance of one queue, as the run has it done (see the
  // banner): ensure_fanout_binding at once and then every `period` (at least 1 s), with a WARN
  // line for each check that fails or is given up, on a kept channel; ends when cancelled.
  static boost::asio::awaitable<void> maintain_binding(std::shared_ptr<broker::RabbitMQPool> pool,
                                                       std::string queue, std::string exchange,
                                                       std::chrono::seconds period);

 private:
  class ConsumedQueue;
  struct QueueChoice;

  AlertConsumer(std::string exchange, std::string consumer_id,
                std::shared_ptr<broker::RabbitMQPool> pool, std::uint16_t prefetch_count,
                std::shared_ptr<MessageJournal> journal, std::chrono::seconds binding_check_period)
      : exchange_(std::move(exchange)),
        consumer_id_(std::move(consumer_id)),
        pool_(std::move(pool)),
        prefetch_count_(prefetch_count),
        journal_(std::move(journal)),
        binding_check_period_(binding_check_period) {}

  boost::asio::awaitable<Result<void>> run_on_strand(EventSender& sender, ShutdownReader& signal);
  // consume_once is one attempt of the life cycle: consume_queue, once more at once when the
  // broker cancelled the consumer (its queue was deleted), at most once per reconnect delay.
  boost::asio::awaitable<Result<void>> consume_once(EventSender& sender, ShutdownReader& signal,
                                                    ConsumedQueue& queue, QueueChoice& choice,
                                                    std::string base);
  // consume_queue takes the consumer the setup started, or consumes the queue again, or
  // chooses a queue again (at once) when it is gone or another consumer holds it; then consumes
  // until the signal (success) or a failure. `cancelled_by_broker` is set when the consumer's
  // stream ended because the broker cancelled it.
  boost::asio::awaitable<Result<void>> consume_queue(EventSender& sender, ShutdownReader& signal,
                                                     ConsumedQueue& queue, QueueChoice& choice,
                                                     std::string base, bool& cancelled_by_broker);
  // maintain_bindings is the life cycle's companion: maintain_binding of the queue consumed
  // from, started again when the run moves to another queue; ends when cancelled.
  static boost::asio::awaitable<void> maintain_bindings(std::shared_ptr<broker::RabbitMQPool> pool,
                                                        std::string exchange,
                                                        std::shared_ptr<ConsumedQueue> queue,
                                                        std::chrono::seconds period);

  std::string exchange_;
  std::string consumer_id_;
  std::shared_ptr<broker::RabbitMQPool> pool_;
  std::uint16_t prefetch_count_ = 0;
  std::shared_ptr<MessageJournal> journal_;
  std::chrono::seconds binding_check_period_ = kDefaultBindingCheckPeriod;
};

}  // namespace tallyglass
