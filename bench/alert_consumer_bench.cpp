// Sustained consume rate of tallyglass's broker source (AlertConsumer: deliveries read as
// evaluated alert records, sent on the event channel and acknowledged one at a time) next to a
// bare blocking rabbitmq-c consumer that only acknowledges, in the same run. Both consume with
// prefetch 10 from a queue set up the same way (the source's queue with its TTL and dead-letter
// queue, bound to the fanout exchange), while a publisher on its own connection publishes
// records of about 1 KB to the exchange at full speed. RabbitMQ on loopback; the virtual host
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
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_future.hpp>
#include <fmt/format.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <variant>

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

// Publisher publishes records to the exchange as fast as it can, on its own connection, until
// it is dropped; the queue named is deleted first, which also releases a publisher held back by
// the broker's flow control.
class Publisher {
 public:
  explicit Publisher(std::string queue) : queue_(std::move(queue)) {
    thread_ = std::thread([this] { run(); });
  }
  ~Publisher() {
    stop_ = true;
    delete_queues(queue_);
    thread_.join();
  }

 private:
  void run() {
    BareConnection conn;
    std::vector<std::string> bodies;
    for (int i = 0; i < 100; ++i) bodies.push_back(record(i));
    for (std::size_t i = 0; !stop_; ++i) {
      const std::string& body = bodies[i % bodies.size()];
      amqp_bytes_t bytes{body.size(), const_cast<char*>(body.data())};
      if (amqp_basic_publish(conn.state, 1, amqp_cstring_bytes(kExchange.c_str()), amqp_empty_bytes,
                             0, 0, nullptr, bytes) != AMQP_STATUS_OK) {
        break;
      }
    }
  }

  std::string queue_;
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
  auto run = asio::co_spawn(
      pool, std::move(*created.consumer).run(std::move(sender), std::move(reader)), asio::use_future);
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
  publisher.emplace(queue);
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

void BM_BrokerSourceBare(benchmark::State& state) {
  const std::string id = consumer_id("bare");
  // The same queue as the source's, set up by the same pool call.
  std::string queue;
  {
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
    if (!made) {
      state.SkipWithError(made.error().to_string().c_str());
      return;
    }
    queue = *made;
  }
  BareConnection conn;
  amqp_basic_qos(conn.state, 1, 0, kPrefetch, 0);
  amqp_basic_consume(conn.state, 1, amqp_cstring_bytes(queue.c_str()), amqp_cstring_bytes("bench"),
                     0, 0, 0, amqp_empty_table);
  std::optional<Publisher> publisher;
  publisher.emplace(queue);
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

// scripts/bench-broker interleaves the repetitions of the two, so both see the same load.
BENCHMARK(BM_BrokerSourceBare)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(4);
BENCHMARK(BM_BrokerSourceConsume)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(4);

}  // namespace
