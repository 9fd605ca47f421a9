// Sustained consume rate of tallyglass's broker source (AlertConsumer: deliveries read as
// evaluated alert records, sent on the event channel, then acknowledged, one ack for each run
// of deliveries that arrived together) next to a bare blocking rabbitmq-c consumer that only
// acknowledges, each message on its own, in the same run. Both consume with
// prefetch 10 from a queue set up the same way (the source's queue with its TTL and dead-letter
// queue, bound to the fanout exchange), while a publisher on its own connection publishes
// records of about 1 KB to the exchange, at full speed (argument 0) or keeping a backlog of
// messages ready in the queue (argument 1). RabbitMQ on loopback; the virtual host
// is TALLYGLASS_BENCH_AMQP_VHOST (default "/"), as guest.
//   scripts/bench-broker    (or tallyglass_bench --benchmark_filter=BM_BrokerSource)
#include "broker/rabbitmq_pool.h"
#include "sources/alert_consumer.h"
#include "sources/event_stream.h"

#include <amqp.h>
#include <amqp_framing.h>
#include <amqp_tcp_socket.h>
#include <benchmark/benchmark.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_future.hpp>
#include <fmt/format.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <variant>
#include <vector>

namespace {

namespace asio = boost::asio;
using namespace tallyglass;

constexpr std::uint16_t kPrefetch = 10;
constexpr int kMessagesPerIteration = 3000;
const std::string kExchange = "quorvanta.alerts.evaluated";

std::string vhost() {
  const char* v = std::getenv("TALLYGLASS_BENCH_AMQP_VHOST");
  return v && *v ? v : "/";
}

std::string url() {
  // The local guest login: no user information in the URL.
  std::string escaped;
  for (char c : vhost()) escaped += c == '/' ? std::string("%2f") : std::string(1, c);
  return "amqp://127.0.0.1:5672/" + escaped;
}

// record is an evaluated alert record of about 1 KB, the body the source reads.
std::string record(int seq) {
  return fmt::format(
      R"({{"symbol":"S{:05d}","timestamp":"2026-01-05T14:30:00Z","alert_type":"hod_break","price":5.5,)"
      R"("volume":1250000,"volume_ratio":3.1,"session":"regular","details":{{"type":"hod_break",)"
      R"("previous_hod":5.25,"percent_above_hod":4.76,"break_count":2,"bar_timestamp":"2026-01-05T14:30:00Z"}},)"
      R"("data_source":"bench","quality_tier":"A","company_name":"Company {}","industry":"Software",)"
      R"("sector":"Technology","country":"US","float_shares":12000000,"short_percent":5.0,)"
      R"("market_cap":66000000.0,"has_breaking_news":true,"breaking_news_keywords":["FDA approval"],)"
      R"("news_headline":"Company {} receives FDA approval for its lead candidate in a late-stage trial",)"
      R"("subscription_type":"realtime","recommendation":"TAKE","confidence_score":0.8,"total_points":10,)"
      R"("historical_win_rate":0.5,"sample_size":40,"reasoning":["volume confirms the move",)"
      R"("clean level break","news catalyst","relative volume above five","float under twenty million"],)"
      R"("evaluation_latency_us":900}})",
      seq, seq, seq);
}

// BareConnection is a blocking rabbitmq-c connection as guest, with channel 1 open.
struct BareConnection {
  BareConnection() {
    state = amqp_new_connection();
    amqp_socket_t* socket = amqp_tcp_socket_new(state);
    if (amqp_socket_open(socket, "127.0.0.1", 5672) != AMQP_STATUS_OK) {
      throw std::runtime_error("cannot connect to RabbitMQ");
    }
    auto reply = amqp_login(state, vhost().c_str(), 0, AMQP_DEFAULT_FRAME_SIZE, 0,
                            AMQP_SASL_METHOD_PLAIN, "guest", "guest");
    if (reply.reply_type != AMQP_RESPONSE_NORMAL) throw std::runtime_error("cannot log in");
    amqp_channel_open(state, 1);
  }
  ~BareConnection() {
    amqp_connection_close(state, AMQP_REPLY_SUCCESS);
    amqp_destroy_connection(state);
  }
  BareConnection(const BareConnection&) = delete;
  BareConnection& operator=(const BareConnection&) = delete;
  amqp_connection_state_t state;
};

void delete_queues(const std::string& queue) {
  BareConnection conn;
  amqp_queue_delete(conn.state, 1, amqp_cstring_bytes(queue.c_str()), 0, 0);
  const std::string dead = queue + ".dlq";
  amqp_queue_delete(conn.state, 1, amqp_cstring_bytes(dead.c_str()), 0, 0);
}

// How the publisher publishes: as fast as it can (the broker then spends most of the shared
// CPU taking messages in, and both consumers wait on it), or keeping the queue's backlog near
// kBacklog (a consumer then never waits for messages, and the broker is not flooded: the rate
// is the consumer's own).
enum class Publishing { FullSpeed, Backlog };
constexpr std::uint32_t kBacklog = 2000;
constexpr int kPublishesPerLook = 100;

// Publisher publishes records to the exchange on its own connection until it is dropped; the
// queue named is deleted first, which also releases a publisher held back by the broker's flow
// control.
class Publisher {
 public:
  Publisher(std::string queue, Publishing mode) : Publisher(std::vector<std::string>{std::move(queue)}, mode) {}
  // With several queues, the backlog kept is that of the queue with the fewest messages ready.
  Publisher(std::vector<std::string> queues, Publishing mode) : queues_(std::move(queues)), mode_(mode) {
    thread_ = std::thread([this] { run(); });
  }
  ~Publisher() {
    stop_ = true;
    for (const auto& queue : queues_) delete_queues(queue);
    thread_.join();
  }

