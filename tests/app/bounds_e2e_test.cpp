// The running program against messages over the size limit, end to end: the built tallyglass on
// a real pseudo-terminal with the broker source on the real RabbitMQ (a virtual host of its own),
// pika as the publisher. Bodies of 64 MiB are read and dropped as they arrive, never held, so the
// program's memory stays small; each is logged, rejected into the dead-letter queue, and the
// record after them is shown as usual.
#include <gtest/gtest.h>

#include <fmt/format.h>
#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <thread>

#include "broker/testing/broker_test_support.h"
#include "tests/support/program_log.h"
#include "tests/support/pty_process.h"

namespace tallyglass {
namespace {

using namespace std::chrono_literals;
using broker::testing::run_python;
using broker::testing::ScopedVhost;
using testing::program_log_since;
using testing::program_log_size;
using testing::ProcessSpec;
using testing::PtyProcess;

const std::string kExchange = "quorvanta.alerts.evaluated";
const std::string kQueue = kExchange + ".tallyglass-terminal";
constexpr std::uint64_t kBigBody = std::uint64_t{64} << 20;
constexpr int kBigMessages = 3;

// evaluated is one readable evaluated alert record for `symbol`.
std::string evaluated(const std::string& symbol) {
  return fmt::format(
      R"({{"symbol":"{}","timestamp":"2026-01-05T14:30:00Z","alert_type":"hod_break","price":5.5,)"
      R"("volume":1250000,"volume_ratio":3.1,"session":"regular","details":{{"type":"hod_break",)"
      R"("previous_hod":5.2,"percent_above_hod":5.77,"break_count":2}},"quality_tier":"A",)"
      R"("company_name":"{} Holdings","country":"US","float_shares":12000000,"recommendation":"TAKE",)"
      R"("confidence_score":0.8,"reasoning":["strong volume"],"evaluation_latency_us":40}})",
      symbol, symbol);
}

// peak_resident_kib is the process's peak resident set size (VmHWM), in KiB; -1 when unknown.
long peak_resident_kib(pid_t pid) {
  std::ifstream status(fmt::format("/proc/{}/status", pid));
  std::string line;
  while (std::getline(status, line)) {
    if (line.starts_with("VmHWM:")) return std::stol(line.substr(6));
  }
  return -1;
}

std::size_t count_of(const std::string& text, const std::string& part) {
  std::size_t count = 0;
  for (auto at = text.find(part); at != std::string::npos; at = text.find(part, at + part.size())) {
    ++count;
  }
  return count;
}

class BoundsProgram : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = std::filesystem::path(::testing::TempDir()) /
           ("tallyglass_bounds_" +
            std::string(::testing::UnitTest::GetInstance()->current_test_info()->name()));
    std::filesystem::create_directories(dir_);
    std::ofstream(dir_ / "tallyglass.toml")
        << "[agent]\n[display]\ndisplay_lines = 10\naudio_alerts = false\n";
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }

  std::unique_ptr<PtyProcess> start(const std::string& url) {
    std::map<std::string, std::optional<std::string>> env;
    for (const char* name :
         {"QUORVANTA_CONFIG", "RABBITMQ_URL", "WEBSOCKET_URL", "API_KEY", "PROTOCOL", "QUIC_URL"}) {
      env.emplace(name, std::nullopt);
    }
    env["NO_COLOR"] = "1";
    // The test build runs the program under AddressSanitizer, whose quarantine holds freed
    // blocks back (256 MiB by default) instead of reusing them: off, so that memory the program
    // frees and takes again is not counted twice. Leak checks stay on.
    env["ASAN_OPTIONS"] = "quarantine_size_mb=0:detect_leaks=1";
    return std::make_unique<PtyProcess>(ProcessSpec{
        .argv = {TALLYGLASS_BINARY, "--rabbitmq-url", url}, .env = env, .cwd = dir_.string()});
  }

  // consuming waits until the program's consumer is attached to its queue.
  static bool consuming(const ScopedVhost& vhost) {
    for (int i = 0; i < 300; ++i) {
      auto queues = vhost.queues();
      if (auto it = queues.find(kQueue); it != queues.end() && it->second.consumers > 0) return true;
      std::this_thread::sleep_for(100ms);
    }
    return false;
  }

  std::filesystem::path dir_;
};

TEST_F(BoundsProgram, BodiesOverTheLimitAreRejectedWithoutBeingHeld) {
  ScopedVhost vhost;
  const std::size_t log_start = program_log_size();
  auto p = start(vhost.url());
  ASSERT_TRUE(consuming(vhost)) << p->err();
  const long connected_kib = peak_resident_kib(p->pid());
  ASSERT_GT(connected_kib, 0);

  const std::string script = fmt::format(
      "big = b'x' * {}\n"
      "for i in range({}): ch.basic_publish(exchange='{}', routing_key='', body=big)\n"
      "ch.basic_publish(exchange='{}', routing_key='', body=r'''{}''')\n",
      kBigBody, kBigMessages, kExchange, kExchange, evaluated("AFTR"));
  auto published = run_python(vhost, script, 120s);
  ASSERT_EQ(published.status, 0) << published.err;

  // The record after the big ones is shown: they were taken off the queue before it.
  EXPECT_TRUE(p->wait_for_output("AFTR", 60s)) << p->out();
  const std::string warning =
      fmt::format("Rejected a message of {} bytes from queue {}: over the limit of 1000000 bytes",
                  kBigBody, kQueue);
  for (int i = 0; i < 100 && count_of(program_log_since(log_start), warning) < kBigMessages; ++i) {
    std::this_thread::sleep_for(100ms);
  }
  EXPECT_EQ(count_of(program_log_since(log_start), warning), kBigMessages)
      << program_log_since(log_start);

  // Rejected without requeueing: the broker dead-letters them.
  const std::string dead_letters = kQueue + ".dlq";
  for (int i = 0; i < 100 && vhost.queues()[dead_letters].messages < kBigMessages; ++i) {
    std::this_thread::sleep_for(100ms);
  }
  auto queues = vhost.queues();
  EXPECT_EQ(queues[dead_letters].messages, kBigMessages);
  EXPECT_EQ(queues[kQueue].messages, 0);

  // The peak's growth from the moment the consumer was attached, not the peak itself: under
  // AddressSanitizer the program's peak is about 170 MiB before any message arrives (the
  // sanitizer's own reservations). Holding one body would add 64 MiB; the library keeping the
  // frames of a batch of reads (256 frames of 128 KiB) before reusing its memory added 80 MiB
  // under the sanitizer (32 MiB without). The program holds no more than one message of the
  // limit (1,000,000 bytes), and reads the big ones frame by frame: 16 MiB is ample for that.
  const long peak_kib = peak_resident_kib(p->pid());  // before the end, while the process lives
  EXPECT_LT(peak_kib - connected_kib, 16 * 1024)
      << "peak " << peak_kib << " KiB, " << connected_kib << " KiB once connected";

  p->write("q");
  EXPECT_EQ(p->wait_exit(30s), 0) << p->err();
}

}  // namespace
}  // namespace tallyglass
