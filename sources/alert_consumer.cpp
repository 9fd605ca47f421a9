#include "sources/alert_consumer.h"

#include "base/log_quote.h"
#include "base/message_limit.h"

#include "records/alert.h"
#include "sources/event_batch.h"
#include "sources/source_lifecycle.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include <algorithm>
#include <chrono>
#include <deque>
#include <limits>
#include <memory>
#include <mutex>
#include <optional>
#include <string_view>
#include <utility>

namespace tallyglass {

namespace asio = boost::asio;
using asio::awaitable;
using asio::use_awaitable;
using namespace asio::experimental::awaitable_operators;

namespace {

// A queue setup under way when the shutdown signal is raised gets this long to finish, so that
// the queue is in place for the next run; then it is cancelled like any other broker call.
constexpr std::chrono::milliseconds kSetupGraceOnShutdown{150};

// binding_maintenance_start is the line that announces the maintenance, naming its period in
// whole minutes when it is some ("(every 5 minutes)" for the default), else in seconds.
std::string binding_maintenance_start(std::chrono::seconds period) {
  const auto count = period.count();
  const bool minutes = count % 60 == 0;
  const auto shown = minutes ? count / 60 : count;
  return fmt::format("Started periodic binding maintenance task (every {} {}{})", shown,
                     minutes ? "minute" : "second", shown == 1 ? "" : "s");
}

// check_limit is how long one binding check may take before it is given up (see
// maintain_binding): the period, and never more than one broker call's bound (each call of a
// check is bounded by that already; a check that needs several, a reconnection, is given up
// with the first of them unanswered).
std::chrono::seconds check_limit(std::chrono::seconds period) {
  return std::min(period, std::chrono::duration_cast<std::chrono::seconds>(broker::kBrokerCallLimit));
}

// unless_stopped runs `work`, a broker call, as a task of its own and waits for its result,
// or, once the shutdown signal is raised, for at most `grace` more: then the call is cancelled
// and waited for (a cancelled broker call ends at once, see amqp_connection.h). Nothing when
// the call was cancelled.
template <class X>
awaitable<std::optional<broker::PoolResult<X>>> unless_stopped(awaitable<broker::PoolResult<X>> work,
                                                               ShutdownReader& signal,
                                                               std::chrono::milliseconds grace) {
  auto executor = co_await asio::this_coro::executor;  // the run's strand
  auto task = ChildTask<broker::PoolResult<X>>::spawn(executor, std::move(work), "Broker call failed");
  co_await (task.wait() || wait_until_raised(signal));
  if (!task.done()) {
    asio::steady_timer limit(executor, grace);
    co_await (task.wait() || limit.async_wait(asio::as_tuple(use_awaitable)));
    if (!task.done()) {
      task.cancel();
      co_await task.wait();
      co_return std::nullopt;
    }
  }
  auto taken = task.take();
  if (!taken) {
    co_return broker::PoolResult<X>(broker::QuorvantaError::rabbitmq(taken.error().full_text()));
  }
  co_return std::move(*taken);
}

// The broker calls of the run, each owning its pool handle and its texts.
awaitable<broker::PoolResult<std::string>> setup_queue(std::shared_ptr<broker::RabbitMQPool> pool,
                                                       std::string exchange, std::string base) {
  co_return co_await pool->setup_fanout_with_unique_queue_ttl(
      exchange, base, kConsumerQueueTtlMs, kConsumerDeadLetterTtlMs, kConsumerQueueCandidates);
}

// claim_queue is the setup that also starts the consumer: the first free queue whose exclusive
// consume the broker lets in.
awaitable<broker::PoolResult<broker::ClaimedQueue>> claim_queue(
    std::shared_ptr<broker::RabbitMQPool> pool, std::string exchange, std::string base,
    std::uint16_t prefetch_count, broker::DeliveryHandler handler, broker::DeliveryBatchEnd run_end) {
  broker::ConsumerSettings consumer{.consumer_tag = base,
                                    .prefetch_count = prefetch_count,
                                    .handler = std::move(handler),
                                    .batch_end = std::move(run_end)};
  auto claiming = pool->consume_fanout_with_unique_queue_ttl(
      exchange, base, kConsumerQueueTtlMs, kConsumerDeadLetterTtlMs, kConsumerQueueCandidates,
      std::move(consumer));
  co_return co_await std::move(claiming);
}

// start_consumer consumes the queue as its only consumer.
awaitable<broker::PoolResult<broker::AmqpConsumer>> start_consumer(
    std::shared_ptr<broker::RabbitMQPool> pool, std::string queue, std::string tag,
    std::uint16_t prefetch_count, broker::DeliveryHandler handler, broker::DeliveryBatchEnd run_end) {
  auto starting =
      pool->consume_exclusive(queue, tag, prefetch_count, std::move(handler), std::move(run_end));
  co_return co_await std::move(starting);
}

// queue_is_missing is true for a consume the broker refused because the queue does not exist.
bool queue_is_missing(const broker::QuorvantaError& error) {
  const Error* cause = error.cause();
  return cause != nullptr && broker::broker_reply_name(*cause) == "NOT_FOUND" &&
         cause->full_text().find("no queue") != std::string::npos;
}

// wake_on_change wakes the consumer's wait each time the signal changes, until every writer is
// gone (the signal can then no longer change) or it is cancelled. It lets the watch of the
// consumer wait on the consumer alone.
awaitable<void> wake_on_change(ShutdownReader& signal, broker::ConsumerWaker waker) {
  for (;;) {
    const bool stored = co_await signal.changed();
    if (!stored) co_return;
    waker.wake();
  }
}

// DeliverySession is what the delivery handler of one consumer, called on the connection's I/O
// thread, shares with the run: where the deliveries go. Each run of deliveries that arrived
// together is read one at a time in arrival order (the signal looked at before each is taken);
// at the end of the run its Evaluated events go into the event channel, as many as it has room
// for, and only the deliveries whose events are in the channel are settled: an unreadable or
// oversized body rejected (the broker dead-letters it), the readable ones acknowledged.
//
// What the channel has no room for is held here, unacknowledged, and so are the deliveries that
// come after it, in order: with the prefetch limit reached the broker sends no more, and the
// backlog stays in the queue. The run learns that the session is blocked through the
// consumer's waker, waits for room in the channel and then asks the I/O thread for another
// batch end (request_batch_end), which forwards and settles what now fits; every settlement is
// written by the I/O thread, in delivery order. A consumer without a prefetch limit (or with a
// limit above the channel's capacity) could still be handed more than that: once the held
// deliveries reach the channel's capacity the handler stops taking any, and the run gives the
// consumer up and starts a new one after the reconnect delay (the broker delivers the
// unacknowledged ones again).
//
// The run closes the session when the consumer's session ends, on every way out: the events
// that fit are sent on then (a run under way when the channel or connection closes), what does
// not fit is dropped unacknowledged for the broker to deliver again, and nothing more is taken.
class DeliverySession {
 public:
  DeliverySession(const EventSender& sender, const ShutdownReader& signal, MessageJournal* journal,
                  std::string queue)
      : sender_(&sender), signal_(signal), journal_(journal), queue_(std::move(queue)) {}