 private:
  void run() {
    BareConnection conn;
    std::vector<std::string> bodies;
    for (int i = 0; i < 100; ++i) bodies.push_back(record(i));
    for (std::size_t i = 0; !stop_; ++i) {
      if (mode_ == Publishing::Backlog && i % kPublishesPerLook == 0) {
        std::optional<std::uint32_t> ready;
        while (!stop_ && (ready = backlog(conn)) && *ready > kBacklog) {
          std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        if (!ready) break;  // a queue is gone (the channel is closed with it): the run is over
      }
      const std::string& body = bodies[i % bodies.size()];
      amqp_bytes_t bytes{body.size(), const_cast<char*>(body.data())};
      if (amqp_basic_publish(conn.state, 1, amqp_cstring_bytes(kExchange.c_str()), amqp_empty_bytes,
                             0, 0, nullptr, bytes) != AMQP_STATUS_OK) {
        break;
      }
    }
  }

  // backlog is the fewest messages ready in one of the queues; nothing once one is gone.
  std::optional<std::uint32_t> backlog(BareConnection& conn) const {
    std::uint32_t fewest = UINT32_MAX;
    for (const auto& queue : queues_) {
      auto* ok = amqp_queue_declare(conn.state, 1, amqp_cstring_bytes(queue.c_str()), 1, 0, 0, 0,
                                    amqp_empty_table);
      if (!ok) return std::nullopt;
      fewest = std::min(fewest, ok->message_count);
    }
    return fewest;
  }

  std::vector<std::string> queues_;
  Publishing mode_;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

std::string consumer_id(const char* kind) { return fmt::format("bench-{}-{}", kind, ::getpid()); }

// Created is the source, or why it could not be created.
struct Created {
  std::optional<AlertConsumer> consumer;
  std::string error;
};

asio::awaitable<Created> create_source(std::string id) {
  auto made = co_await AlertConsumer::create(url(), kExchange, id, kPrefetch, nullptr);
  Created created;
  if (made) {
    created.consumer.emplace(std::move(*made));
  } else {
    created.error = made.error().full_text();
  }
  co_return created;
}

void BM_BrokerSourceConsume(benchmark::State& state) {
  const std::string id = consumer_id("source");
  const std::string queue = kExchange + ".tallyglass-" + id;
  asio::thread_pool pool(2);  // the program's runtime has worker threads too
  Created created = asio::co_spawn(pool, create_source(id), asio::use_future).get();
  if (!created.consumer) {
    state.SkipWithError(created.error.c_str());
    return;
  }
  auto [sender, receiver] = make_event_channel(pool.get_executor());
  auto [writer, reader] = make_shutdown_signal(pool.get_executor());
  // The source on a strand of its own, as the program runs it.
  auto run = asio::co_spawn(
      asio::make_strand(pool), std::move(*created.consumer).run(std::move(sender), std::move(reader)), asio::use_future);
  // Wait until the source consumes, then publish.
  auto connected = asio::co_spawn(
                       pool,
                       [&]() -> asio::awaitable<bool> {
                         while (auto event = co_await receiver.receive()) {
                           if (std::holds_alternative<AlertEvent::Connected>(event->value)) co_return true;
                         }
                         co_return false;
                       },
                       asio::use_future)
                       .get();
  if (!connected) {
    state.SkipWithError("the broker source did not connect");
    return;
  }
  std::optional<Publisher> publisher;
  publisher.emplace(queue, static_cast<Publishing>(state.range(0)));
  std::int64_t unexpected = 0;
  for (auto _ : state) {
    asio::co_spawn(
        pool,
        [&]() -> asio::awaitable<void> {
          for (int i = 0; i < kMessagesPerIteration;) {
            auto event = co_await receiver.receive();
            if (!event) throw std::runtime_error("the source ended");
            if (std::holds_alternative<AlertEvent::Evaluated>(event->value)) {
              ++i;
            } else {
              ++unexpected;
            }
          }
        },
        asio::use_future)
        .get();
  }
  state.SetItemsProcessed(state.iterations() * kMessagesPerIteration);
  state.counters["other_events"] = static_cast<double>(unexpected);
  writer.raise();
  publisher.reset();
  auto ended = run.get();
  if (!ended) state.SkipWithError(ended.error().full_text().c_str());
  pool.join();
  delete_queues(queue);
}

// bare_queue_for sets up the queue of consumer `id` exactly as the source's is set up, by the
// same pool call.
broker::PoolResult<std::string> bare_queue_for(const std::string& id) {
  asio::thread_pool pool(1);
  auto made = asio::co_spawn(
                  pool,
                  [id]() -> asio::awaitable<broker::PoolResult<std::string>> {
                    broker::RabbitMQPoolSettings settings{.url = url(), .pool_size = 1};
                    auto created = co_await broker::RabbitMQPool::create(settings);
                    if (!created) co_return created.error();
                    std::string exchange = kExchange;
                    std::string base = "tallyglass-" + id;
                    co_return co_await (*created)->setup_fanout_with_unique_queue_ttl(
                        exchange, base, kConsumerQueueTtlMs, kConsumerDeadLetterTtlMs,
                        kConsumerQueueCandidates);
                  },
                  asio::use_future)
                  .get();
  pool.join();
  return made;
}

void BM_BrokerSourceBare(benchmark::State& state) {
  const std::string id = consumer_id("bare");
  // The same queue as the source's.
  auto made = bare_queue_for(id);
  if (!made) {
    state.SkipWithError(made.error().to_string().c_str());
    return;
  }
  const std::string queue = *made;
  BareConnection conn;
  amqp_basic_qos(conn.state, 1, 0, kPrefetch, 0);
  amqp_basic_consume(conn.state, 1, amqp_cstring_bytes(queue.c_str()), amqp_cstring_bytes("bench"),
                     0, 0, 0, amqp_empty_table);
  std::optional<Publisher> publisher;
  publisher.emplace(queue, static_cast<Publishing>(state.range(0)));
  bool failed = false;
  for (auto _ : state) {
    for (int i = 0; i < kMessagesPerIteration; ++i) {
      amqp_envelope_t envelope;
      amqp_maybe_release_buffers(conn.state);
      auto reply = amqp_consume_message(conn.state, &envelope, nullptr, 0);
      if (reply.reply_type != AMQP_RESPONSE_NORMAL) {
        failed = true;
        break;
      }
      amqp_basic_ack(conn.state, 1, envelope.delivery_tag, 0);
      amqp_destroy_envelope(&envelope);
    }
    if (failed) break;
  }
  if (failed) state.SkipWithError("consume failed");
  state.SetItemsProcessed(state.iterations() * kMessagesPerIteration);
  publisher.reset();
}

// BM_BrokerSourceSideBySide runs the source and a bare consumer at the same time, each on a
// queue of its own bound to the exchange, so that every record reaches both: the two rates come
// from the same seconds of the same broker, publisher and machine load, which the shared machine
// otherwise makes differ from one run to the next. The publisher keeps a backlog in both queues
// (argument 1) or publishes at full speed (argument 0).
void BM_BrokerSourceSideBySide(benchmark::State& state) {
  const std::string source_id = consumer_id("side-source");
  const std::string bare_id = consumer_id("side-bare");
  const std::string source_queue = kExchange + ".tallyglass-" + source_id;
  asio::thread_pool pool(2);
  Created created = asio::co_spawn(pool, create_source(source_id), asio::use_future).get();
  if (!created.consumer) {
    state.SkipWithError(created.error.c_str());
    return;
  }
  auto bare_queue = bare_queue_for(bare_id);
  if (!bare_queue) {
    state.SkipWithError(bare_queue.error().to_string().c_str());
    return;
  }
  auto [sender, receiver] = make_event_channel(pool.get_executor());
  auto [writer, reader] = make_shutdown_signal(pool.get_executor());
  // The source on a strand of its own, as the program runs it.
  auto run = asio::co_spawn(
      asio::make_strand(pool), std::move(*created.consumer).run(std::move(sender), std::move(reader)), asio::use_future);
  std::atomic<bool> measuring{false};
  std::atomic<bool> over{false};
  std::atomic<bool> consuming{false};
  std::atomic<std::int64_t> source_count{0};
  std::atomic<std::int64_t> bare_count{0};
  auto counting = asio::co_spawn(
      pool,
      [&]() -> asio::awaitable<bool> {
        bool connected = false;
        while (auto event = co_await receiver.receive()) {
          if (std::holds_alternative<AlertEvent::Connected>(event->value)) connected = consuming = true;
          if (std::holds_alternative<AlertEvent::Evaluated>(event->value) && measuring.load()) ++source_count;
          if (over.load()) break;
        }
        co_return connected;
      },
      asio::use_future);
  std::thread bare([&] {
    BareConnection conn;
    amqp_basic_qos(conn.state, 1, 0, kPrefetch, 0);
    amqp_basic_consume(conn.state, 1, amqp_cstring_bytes(bare_queue->c_str()), amqp_cstring_bytes("bench"),
                       0, 0, 0, amqp_empty_table);
    timeval tick{0, 100'000};
    while (!over.load()) {
      amqp_envelope_t envelope;
      amqp_maybe_release_buffers(conn.state);
      auto reply = amqp_consume_message(conn.state, &envelope, &tick, 0);
      if (reply.reply_type != AMQP_RESPONSE_NORMAL) {
        if (reply.reply_type == AMQP_RESPONSE_LIBRARY_EXCEPTION && reply.library_error == AMQP_STATUS_TIMEOUT) continue;
        break;
      }
      amqp_basic_ack(conn.state, 1, envelope.delivery_tag, 0);
      amqp_destroy_envelope(&envelope);
      if (measuring.load()) ++bare_count;
    }
  });
  for (int waited = 0; !consuming.load() && waited < 3000; ++waited) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  std::optional<Publisher> publisher;
  publisher.emplace(std::vector<std::string>{source_queue, *bare_queue}, static_cast<Publishing>(state.range(0)));
  std::this_thread::sleep_for(std::chrono::milliseconds(500));  // both consumers under way
  double seconds = 0;
  for (auto _ : state) {
    source_count = 0;
    bare_count = 0;
    measuring = true;
    const auto start = std::chrono::steady_clock::now();
    std::this_thread::sleep_for(std::chrono::seconds(3));
    measuring = false;
    seconds += std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  }
  const double source_rate = static_cast<double>(source_count.load()) / seconds;
  const double bare_rate = static_cast<double>(bare_count.load()) / seconds;
  state.counters["source_msg_per_s"] = source_rate;
  state.counters["bare_msg_per_s"] = bare_rate;
  state.counters["ratio"] = bare_rate > 0 ? source_rate / bare_rate : 0;
  over = true;
  writer.raise();
  publisher.reset();  // deletes both queues, which also ends the bare consumer's stream
  bare.join();
  auto ended = run.get();
  (void)counting.get();
  pool.join();
  if (!ended) state.SkipWithError(ended.error().full_text().c_str());
}

// scripts/bench-broker interleaves the repetitions of the two, so both see the same load.
// Argument 0: a publisher at full speed; 1: a publisher that keeps a backlog in the queue.
BENCHMARK(BM_BrokerSourceBare)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(4)->Arg(0)->Arg(1);
BENCHMARK(BM_BrokerSourceConsume)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(4)->Arg(0)->Arg(1);
BENCHMARK(BM_BrokerSourceSideBySide)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1)->Arg(0)->Arg(1);

}  // namespace
