// The running program's bounds, end to end: the built tallyglass on a real pseudo-terminal with
// the broker source on the real RabbitMQ (a virtual host of its own), pika as the publisher.
// - Bodies of 64 MiB are read and dropped as they arrive, never held, so the program's memory
//   stays small; each is logged, rejected into the dead-letter queue, and the record after them
//   is shown as usual.
// - A terminal that stops reading (a paused terminal emulator, a slow link) stops the program's
//   drawing, and with it the intake: a burst published meanwhile stays in the broker's queue
//   (where it waits or is dead-lettered when its time is up) instead of in the program's memory,
//   and every record the program acknowledged is drawn once the terminal reads again.
#include <gtest/gtest.h>

#include <fmt/format.h>
#include <sys/types.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "broker/testing/broker_test_support.h"
#include "tests/support/program_log.h"
#include "tests/support/pty_process.h"

namespace tallyglass {
namespace {

using namespace std::chrono_literals;
using broker::testing::rabbitmqctl;
using broker::testing::run_python;
using broker::testing::ScopedVhost;
using testing::program_log_since;
using testing::program_log_size;
using testing::ProcessSpec;
using testing::PtyProcess;

const std::string kExchange = "quorvanta.alerts.evaluated";
const std::string kQueue = kExchange + ".tallyglass-terminal";
const std::string kDeadLetters = kQueue + ".dlq";
constexpr std::uint64_t kBigBody = std::uint64_t{64} << 20;
constexpr int kBigMessages = 3;

// evaluated is one readable evaluated alert record for `symbol`; each of `more_reasons` adds a
// reason of 60 characters to its reasoning, to make the record larger.
std::string evaluated(const std::string& symbol, int more_reasons = 0) {
  std::string reasons = R"("strong volume")";
  for (int i = 0; i < more_reasons; ++i) {
    reasons += fmt::format(R"(,"reason {:02} {:<50}")", i, "volume confirms the break of the high");
  }
  return fmt::format(
      R"({{"symbol":"{}","timestamp":"2026-01-05T14:30:00Z","alert_type":"hod_break","price":5.5,)"
      R"("volume":1250000,"volume_ratio":3.1,"session":"regular","details":{{"type":"hod_break",)"
      R"("previous_hod":5.2,"percent_above_hod":5.77,"break_count":2}},"quality_tier":"A",)"
      R"("company_name":"{} Holdings","country":"US","float_shares":12000000,"recommendation":"TAKE",)"
      R"("confidence_score":0.8,"reasoning":[{}],"evaluation_latency_us":40}})",
      symbol, symbol, reasons);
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

// The burst of the stalled-terminal test: kBurst records of 2,008 bytes (kMoreReasons padding
// reasons), record i with the symbol "Z" and i in five digits, then one record with kMarker.
constexpr int kBurst = 60'000;
constexpr int kMoreReasons = 25;
const std::string kMarker = "MARKER";
// The program's prefetch limit (its default) and its queue's message time-to-live.
constexpr int kPrefetch = 10;
constexpr auto kMessageTtl = 5s;

// burst_number is the record number of a burst symbol at `at` in `text`, -1 when there is none.
int burst_number(const std::string& text, std::size_t at) {
  if (at + 6 > text.size() || text[at] != 'Z') return -1;
  int number = 0;
  for (std::size_t i = at + 1; i < at + 6; ++i) {
    if (text[i] < '0' || text[i] > '9') return -1;
    number = number * 10 + (text[i] - '0');
  }
  return number < kBurst ? number : -1;
}

// DrawnRecords reads the terminal and notes which burst records were drawn: a record added to the
// box is drawn at its top at once, its symbol in the frame. The output runs to tens of megabytes,
// so it is scanned as it arrives and then let go, all but a tail that may hold a symbol cut
// between two reads.
class DrawnRecords {
 public:
  explicit DrawnRecords(PtyProcess& p) : p_(p), drawn_(kBurst, false) {}

  // read_until reads the terminal until `done` holds or the deadline passes; returns `done`.
  bool read_until(std::chrono::steady_clock::time_point deadline,
                  const std::function<bool()>& done = [] { return false; }) {
    while (!done()) {
      if (std::chrono::steady_clock::now() >= deadline) return false;
      auto plenty = [](const std::string& out, const std::string&) {
        return out.size() >= (1u << 20);
      };
      p_.wait_for(plenty, 100ms);
      scan();
    }
    return true;
  }

  [[nodiscard]] bool drawn(int number) const { return drawn_[static_cast<std::size_t>(number)]; }
  [[nodiscard]] int count() const { return count_; }
  [[nodiscard]] bool marker_seen() const { return marker_seen_; }

 private:
  void scan() {
    const std::string text = std::exchange(tail_, {}) + p_.out();
    p_.clear_output();
    marker_seen_ = marker_seen_ || text.find(kMarker) != std::string::npos;
    for (auto at = text.find('Z'); at != std::string::npos; at = text.find('Z', at + 1)) {
      const int number = burst_number(text, at);
      if (number >= 0 && !drawn_[static_cast<std::size_t>(number)]) {
        drawn_[static_cast<std::size_t>(number)] = true;
        ++count_;
      }
    }
    // A burst symbol and the marker are six characters long: what may be the start of one is kept.
    tail_ = text.substr(text.size() - std::min<std::size_t>(text.size(), kMarker.size()));
  }

  PtyProcess& p_;
  std::vector<bool> drawn_;
  int count_ = 0;
  bool marker_seen_ = false;
  std::string tail_;
};

// QueueCounts are a queue's messages as the broker counts them: ready for delivery, and
// delivered but not yet acknowledged.
struct QueueCounts {
  int ready = -1;
  int unacknowledged = -1;
};

QueueCounts queue_counts(const ScopedVhost& vhost, const std::string& queue) {
  auto listed = rabbitmqctl({"list_queues", "-p", vhost.name(), "name", "messages_ready",
                             "messages_unacknowledged", "--no-table-headers"});
  std::istringstream lines(listed.out);
  std::string name;
  QueueCounts counts;
  while (lines >> name >> counts.ready >> counts.unacknowledged) {
    if (name == queue) return counts;
  }
  return {};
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
  // Bounded by time, not rounds: each look through rabbitmqctl takes a second or more on a busy
  // machine.
  static bool consuming(const ScopedVhost& vhost) {
    const auto deadline = std::chrono::steady_clock::now() + 60s;
    while (std::chrono::steady_clock::now() < deadline) {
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
  for (int i = 0; i < 100 && vhost.queues()[kDeadLetters].messages < kBigMessages; ++i) {
    std::this_thread::sleep_for(100ms);
  }
  auto queues = vhost.queues();
  EXPECT_EQ(queues[kDeadLetters].messages, kBigMessages);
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

TEST_F(BoundsProgram, AStalledTerminalLeavesTheBacklogInTheBroker) {
  ScopedVhost vhost;
  auto p = start(vhost.url());
  ASSERT_TRUE(consuming(vhost)) << p->err();
  const long connected_kib = peak_resident_kib(p->pid());
  ASSERT_GT(connected_kib, 0);

  // From here on the terminal is not read until the burst is in: once its buffer is full the
  // program's next frame blocks in its write, the main loop takes no more events, the event
  // channel fills and the broker source holds what comes after unacknowledged.
  const std::string slot = "@SYMBOL@";
  const std::string script = fmt::format(
      "body = r'''{}'''\n"
      "for i in range({}):\n"
      "    ch.basic_publish(exchange='{}', routing_key='', body=body.replace('{}', 'Z%05d' % i))\n",
      evaluated(slot, kMoreReasons), kBurst, kExchange, slot);
  const auto burst_start = std::chrono::steady_clock::now();
  auto published = run_python(vhost, script, 120s);
  ASSERT_EQ(published.status, 0) << published.err;
  const auto burst_end = std::chrono::steady_clock::now();

  // Still stalled: the backlog is in the queue, the program holds no more than its prefetch of
  // deliveries unacknowledged, and its memory shows none of the burst beyond what the channel
  // holds (1,024 events of records of 2 KB). Taking in the whole burst, as when the intake did
  // not wait for the screen, added 118 MB without the sanitizer.
  const long stalled_kib = peak_resident_kib(p->pid());
  const QueueCounts stalled = queue_counts(vhost, kQueue);
  const auto stall_checked = std::chrono::steady_clock::now();
  EXPECT_GT(stalled.ready, 0);
  EXPECT_GE(stalled.unacknowledged, 0);
  EXPECT_LE(stalled.unacknowledged, kPrefetch);
  EXPECT_LT(stalled_kib - connected_kib, 64 * 1024)
      << "peak " << stalled_kib << " KiB, " << connected_kib << " KiB once connected";

  // The terminal reads again. A message TTL after the burst's end, no burst record is left
  // waiting in the queue: each was delivered or has expired. A record published then is the next
  // delivery, and once it is on the screen every delivery before it has been drawn.
  DrawnRecords drawn(*p);
  drawn.read_until(burst_end + kMessageTtl + 1s);
  auto marked = run_python(
      vhost, fmt::format("ch.basic_publish(exchange='{}', routing_key='', body=r'''{}''')\n",
                         kExchange, evaluated(kMarker)));
  ASSERT_EQ(marked.status, 0) << marked.err;
  ASSERT_TRUE(drawn.read_until(std::chrono::steady_clock::now() + 60s,
                               [&] { return drawn.marker_seen(); }))
      << p->err();
  const auto drained = std::chrono::steady_clock::now();

  // The broker's view: nothing left in the queue (the marker's acknowledgement may trail its
  // drawing a moment); what is not in the dead-letter queue was acknowledged.
  auto queues = vhost.queues();
  for (int i = 0; i < 50 && queues[kQueue].messages > 0; ++i) {
    std::this_thread::sleep_for(100ms);
    queues = vhost.queues();
  }
  EXPECT_EQ(queues[kQueue].messages, 0);
  const int dead_letter_count = queues[kDeadLetters].messages;
  const int acknowledged = kBurst - queues[kQueue].messages - dead_letter_count;

  // Which records were dead-lettered (they stay there a minute): each burst record was either
  // acknowledged and drawn or dead-lettered, never both and never neither.
  auto dead = run_python(vhost, fmt::format(
      "import json\n"
      "for method, properties, body in ch.consume('{}', auto_ack=True, inactivity_timeout=2):\n"
      "    if method is None: break\n"
      "    print(json.loads(body)['symbol'])\n"
      "ch.cancel()\n",
      kDeadLetters), 120s);
  ASSERT_EQ(dead.status, 0) << dead.err;
  std::vector<bool> dead_lettered(kBurst, false);
  int dead_read = 0;
  int drawn_and_dead = 0;
  std::istringstream symbols(dead.out);
  for (std::string symbol; symbols >> symbol; ++dead_read) {
    const int number = burst_number(symbol, 0);
    ASSERT_GE(number, 0) << symbol;
    dead_lettered[static_cast<std::size_t>(number)] = true;
    if (drawn.drawn(number)) ++drawn_and_dead;
  }
  int neither = 0;
  for (int i = 0; i < kBurst; ++i) {
    if (!drawn.drawn(i) && !dead_lettered[static_cast<std::size_t>(i)]) ++neither;
  }
  EXPECT_EQ(dead_read, dead_letter_count);
  EXPECT_EQ(drawn_and_dead, 0);
  EXPECT_EQ(neither, 0);
  EXPECT_EQ(drawn.count(), acknowledged);

  const long peak_kib = peak_resident_kib(p->pid());
  EXPECT_LT(peak_kib - connected_kib, 64 * 1024)
      << "peak " << peak_kib << " KiB, " << connected_kib << " KiB once connected";

  p->write("q");
  EXPECT_EQ(p->wait_exit(30s), 0) << p->err();

  auto seconds = [](auto d) { return std::chrono::duration<double>(d).count(); };
  std::printf(
      "burst published in %.1f s, stalled %.1f s; %d acknowledged and drawn, %d dead-lettered; "
      "peak growth %ld KiB stalled, %ld KiB in all; drained %.1f s after the burst\n",
      seconds(burst_end - burst_start), seconds(stall_checked - burst_end), acknowledged,
      dead_letter_count, stalled_kib - connected_kib, peak_kib - connected_kib,
      seconds(drained - burst_end));
}

}  // namespace
}  // namespace tallyglass