  // set_queue names the queue the deliveries come from, when it is chosen after the session
  // was made (before the handler takes deliveries).
  void set_queue(std::string queue) {
    std::lock_guard lock(mutex_);
    queue_ = std::move(queue);
  }

  // set_waker gives the session the consumer's waker, before the handler takes deliveries.
  void set_waker(broker::ConsumerWaker waker) {
    std::lock_guard lock(mutex_);
    waker_ = std::move(waker);
  }

  // close sends on the held events that fit; their deliveries are still acknowledged by a batch
  // end that comes after (a run under way), the rest is left unacknowledged.
  void close() {
    std::lock_guard lock(mutex_);
    if (sender_ != nullptr) forward_fitting();
    sender_ = nullptr;
    journal_ = nullptr;
  }

  // handle reads one delivery; Stop leaves it (and every later one) unacknowledged, for the
  // broker to give to the next consumer of the queue.
  broker::HandlerNext handle(const broker::Delivery& delivery) {
    std::lock_guard lock(mutex_);
    if (sender_ == nullptr || signal_.is_raised()) return broker::HandlerNext::Stop;
    if (pending_.size() >= kEventChannelCapacity) {
      overflowed_ = true;
      if (waker_) waker_->wake();
      return broker::HandlerNext::Stop;
    }
    if (delivery.body_dropped) {
      spdlog::warn("Rejected a message of {} bytes from queue {}: over the limit of {} bytes",
                   delivery.body_size, queue_, kMaxMessageBytes);
      pending_.push_back({std::nullopt, delivery.delivery_tag, false});
      return broker::HandlerNext::Continue;
    }
    auto alert = EvaluatedAlert::from_json_bytes(delivery.body);
    if (alert) {
      if (journal_ != nullptr) journal_->record(delivery.body);
      pending_.push_back({AlertEvent{AlertEvent::Evaluated{std::move(*alert)}}, delivery.delivery_tag, false});
    } else {
      const Error failure = alert.error().to_error();
      spdlog::error("Failed to parse evaluated alert: {}", quote_for_log(failure.full_text()));
      pending_.push_back({std::nullopt, delivery.delivery_tag, false});
    }
    return broker::HandlerNext::Continue;
  }

