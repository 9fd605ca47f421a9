// tallyglass-amqp-stamps: a bare blocking rabbitmq-c consumer that notes when each message
// arrives, the floor under the broker source's wire-to-screen latency in scripts/bench-e2e.
// It consumes from an existing queue with prefetch 10, acknowledges each message at once (as
// the source does), and for each body holding a row symbol "S" followed by five digits prints
// "<number> <CLOCK_MONOTONIC ns at receipt>" once `count` messages were taken. It prints
// "ready" when it consumes. Guest login to 127.0.0.1:5672.
//   tallyglass-amqp-stamps VHOST QUEUE COUNT
#include <amqp.h>
#include <amqp_framing.h>
#include <amqp_tcp_socket.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace {

std::int64_t now_ns() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<std::int64_t>(ts.tv_sec) * 1'000'000'000 + ts.tv_nsec;
}

// row_number reads the five digits after the first "\"S" of the body; -1 without one.
long row_number(std::string_view body) {
  auto at = body.find("\"S");
  if (at == std::string_view::npos || at + 7 > body.size()) return -1;
  long n = 0;
  for (std::size_t i = at + 2; i < at + 7; ++i) {
    if (body[i] < '0' || body[i] > '9') return -1;
    n = n * 10 + (body[i] - '0');
  }
  return n;
}

int fail(const char* what) {
  std::fprintf(stderr, "tallyglass-amqp-stamps: %s\n", what);
  return 1;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 4) return fail("usage: tallyglass-amqp-stamps VHOST QUEUE COUNT");
  const std::string vhost = argv[1];
  const std::string queue = argv[2];
  const long count = std::strtol(argv[3], nullptr, 10);
  amqp_connection_state_t conn = amqp_new_connection();
  amqp_socket_t* socket = amqp_tcp_socket_new(conn);
  if (socket == nullptr || amqp_socket_open(socket, "127.0.0.1", 5672) != AMQP_STATUS_OK) {
    return fail("cannot connect to 127.0.0.1:5672");
  }
  auto login = amqp_login(conn, vhost.c_str(), 0, AMQP_DEFAULT_FRAME_SIZE, 0,
                          AMQP_SASL_METHOD_PLAIN, "guest", "guest");
  if (login.reply_type != AMQP_RESPONSE_NORMAL) return fail("cannot log in");
  if (amqp_channel_open(conn, 1) == nullptr) return fail("cannot open a channel");
  if (amqp_basic_qos(conn, 1, 0, 10, 0) == nullptr) return fail("cannot set the prefetch");
  if (amqp_basic_consume(conn, 1, amqp_cstring_bytes(queue.c_str()), amqp_empty_bytes, 0, 0, 0,
                         amqp_empty_table) == nullptr) {
    return fail("cannot consume from the queue");
  }
  std::printf("ready\n");
  std::fflush(stdout);
  std::vector<std::pair<long, std::int64_t>> stamps;
  stamps.reserve(static_cast<std::size_t>(count));
  for (long taken = 0; taken < count; ++taken) {
    amqp_envelope_t envelope;
    amqp_maybe_release_buffers(conn);
    auto reply = amqp_consume_message(conn, &envelope, nullptr, 0);
    const std::int64_t at = now_ns();
    if (reply.reply_type != AMQP_RESPONSE_NORMAL) return fail("the consumer ended");
    amqp_basic_ack(conn, 1, envelope.delivery_tag, 0);
    std::string_view body(static_cast<const char*>(envelope.message.body.bytes),
                          envelope.message.body.len);
    if (long n = row_number(body); n >= 0) stamps.emplace_back(n, at);
    amqp_destroy_envelope(&envelope);
  }
  for (const auto& [n, at] : stamps) std::printf("%ld %lld\n", n, static_cast<long long>(at));
  amqp_connection_close(conn, AMQP_REPLY_SUCCESS);
  amqp_destroy_connection(conn);
  return 0;
}
