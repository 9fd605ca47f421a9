// Sustained consume rate with a publisher at full speed: the asynchronous client (prefetch 10,
// one acknowledgement per message, 2 KB bodies) next to a bare blocking rabbitmq-c consumer
// with the same settings, in the same run, against the RabbitMQ on loopback (vhost "/").
//   scripts/bench-broker    (or tallyglass_bench --benchmark_filter=BM_AmqpConsume)
#include "broker/amqp_connection.h"

#include <amqp.h>
#include <amqp_framing.h>
#include <amqp_tcp_socket.h>
#include <benchmark/benchmark.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <unistd.h>

#include <atomic>
#include <stdexcept>
#include <string>
#include <thread>

namespace {

namespace asio = boost::asio;
using tallyglass::broker::AmqpConnection;

constexpr int kPrefetch = 10;
constexpr std::size_t kBodySize = 2048;
constexpr int kMessagesPerIteration = 3000;

const char* host() {
  const char* h = std::getenv("TALLYGLASS_BENCH_AMQP_HOST");
  return h ? h : "127.0.0.1";
}

// BareConnection is a blocking rabbitmq-c connection to vhost "/" as guest.
struct BareConnection {
  BareConnection() {
    state = amqp_new_connection();
    amqp_socket_t* socket = amqp_tcp_socket_new(state);
    if (amqp_socket_open(socket, host(), 5672) != AMQP_STATUS_OK) {
      throw std::runtime_error("cannot connect to RabbitMQ");
    }
    auto reply = amqp_login(state, "/", 0, AMQP_DEFAULT_FRAME_SIZE, 0, AMQP_SASL_METHOD_PLAIN,
                            "guest", "guest");
    if (reply.reply_type != AMQP_RESPONSE_NORMAL) throw std::runtime_error("cannot log in");
    amqp_channel_open(state, 1);
  }
  ~BareConnection() {
    amqp_connection_close(state, AMQP_REPLY_SUCCESS);
    amqp_destroy_connection(state);
  }
  amqp_connection_state_t state;
};

// Publisher publishes 2 KB messages to the queue as fast as it can, on its own connection.
class Publisher {
 public:
  explicit Publisher(std::string queue) : queue_(std::move(queue)) {
    BareConnection setup;
    amqp_queue_delete(setup.state, 1, amqp_cstring_bytes(queue_.c_str()), 0, 0);
    amqp_queue_declare(setup.state, 1, amqp_cstring_bytes(queue_.c_str()), 0, 0, 0, 0,
                       amqp_empty_table);
    thread_ = std::thread([this] { run(); });
  }
  ~Publisher() {
    stop_ = true;
    // Deleting the queue unblocks a publisher held back by the broker's flow control.
    BareConnection cleanup;
    amqp_queue_delete(cleanup.state, 1, amqp_cstring_bytes(queue_.c_str()), 0, 0);
    thread_.join();
  }

 private:
  void run() {
    BareConnection conn;
    std::string body(kBodySize, 'x');
    amqp_bytes_t bytes{body.size(), body.data()};
    while (!stop_) {
      if (amqp_basic_publish(conn.state, 1, amqp_empty_bytes,
                             amqp_cstring_bytes(queue_.c_str()), 0, 0, nullptr,
                             bytes) != AMQP_STATUS_OK) {
        break;
      }
    }
  }

  std::string queue_;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

std::string queue_name(const char* kind) {
  return std::string("tallyglass-bench-") + kind + "-" + std::to_string(::getpid());
}

void BM_AmqpConsumeFacade(benchmark::State& state) {
  const std::string queue = queue_name("facade");
  Publisher publisher(queue);
  asio::io_context io;
  std::optional<AmqpConnection> connection;
  std::optional<tallyglass::broker::AmqpConsumer> consumer;
  std::string error;
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        auto conn = co_await AmqpConnection::open(std::string("amqp://guest:guest@") + host() +
                                                  ":5672/%2f");
        if (!conn) {
          error = conn.error().message();
          co_return;
        }
        auto channel = co_await conn->open_channel();
        co_await channel->basic_qos(kPrefetch);
        auto c = co_await channel->basic_consume(queue, "bench");
        if (!c) {
          error = c.error().message();
          co_return;
        }
        connection.emplace(std::move(*conn));
        consumer.emplace(std::move(*c));
      },
      asio::detached);
  io.run();
  if (!consumer) {
    state.SkipWithError(error.c_str());
    return;
  }
  std::int64_t bytes = 0;
  for (auto _ : state) {
    io.restart();
    asio::co_spawn(
        io,
        [&]() -> asio::awaitable<void> {
          for (int i = 0; i < kMessagesPerIteration; ++i) {
            auto item = co_await consumer->next();
            if (!item || !*item) throw std::runtime_error("consumer ended");
            bytes += static_cast<std::int64_t>((*item)->body.size());
            consumer->ack((*item)->delivery_tag);
          }
        },
        asio::detached);
    io.run();
  }
  state.SetItemsProcessed(state.iterations() * kMessagesPerIteration);
  state.SetBytesProcessed(bytes);
  consumer.reset();
  connection.reset();
}

void BM_AmqpConsumeBare(benchmark::State& state) {
  const std::string queue = queue_name("bare");
  Publisher publisher(queue);
  BareConnection conn;
  amqp_basic_qos(conn.state, 1, 0, kPrefetch, 0);
  amqp_basic_consume(conn.state, 1, amqp_cstring_bytes(queue.c_str()), amqp_cstring_bytes("bench"),
                     0, 0, 0, amqp_empty_table);
  std::int64_t bytes = 0;
  for (auto _ : state) {
    for (int i = 0; i < kMessagesPerIteration; ++i) {
      amqp_envelope_t envelope;
      amqp_maybe_release_buffers(conn.state);
      auto reply = amqp_consume_message(conn.state, &envelope, nullptr, 0);
      if (reply.reply_type != AMQP_RESPONSE_NORMAL) {
        state.SkipWithError("consume failed");
        return;
      }
      bytes += static_cast<std::int64_t>(envelope.message.body.len);
      amqp_basic_ack(conn.state, 1, envelope.delivery_tag, 0);
      amqp_destroy_envelope(&envelope);
    }
  }
  state.SetItemsProcessed(state.iterations() * kMessagesPerIteration);
  state.SetBytesProcessed(bytes);
}

// scripts/bench-broker interleaves the repetitions of the two, so both see the same load.
BENCHMARK(BM_AmqpConsumeBare)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(4);
BENCHMARK(BM_AmqpConsumeFacade)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(4);

}  // namespace