  // end_run sends on the events that fit into the channel, then settles their deliveries.
  void end_run(broker::DeliveryAcks& acks) {
    std::vector<std::uint64_t> rejected;
    std::optional<std::uint64_t> last_accepted;
    int accepted = 0;
    {
      std::lock_guard lock(mutex_);
      batch_end_requested_ = false;
      const bool closed = sender_ == nullptr;
      if (!closed) forward_fitting();
      // Settled in delivery order, up to the first delivery whose event is still held.
      while (!pending_.empty() && !pending_.front().event) {
        const Pending& front = pending_.front();
        if (front.sent) {
          last_accepted = front.tag;
          ++accepted;
        } else {
          rejected.push_back(front.tag);
        }
        pending_.pop_front();
      }
      if (closed) pending_.clear();  // never sent: the broker delivers them again
      blocked_ = !pending_.empty();
      // The run waits for room while deliveries are held (again, after a batch end it asked
      // for that found the channel full once more).
      if (blocked_ && waker_) waker_->wake();
    }
    // Rejections one by one; then one ack for the readable deliveries sent on, "multiple" up to
    // the last of them when there are several. The consumer's channel is its own and every
    // delivery before them is settled already (the held ones come after all of them), so that
    // ack covers exactly the deliveries whose events are in the channel.
    for (std::uint64_t tag : rejected) (void)acks.nack(tag, false, false);
    if (!last_accepted) return;
    if (auto acked = acks.ack(*last_accepted, accepted > 1); !acked) {
      for (int i = 0; i < accepted; ++i) {
        spdlog::error("Failed to ack message: {}", acked.error().full_text());
      }
    }
  }

  // needs_room is true while deliveries wait for room in the channel and no batch end has been
  // asked for since.
  bool needs_room() {
    std::lock_guard lock(mutex_);
    return blocked_ && !batch_end_requested_;
  }

  // batch_end_requested notes that the run asked the I/O thread for a batch end.
  void batch_end_requested() {
    std::lock_guard lock(mutex_);
    batch_end_requested_ = true;
  }

  // overflowed is true once the handler stopped because too many deliveries were held.
  bool overflowed() {
    std::lock_guard lock(mutex_);
    return overflowed_;
  }

 private:
  struct Pending {
    std::optional<AlertEvent> event;  // none and not sent: rejected without requeue
    std::uint64_t tag;
    bool sent = false;  // the event is in the channel
  };

  // forward_fitting sends on the held events, in order, as many as the channel has room for
  // (send_fitting), and marks their deliveries sent. Under the lock.
  void forward_fitting() {
    if (sender_->room() == 0) return;  // nothing fits: the held events stay where they are
    std::vector<Pending*> holding;
    std::vector<AlertEvent> events;
    for (Pending& pending : pending_) {
      if (!pending.event) continue;
      holding.push_back(&pending);
      events.push_back(std::move(*pending.event));
    }
    const std::size_t sent = send_fitting(*sender_, events);
    for (std::size_t i = 0; i < holding.size(); ++i) {
      if (i < sent) {
        holding[i]->event.reset();
        holding[i]->sent = true;
      } else {
        holding[i]->event = std::move(events[i - sent]);
      }
    }
  }

  std::mutex mutex_;
  const EventSender* sender_;  // null once closed
  ShutdownReader signal_;      // a reader of its own: read on the I/O thread
  MessageJournal* journal_;
  std::string queue_;
  std::optional<broker::ConsumerWaker> waker_;
  std::deque<Pending> pending_;  // read, not yet sent on and settled, in arrival order
  bool blocked_ = false;         // pending_ waits for room in the channel
  bool batch_end_requested_ = false;
  bool overflowed_ = false;
};

// SessionCloser closes a delivery session when the scope that owns the consumer attempt ends.
class SessionCloser {
 public:
  explicit SessionCloser(std::shared_ptr<DeliverySession> session) : session_(std::move(session)) {}
  ~SessionCloser() { session_->close(); }
  SessionCloser(const SessionCloser&) = delete;
  SessionCloser& operator=(const SessionCloser&) = delete;

 private:
  std::shared_ptr<DeliverySession> session_;
};

// The consumer's handlers own the session, which outlives a consume given up on shutdown.
broker::DeliveryHandler delivery_handler(const std::shared_ptr<DeliverySession>& session) {
  return [session](const broker::Delivery& delivery, broker::DeliveryAcks&) {
    return session->handle(delivery);
  };
}

broker::DeliveryBatchEnd delivery_run_end(const std::shared_ptr<DeliverySession>& session) {
  return [session](broker::DeliveryAcks& acks) { session->end_run(acks); };
}

// watch_consumer waits for the end of a consumer whose deliveries the I/O thread handles: the
// signal raised (looked at first, as before each delivery), an error, or the broker's cancel.
// While deliveries wait for room in the event channel, it waits for that room too and then has
// the I/O thread send them on.
awaitable<Result<void>> watch_consumer(broker::AmqpConsumer& consumer, const EventSender& sender,
                                     ShutdownReader& signal, DeliverySession& session,
                                     bool& cancelled_by_broker) {
  for (;;) {
    if (signal.is_raised()) {
      spdlog::info("Shutdown signal received");
      co_return Result<void>{};
    }
    if (session.overflowed()) {
      spdlog::warn("Consumer stopped: {} deliveries wait for the screen", kEventChannelCapacity);
      co_return Error(fmt::format("{} deliveries wait for the screen", kEventChannelCapacity));
    }
    if (auto item = consumer.try_next()) {
      if (!*item) {
        // The rows of a run under way when the channel or connection closed come first.
        session.close();
        const std::string text = item->error().full_text();
        spdlog::error("Consumer error: {}", text);
        sender.send(AlertEvent{AlertEvent::Error{text}});
        co_return Error(text);
      }
      continue;  // deliveries go to the handler, none come this way
    }
    if (consumer.at_end()) {
      // The stream ends without an error only when the broker cancelled the consumer (its
      // queue was deleted); the channel then stays open.
      cancelled_by_broker = consumer.channel().is_connected();
      spdlog::warn("Consumer stream ended");
      co_return Error("Consumer stream ended");
    }
    if (session.needs_room()) {
      co_await (sender.wait_for_room() || consumer.wait());
      if (sender.room() > 0) {
        session.batch_end_requested();
        consumer.request_batch_end();
      }
      continue;
    }
    co_await consumer.wait();
  }
}

// consume_deliveries lets the handler take the deliveries and waits for the consumer's end;
// while it runs, the signal is waited on by wake_on_change, which wakes the wait.
awaitable<Result<void>> consume_deliveries(broker::AmqpConsumer& consumer, const EventSender& sender,
                                         ShutdownReader& signal, DeliverySession& session,
                                         bool& cancelled_by_broker) {
  auto executor = co_await asio::this_coro::executor;  // the run's strand
  broker::ConsumerWaker waker = consumer.waker();
  session.set_waker(waker);
  auto watch = wake_on_change(signal, std::move(waker));
  auto watcher = ChildTask<void>::spawn(executor, std::move(watch), "Shutdown watch failed");
  consumer.start_handling();
  auto loop = watch_consumer(consumer, sender, signal, session, cancelled_by_broker);
  CancelChild stop;  // named: see run_then_join
  co_return co_await run_then_join(watcher, std::move(loop), stop);
}

void warn_unverified(const std::string& queue, const std::string& exchange,
                     const broker::QuorvantaError& error) {
  spdlog::warn("Failed to verify binding {} -> {}: {}", queue, exchange, error.to_string());
}

}  // namespace

// maintain_binding checks the binding at once and then every period, for as long as it is not
// cancelled. AMQP tells a consumer nothing when its queue's binding goes (the exchange deleted,
// then declared again by the publisher): records reach no queue until a check binds again, so
// the period bounds what is lost then (a shorter one, down to the queue's message time-to-live,
// loses less and costs the broker more checks). A check gets at most check_limit(period): one
// that has no answer by then (a broker that stopped answering, a login that hangs) is cancelled
// with a WARN line. A check that overran takes the slots it missed with it: the next one runs
// at the first slot still ahead, never several back to back (a check given up at a limit equal
// to the period ends just after its successor's slot, so on a silent broker the checks then
// come every two periods).
awaitable<void> AlertConsumer::maintain_binding(std::shared_ptr<broker::RabbitMQPool> pool,
                                                std::string queue, std::string exchange,
                                                std::chrono::seconds period) {
  period = std::max(period, std::chrono::seconds(1));
  auto executor = co_await asio::this_coro::executor;  // a strand of its own
  const std::chrono::seconds limit_after = check_limit(period);
  asio::steady_timer timer(executor);
  // The checks share one channel, opened again only when it closed (a refused bind closes it).
  broker::AmqpChannel channel;
  auto next = std::chrono::steady_clock::now();
  for (;;) {
    timer.expires_at(next);
    auto [ec] = co_await timer.async_wait(asio::as_tuple(use_awaitable));
    if (ec) co_return;
    asio::steady_timer limit(executor, limit_after);
    auto check = pool->ensure_fanout_binding(queue, exchange, channel);
    auto outcome = co_await (std::move(check) || limit.async_wait(asio::as_tuple(use_awaitable)));
    if ((co_await asio::this_coro::cancellation_state).cancelled() != asio::cancellation_type::none) {
      co_return;
    }
    if (outcome.index() == 1) {
      spdlog::warn("Failed to verify binding {} -> {}: no answer within {} seconds", queue,
                   exchange, limit_after.count());
      // What the given-up call left on its channel is not waited for: the next check opens
      // another.
      channel = broker::AmqpChannel();
    } else if (const auto& checked = std::get<0>(outcome); !checked) {
      warn_unverified(queue, exchange, checked.error());
    }
    const auto now = std::chrono::steady_clock::now();
    next += period;
    if (next <= now) {
      const auto missed = (now - next) / period + 1;
      next += missed * period;
    }
  }
}

// ConsumedQueue is the queue the run consumes from, which the maintenance follows: set when the
// queue is set up again under another name, which rings `changed`.
class AlertConsumer::ConsumedQueue {
 public:
  ConsumedQueue(const asio::any_io_executor& executor, std::string name)
      : changed(executor, 1), name_(std::move(name)) {}

  std::string name() const {
    std::lock_guard lock(mutex_);
    return name_;
  }
  void set(std::string name) {
    {
      std::lock_guard lock(mutex_);
      name_ = std::move(name);
    }
    changed.try_send(boost::system::error_code{});
  }

  Doorbell changed;

 private:
  mutable std::mutex mutex_;
  std::string name_;
};

// QueueChoice is what an attempt leaves to the next about the queue: whether it has to be chosen
// again before consuming (the broker forgot it, or another consumer holds it), and the consumer
// the run's setup started on it, with its delivery session, which the first attempt takes.
struct AlertConsumer::QueueChoice {
  bool again = false;
  bool lost = false;  // why `again`: the broker forgot the queue
  std::shared_ptr<DeliverySession> session;
  std::optional<broker::PoolResult<broker::AmqpConsumer>> started;
};

// maintain_bindings is the run's companion: the binding maintenance of the queue consumed from,
// started again when the run moves to another queue, until cancelled.
awaitable<void> AlertConsumer::maintain_bindings(std::shared_ptr<broker::RabbitMQPool> pool,
                                                 std::string exchange,
                                                 std::shared_ptr<ConsumedQueue> queue,
                                                 std::chrono::seconds period) {
  for (;;) {
    // The race cancels the loser and waits for its end: a check under way is cancelled too.
    auto checks = maintain_binding(pool, queue->name(), exchange, period);
    auto change = wait_for_ring(queue->changed);
    co_await (std::move(checks) || std::move(change));
    if ((co_await asio::this_coro::cancellation_state).cancelled() != asio::cancellation_type::none) {
      co_return;
    }
  }
}

awaitable<Result<AlertConsumer>> AlertConsumer::create(std::string url, std::string exchange,
                                                       std::string consumer_id,
                                                       std::uint16_t prefetch_count,
                                                       std::shared_ptr<MessageJournal> journal,
                                                       std::chrono::seconds binding_check_period) {
  broker::RabbitMQPoolSettings settings{.url = std::move(url), .pool_size = kConsumerPoolSize};
  auto pool = co_await broker::RabbitMQPool::create(std::move(settings));
  if (!pool) co_return Error::wrap("Failed to create RabbitMQ pool", pool.error().to_error());
  co_return AlertConsumer(std::move(exchange), std::move(consumer_id), std::move(*pool),
                          prefetch_count, std::move(journal), binding_check_period);
}

std::string AlertConsumer::queue_name() const { return fmt::format("tallyglass-{}", consumer_id_); }

awaitable<Result<void>> AlertConsumer::run(EventSender sender, ShutdownReader signal) && {
  // The run's waits race the consumer or a timer against the signal; racing is only safe where
  // the completions cannot run on two threads at once, so the run keeps to a strand.
  AlertConsumer self = std::move(*this);
  auto body = self.run_on_strand(sender, signal);
  co_return co_await run_on_own_strand(std::move(body));
}

awaitable<Result<void>> AlertConsumer::run_on_strand(EventSender& sender, ShutdownReader& signal) {
  const std::string base = queue_name();
  // A signal raised before the run began still lets the setup finish (the queue is then in
  // place for the next run), within the reconnect delay; one raised during the setup, a quit
  // while the broker is slow to answer, gives it the short grace.
  const bool stopping = signal.is_raised();
  const auto grace = stopping
                         ? std::chrono::duration_cast<std::chrono::milliseconds>(kReconnectDelay)
                         : kSetupGraceOnShutdown;
  QueueChoice choice;
  std::string chosen;
  if (stopping) {
    // Nothing is going to be consumed: the queue is only set up.
    auto setup = setup_queue(pool_, exchange_, base);
    auto setup_end = co_await unless_stopped(std::move(setup), signal, grace);
    if (!setup_end) {
      spdlog::info("{}", kBrokerLifecycle.stop);
      co_return Result<void>{};
    }
    // The caller logs and reports this failure: the run cannot go on without its queue.
    if (!*setup_end) {
      co_return Error::wrap("Failed to setup fanout consumer queue", setup_end->error().to_error());
    }
    chosen = std::move(**setup_end);
  } else {
    // The queue is chosen by starting its consumer, which the first attempt takes over: a
    // queue that another instance took at the same moment is never shared.
    choice.session = std::make_shared<DeliverySession>(sender, signal, journal_.get(), std::string());
    auto claim = claim_queue(pool_, exchange_, base, prefetch_count_, delivery_handler(choice.session),
                             delivery_run_end(choice.session));
    auto claim_end = co_await unless_stopped(std::move(claim), signal, grace);
    if (!claim_end) {
      choice.session->close();
      spdlog::info("{}", kBrokerLifecycle.stop);
      co_return Result<void>{};
    }
    auto& claimed = *claim_end;
    if (!claimed) {
      choice.session->close();
      co_return Error::wrap("Failed to setup fanout consumer queue", claimed.error().to_error());
    }
    chosen = std::move(claimed->queue);
    choice.session->set_queue(chosen);
    choice.started.emplace(std::move(claimed->consumer));
  }
  spdlog::info("Consuming from queue: {}", chosen);

  auto executor = co_await asio::this_coro::executor;
  auto queue = std::make_shared<ConsumedQueue>(executor, std::move(chosen));
  auto maintenance = ChildTask<void>::spawn(make_own_strand(executor),
                                            maintain_bindings(pool_, exchange_, queue,
                                                              binding_check_period_),
                                            "Binding maintenance failed");
  spdlog::info("{}", binding_maintenance_start(binding_check_period_));
  Attempt attempt = [this, queue, &choice, base](EventSender& to, ShutdownReader& until) {
    return consume_once(to, until, *queue, choice, base);
  };
  auto lifecycle = run_source_lifecycle(kBrokerLifecycle, sender, signal, attempt,
                                        std::move(maintenance));
  Result<void> end = co_await std::move(lifecycle);
  // A consumer the setup started that no attempt took (the signal came first) goes with its
  // session closed.
  if (choice.session) choice.session->close();
  co_return end;
}

awaitable<Result<void>> AlertConsumer::consume_once(EventSender& sender, ShutdownReader& signal,
                                                    ConsumedQueue& queue, QueueChoice& choice,
                                                    std::string base) {
  // A consumer the broker cancelled (its queue was deleted) is replaced in this attempt, at
  // once, rather than after the reconnect delay: records published meanwhile would reach no
  // queue. At most once per reconnect delay, so a queue deleted again and again costs no more
  // broker calls than failed attempts would.
  std::optional<std::chrono::steady_clock::time_point> replaced_at;
  for (;;) {
    bool cancelled_by_broker = false;
    auto consumed = consume_queue(sender, signal, queue, choice, base, cancelled_by_broker);
    Result<void> end = co_await std::move(consumed);
    if (end || !cancelled_by_broker) co_return end;
    const auto now = std::chrono::steady_clock::now();
    if (replaced_at && now - *replaced_at < kReconnectDelay) co_return end;
    replaced_at = now;
    sender.send(AlertEvent{AlertEvent::Disconnected{}});
    if (signal.is_raised()) {
      spdlog::info("{}", kBrokerLifecycle.stop);
      co_return Result<void>{};
    }
  }
}

awaitable<Result<void>> AlertConsumer::consume_queue(EventSender& sender, ShutdownReader& signal,
                                                     ConsumedQueue& queue, QueueChoice& choice,
                                                     std::string base, bool& cancelled_by_broker) {
  // The deliveries are handled on the connection's I/O thread, held until the consumer is
  // announced (Connected); the session ends with this consumer, on every way out.
  std::shared_ptr<DeliverySession> session = std::move(choice.session);
  std::optional<broker::PoolResult<broker::AmqpConsumer>> started = std::move(choice.started);
  choice.session.reset();
  choice.started.reset();
  if (!session) session = std::make_shared<DeliverySession>(sender, signal, journal_.get(), queue.name());
  SessionCloser closer(session);

  if (!started && !choice.again) {
    auto start = start_consumer(pool_, queue.name(), base, prefetch_count_, delivery_handler(session),
                                delivery_run_end(session));
    auto start_end = co_await unless_stopped(std::move(start), signal, std::chrono::milliseconds(0));
    if (!start_end) co_return Result<void>{};
    if (!*start_end && broker::is_held_by_another_consumer(start_end->error())) {
      // Another instance took the queue while this one was away: it is never shared, the
      // queue is chosen again at once.
      spdlog::warn("Queue {} is held by another consumer, choosing another", queue.name());
      choice.again = true;
    } else if (!*start_end && queue_is_missing(start_end->error())) {
      // The broker forgot the queue (a restart, or it was deleted): it is set up again at once.
      choice.again = true;
      choice.lost = true;
    } else {
      started = std::move(*start_end);
    }
  }

  std::optional<std::string> failure;
  if (!started) {
    // The broker forgot the queue (it is not durable), or another consumer holds it: choose
    // again, perhaps under another candidate name, and consume from what the choice gives.
    if (choice.lost) spdlog::warn("Queue {} lost, setting it up again", queue.name());
    auto claim = claim_queue(pool_, exchange_, base, prefetch_count_, delivery_handler(session),
                             delivery_run_end(session));
    auto claim_end = co_await unless_stopped(std::move(claim), signal, std::chrono::milliseconds(0));
    if (!claim_end) co_return Result<void>{};
    auto& claimed = *claim_end;
    if (claimed) {
      choice.again = false;
      choice.lost = false;
      spdlog::info("Consuming from queue: {}", claimed->queue);
      if (claimed->queue != queue.name()) {
        queue.set(claimed->queue);
        spdlog::info("{}", binding_maintenance_start(binding_check_period_));
      }
      session->set_queue(claimed->queue);
      started.emplace(std::move(claimed->consumer));
    } else {
      failure = claimed.error().to_string();
    }
  }

  if (!failure) {
    auto& consumer = *started;
    if (!consumer) {
      failure = consumer.error().to_string();
      if (queue_is_missing(consumer.error())) {
        choice.again = true;
        choice.lost = true;
      }
    } else {
      sender.send(AlertEvent{AlertEvent::Connected{}});
      spdlog::info("Connected to RabbitMQ, consuming from {}", queue.name());
      // The session logs how it ended, and sends the Error event of a consumer error.
      co_return co_await consume_deliveries(*consumer, sender, signal, *session, cancelled_by_broker);
    }
  }
  spdlog::error("Failed to connect consumer: {}", *failure);
  sender.send(AlertEvent{AlertEvent::Error{*failure}});
  co_return Error(std::move(*failure));
}

}  // namespace tallyglass
