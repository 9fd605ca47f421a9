// The running program with the broker source end to end: the built tallyglass on a real
// pseudo-terminal, consuming from the real RabbitMQ on loopback (a virtual host per test), with
// pika as the independent publisher of evaluated alert records; and tallyglass-feed's broker
// publisher, feeding the program and checked by pika as an independent consumer.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fmt/format.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <fstream>
#include <iterator>
#include <map>
#include <memory>
#include <set>
#include <string_view>
#include <thread>
#include <vector>

#include "base/testing/subprocess.h"
#include "broker/testing/amqp_peer.h"
#include "broker/testing/broker_test_support.h"
#include "tests/broker/tcp_relay.h"
#include "tests/support/program_log.h"
#include "tests/support/pty_process.h"

namespace tallyglass {
namespace {

using namespace std::chrono_literals;
using broker::testing::AmqpPeer;
using broker::testing::run_python;
using broker::testing::ScopedVhost;
using testing::ProcessResult;
using testing::ProcessSpec;
using testing::PtyProcess;
using testing::run_process;
using testing::program_log_size;
using testing::program_log_since;

const std::string kExchange = "quorvanta.alerts.evaluated";

// evaluated is one evaluated alert record of the given kind and its details object.
std::string evaluated(const std::string& symbol, const std::string& kind, const std::string& details,
                      char tier = 'A') {
  return fmt::format(
      R"({{"symbol":"{}","timestamp":"2026-01-05T14:30:00Z","alert_type":"{}","price":5.5,"volume":1250000,)"
      R"("volume_ratio":3.1,"session":"regular","details":{{"type":"{}",{}}},"quality_tier":"{}",)"
      R"("company_name":"{} Holdings","country":"US","float_shares":12000000,)"
      R"("recommendation":"TAKE","confidence_score":0.8,"reasoning":["strong volume"],"evaluation_latency_us":40}})",
      symbol, kind, kind, details, tier, symbol);
}

struct Kind {
  std::string symbol;
  std::string kind;
  std::string details;
};

// One record of every alert kind.
const std::vector<Kind> kKinds = {
    {"KHOD", "hod_break", R"("previous_hod":5.2,"percent_above_hod":5.77,"break_count":2)"},
    {"KLOD", "lod_break", R"("previous_lod":5.8,"percent_below_lod":5.17,"break_count":1)"},
    {"KVOL", "volume_acceleration",
     R"("acceleration_ratio":4.2,"early_volume_avg":1000,"recent_volume_avg":4200,"recent_volume_total":42000,)"
     R"("window_seconds":60)"},
    {"KTOP", "top_reversal",
     R"("tier":"strong","gain_from_recent_low_pct":12.5,"hod":6.1,"hod_breaks":3,"signals":["rsi"],)"
     R"("message":"Top reversal")"},
    {"KBOT", "bottom_reversal",
     R"("tier":"strong","decline_from_recent_high_pct":9.5,"lod":4.9,"lod_breaks":2,"signals":["rsi"],)"
     R"("message":"Bottom reversal")"},
    {"KSQZ", "squeeze",
     R"("apex_bars":5,"apex_price":5.4,"high_slope":-0.01,"low_slope":0.02,"spread_pct":1.5,"vwap":5.3,)"
     R"("apex_vs_vwap_pct":1.9,"candles_analyzed":30,"shape":"symmetric","message":"Squeeze")"},
    {"KMSQ", "micro_squeeze",
     R"("apex_bars":3,"apex_price":5.45,"high_slope":-0.02,"low_slope":0.03,"spread_pct":0.8,"vwap":5.35,)"
     R"("apex_vs_vwap_pct":1.8,"candles_analyzed":12,"shape":"ascending","message":"Micro squeeze")"},
};

void publish(const ScopedVhost& vhost, const std::vector<std::string>& bodies) {
  std::string script;
  for (const auto& body : bodies) {
    script += fmt::format("ch.basic_publish(exchange='{}', routing_key='', body=r'''{}''')\n", kExchange, body);
  }
  auto result = run_python(vhost, script);
  ASSERT_EQ(result.status, 0) << result.err;
}

class BrokerProgram : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = std::filesystem::path(::testing::TempDir()) /
           ("tallyglass_broker_" + std::string(::testing::UnitTest::GetInstance()->current_test_info()->name()));
    std::filesystem::create_directories(dir_);
    config("");
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }

  void config(const std::string& rabbitmq_table) {
    std::ofstream(dir_ / "tallyglass.toml") << "[agent]\n[display]\ndisplay_lines = 10\naudio_alerts = false\n"
                                            << rabbitmq_table;
  }

  std::unique_ptr<PtyProcess> start(const std::string& url, const std::vector<std::string>& extra = {}) {
    std::map<std::string, std::optional<std::string>> env;
    for (const char* name : {"QUORVANTA_CONFIG", "RABBITMQ_URL", "WEBSOCKET_URL", "API_KEY", "PROTOCOL", "QUIC_URL"}) {
      env.emplace(name, std::nullopt);
    }
    env["NO_COLOR"] = "1";
    std::vector<std::string> argv = {TALLYGLASS_BINARY, "--rabbitmq-url", url};
    argv.insert(argv.end(), extra.begin(), extra.end());
    return std::make_unique<PtyProcess>(ProcessSpec{.argv = argv, .env = env, .cwd = dir_.string()});
  }

  // feed_spec runs tallyglass-feed amqp with `args`, the broker URL in RABBITMQ_URL.
  ProcessSpec feed_spec(const std::string& url, std::vector<std::string> args) const {
    args.insert(args.begin(), {TALLYGLASS_FEED_BINARY, "amqp"});
    return ProcessSpec{.argv = args, .env = {{"RABBITMQ_URL", url}}, .cwd = dir_.string()};
  }

  std::string write_file(const std::string& name, const std::string& text) const {
    std::ofstream(dir_ / name, std::ios::binary) << text;
    return (dir_ / name).string();
  }

  // consuming waits until the program's consumer is attached to its queue.
  static bool consuming(const ScopedVhost& vhost) {
    for (int i = 0; i < 300; ++i) {
      for (const auto& [name, queue] : vhost.queues()) {
        if (queue.consumers > 0 && !name.ends_with(".dlq")) return true;
      }
      std::this_thread::sleep_for(100ms);
    }
    return false;
  }

  std::filesystem::path dir_;
};

TEST_F(BrokerProgram, RowsOfEveryKindAndEachWayOfStopping) {
  ScopedVhost vhost;
  struct Stop {
    std::string name;
    std::string key;  // empty: SIGINT from outside
  };
  for (const Stop& stop : {Stop{"q", "q"}, Stop{"SIGINT", ""}}) {
    SCOPED_TRACE(stop.name);
    auto p = start(vhost.url());
    ASSERT_TRUE(consuming(vhost)) << p->err();
    std::vector<std::string> bodies;
    for (const Kind& k : kKinds) bodies.push_back(evaluated(k.symbol, k.kind, k.details));
    // An unreadable body is rejected into the dead-letter queue; the next record is still shown.
    bodies.push_back("{not json");
    bodies.push_back(evaluated("NEXT", "hod_break", kKinds[0].details, 'B'));
    publish(vhost, bodies);
    for (const Kind& k : kKinds) {
      SCOPED_TRACE(k.kind);
      EXPECT_TRUE(p->wait_for_output(k.symbol, 20s)) << p->out();
    }
    EXPECT_TRUE(p->wait_for_output("NEXT", 20s)) << p->out();
    EXPECT_TRUE(p->wait_for_output("KHOD Holdings", 5s)) << "the second line carries the company";
    if (stop.key.empty()) {
      p->signal(SIGINT);
    } else {
      p->write(stop.key);
    }
    EXPECT_EQ(p->wait_exit(30s), 0) << p->err();
    EXPECT_TRUE(p->err().ends_with("\nTallyglass stopped\n")) << p->err();
  }
  auto queues = vhost.queues();
  EXPECT_EQ(queues.at(kExchange + ".tallyglass-terminal.dlq").messages, 2);
  EXPECT_EQ(queues.at(kExchange + ".tallyglass-terminal").messages, 0);
}

// The symbol and kind filter and the repeat collapse apply to the rows the main loop builds from
// evaluated records: only the chosen symbols and kinds are shown, a repeat counts on its row.
TEST_F(BrokerProgram, TheFilterAndTheCollapseApplyToEvaluatedRecords) {
  ScopedVhost vhost;
  auto p = start(vhost.url(), {"--symbols", "khod, KSQZ,klod", "--kinds", "hod_break,squeeze", "--collapse", "60"});
  ASSERT_TRUE(consuming(vhost)) << p->err();
  std::vector<std::string> bodies;
  for (const Kind& k : kKinds) bodies.push_back(evaluated(k.symbol, k.kind, k.details));
  bodies.push_back(evaluated("KHOD", "hod_break", kKinds[0].details));
  bodies.push_back(evaluated("KSQZ", "squeeze", kKinds[5].details));
  publish(vhost, bodies);
  ASSERT_TRUE(p->wait_for_output("KSQZ×2", 20s)) << p->out();
  EXPECT_TRUE(p->wait_for_output("KHOD×2", 5s)) << p->out();
  EXPECT_TRUE(p->wait_for_output(" - 4 alerts (standard) - q ", 5s)) << p->out();
  EXPECT_NE(p->err().find("\nFilter: symbols KHOD, KSQZ, KLOD; kinds hod_break, squeeze\n\n"), std::string::npos)
      << p->err();
  // KLOD is a listed symbol of a kind that is not; the others are neither.
  for (const char* dropped : {"KLOD", "KVOL", "KTOP", "KBOT", "KMSQ"}) {
    EXPECT_EQ(p->out().find(dropped), std::string::npos) << dropped;
  }
  p->write("q");
  EXPECT_EQ(p->wait_exit(30s), 0) << p->err();
  // Every record was taken and acknowledged, the dropped ones included.
  EXPECT_EQ(vhost.queues().at(kExchange + ".tallyglass-terminal").messages, 0);
}

TEST_F(BrokerProgram, StartupAndSetupFailuresEndWithTheReportAndStatusOne) {
  ScopedVhost vhost;
  {
    // Nothing listens on the port: the consumer cannot be created; the box never comes up.
    auto p = start("amqp://guest:guest@127.0.0.1:1/");
    EXPECT_EQ(p->wait_exit(30s), 1) << p->err();
    EXPECT_NE(p->err().find("Error: Failed to create alert consumer\n\nCaused by:\n"
                            "    0: Failed to create RabbitMQ pool\n"
                            "    1: RabbitMQ error: Failed to connect: cannot connect to 127.0.0.1:1"),
              std::string::npos)
        << p->err();
    EXPECT_EQ(p->err().find("Tallyglass stopped"), std::string::npos);
  }
  {
    // The queue setup is refused: the run ends, the terminal is restored, then the report.
    config("[rabbitmq]\nalerts_exchange = \"quorvanta.not-known\"\n");
    const std::size_t log_start = program_log_size();
    auto p = start(vhost.url());
    EXPECT_EQ(p->wait_exit(30s), 1) << p->err();
    const std::string err = p->err();
    auto stopped = err.find("\nTallyglass stopped\nError: Failed to setup fanout consumer queue\n\nCaused by:\n"
                            "    RabbitMQ error: Unknown exchange 'quorvanta.not-known'. Exchange must be declared in "
                            "KNOWN_EXCHANGES whitelist");
    EXPECT_NE(stopped, std::string::npos) << err;
    // The source's failure is in the log too, at ERROR with its whole chain.
    EXPECT_NE(program_log_since(log_start).find(" ERROR The alert source failed: Failed to setup fanout consumer queue: "
                                                "RabbitMQ error: Unknown exchange 'quorvanta.not-known'."),
              std::string::npos)
        << program_log_since(log_start);
  }
}

// Five copies with one configuration started together, as a desk's start-up script starts them,
// ten times over: each copy consumes a queue of its own (the five queues of the first round are
// reused in the later ones, never a sixth), and each shows every record published once all five
// consume. A queue two copies shared would divide its records between them.
TEST_F(BrokerProgram, FiveCopiesStartedTogetherEachShowEveryRecord) {
  ScopedVhost vhost;
  constexpr int kCopies = 5;
  constexpr int kRounds = 10;
  const std::string base = kExchange + ".tallyglass-terminal";
  std::set<std::string> own_queues = {base};
  for (int i = 1; i < kCopies; ++i) own_queues.insert(fmt::format("{}-{}", base, i));
  using Copies = std::vector<std::unique_ptr<PtyProcess>>;
  // until reads every copy's output (none is left to fill its terminal) until `done` holds.
  const auto until = [](Copies& copies, const std::function<bool()>& done, std::chrono::milliseconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
      if (done()) return true;
      if (std::chrono::steady_clock::now() > deadline) return false;
      for (auto& p : copies) p->wait_for([](const std::string&, const std::string&) { return false; }, 5ms);
    }
  };
  const auto consumed = [&] {
    std::map<std::string, int> consumers;  // queue -> consumers, dead-letter queues left out
    for (const auto& [name, queue] : vhost.queues()) {
      if (!name.ends_with(".dlq")) consumers[name] = queue.consumers;
    }
    return consumers;
  };
  for (int round = 0; round < kRounds; ++round) {
    SCOPED_TRACE(fmt::format("round {}", round));
    Copies copies;
    for (int i = 0; i < kCopies; ++i) copies.push_back(start(vhost.url()));

    std::map<std::string, int> consumers;
    const bool all_consume = until(
        copies,
        [&] {
          consumers = consumed();
          int total = 0;
          for (const auto& [name, count] : consumers) total += count;
          return total >= kCopies;
        },
        60s);
    ASSERT_TRUE(all_consume) << copies.front()->err();
    std::set<std::string> names;
    for (const auto& [name, count] : consumers) {
      EXPECT_EQ(count, 1) << name << " has " << count << " consumers";
      names.insert(name);
    }
    EXPECT_EQ(names, own_queues);

    std::vector<std::string> symbols;
    std::vector<std::string> bodies;
    for (int i = 0; i < 3; ++i) {
      symbols.push_back(fmt::format("Z{}{}", static_cast<char>('A' + round), static_cast<char>('A' + i)));
      bodies.push_back(evaluated(symbols.back(), "hod_break", kKinds[0].details));
    }
    publish(vhost, bodies);
    const auto everything_shown = [&] {
      for (const auto& p : copies) {
        for (const auto& symbol : symbols) {
          if (p->out().find(symbol) == std::string::npos) return false;
        }
      }
      return true;
    };
    EXPECT_TRUE(until(copies, everything_shown, 20s));
    for (std::size_t i = 0; i < copies.size(); ++i) {
      for (const auto& symbol : symbols) {
        EXPECT_NE(copies[i]->out().find(symbol), std::string::npos) << "copy " << i << " never showed " << symbol;
      }
    }
    for (auto& p : copies) p->write("q");
    for (auto& p : copies) EXPECT_EQ(p->wait_exit(30s), 0) << p->err();
    // The next round starts once the broker has let go of every consumer.
    ASSERT_TRUE(until(
        copies,
        [&] {
          for (const auto& [name, count] : consumed()) {
            if (count != 0) return false;
          }
          return true;
        },
        30s));
  }
}

// The consumer id names the queues: one given on the command line and one in the file each get
// a queue of their own, and both terminals show the record.
TEST_F(BrokerProgram, EachConsumerIdHasQueuesOfItsOwn) {
  ScopedVhost vhost;
  const std::string bob_config =
      write_file("bob.toml", "[agent]\n[display]\ndisplay_lines = 10\naudio_alerts = false\n"
                             "[rabbitmq]\nconsumer_id = \"bob_2\"\n");
  std::vector<std::unique_ptr<PtyProcess>> copies;
  copies.push_back(start(vhost.url(), {"--consumer-id", "Alice-7"}));
  copies.push_back(start(vhost.url(), {"-c", bob_config}));
  const std::set<std::string> expected = {kExchange + ".tallyglass-Alice-7", kExchange + ".tallyglass-bob_2"};
  std::set<std::string> consumed;
  for (int i = 0; i < 300 && consumed != expected; ++i) {
    for (auto& p : copies) p->wait_for([](const std::string&, const std::string&) { return false; }, 50ms);
    consumed.clear();
    for (const auto& [name, queue] : vhost.queues()) {
      if (queue.consumers > 0 && !name.ends_with(".dlq")) consumed.insert(name);
    }
  }
  ASSERT_EQ(consumed, expected) << copies[0]->err() << copies[1]->err();
  publish(vhost, {evaluated("ZIDS", "hod_break", kKinds[0].details)});
  for (auto& p : copies) {
    EXPECT_TRUE(p->wait_for([](const std::string& out, const std::string&) { return out.find("ZIDS") != std::string::npos; },
                            20s))
        << p->out();
    p->write("q");
    EXPECT_EQ(p->wait_exit(30s), 0) << p->err();
  }
}

// The exchange deleted under the running program and declared again by the publisher, as a
// publisher does on its next publish: the queue's binding went with the old exchange and the
// broker tells the program nothing. The binding maintenance (every 5 seconds, as configured
// here) binds again, and records published after that are drawn; the bound only catches a
// check that never comes.
TEST_F(BrokerProgram, RecordsAreDrawnAgainAfterTheExchangeIsDeletedAndDeclaredAgain) {
  ScopedVhost vhost;
  config("[rabbitmq]\nbinding_check_seconds = 5\n");
  const std::size_t log_start = program_log_size();
  auto p = start(vhost.url());
  ASSERT_TRUE(consuming(vhost)) << p->err();
  EXPECT_NE(program_log_since(log_start).find(" INFO Started periodic binding maintenance task (every 5 seconds)\n"),
            std::string::npos)
      << program_log_since(log_start);
  publish(vhost, {evaluated("BEFORE", "hod_break", kKinds[0].details)});
  ASSERT_TRUE(p->wait_for_output("BEFORE", 20s)) << p->out();
  auto replaced = run_python(
      vhost, fmt::format("ch.exchange_delete('{0}')\n"
                         "ch.exchange_declare('{0}', exchange_type='fanout', durable=True)\n",
                         kExchange));
  ASSERT_EQ(replaced.status, 0) << replaced.err;
  bool drawn = false;
  for (int i = 0; i < 30 && !drawn; ++i) {
    publish(vhost, {evaluated("AFTER", "hod_break", kKinds[0].details)});
    drawn = p->wait_for_output("AFTER", 1s);
  }
  EXPECT_TRUE(drawn) << p->out();
  p->write("q");
  EXPECT_EQ(p->wait_exit(30s), 0) << p->err();
}

// A broker that stops answering (the relay in front of it holds everything, the sockets stay
// open) does not hold up a quit: the consumer's cancel and the channel's and connection's
// close are never answered. The source lets go of its connection within the main loop's wait
// for it, so the program ends the ordinary way rather than without its source.
TEST_F(BrokerProgram, QuitsWhileTheBrokerAnswersNothing) {
  ScopedVhost vhost;
  tallyglass::testing::TcpRelay relay;
  const std::size_t log_start = program_log_size();
  auto p = start(fmt::format("amqp://guest:guest@127.0.0.1:{}/{}", relay.port(), vhost.name()));
  ASSERT_TRUE(consuming(vhost)) << p->err();
  relay.freeze();
  p->write("q");
  EXPECT_EQ(p->wait_exit(20s), 0) << p->err();
  EXPECT_TRUE(p->err().ends_with("\nTallyglass stopped\n")) << p->err();
  // The source itself let go in time: the main loop did not have to end without it.
  EXPECT_EQ(program_log_since(log_start).find("did not stop in time"), std::string::npos)
      << program_log_since(log_start);
}

// LoopbackPort is a loopback TCP port that either refuses connections (bound, never listening)
// or takes them and never says a word (listening, never accepting: the kernel completes the
// handshake and the bytes the client sends sit unread).
class LoopbackPort {
 public:
  explicit LoopbackPort(bool listening) : fd_(::socket(AF_INET, SOCK_STREAM, 0)) {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t size = sizeof address;
    EXPECT_EQ(::bind(fd_, reinterpret_cast<sockaddr*>(&address), size), 0);
    EXPECT_EQ(::getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &size), 0);
    port_ = ntohs(address.sin_port);
    if (listening) {
      EXPECT_EQ(::listen(fd_, 16), 0);
    }
  }
  ~LoopbackPort() { ::close(fd_); }
  LoopbackPort(const LoopbackPort&) = delete;
  LoopbackPort& operator=(const LoopbackPort&) = delete;
  unsigned short port() const { return port_; }

 private:
  int fd_;
  unsigned short port_ = 0;
};

// info_messages is the text of each INFO line of a log, in order.
std::vector<std::string> info_messages(const std::string& log) {
  std::vector<std::string> messages;
  std::size_t start = 0;
  while (start < log.size()) {
    std::size_t end = log.find('\n', start);
    if (end == std::string::npos) end = log.size();
    const std::string_view line(log.data() + start, end - start);
    if (const auto at = line.find("Z  INFO "); at != std::string_view::npos && at < 40) {
      messages.emplace_back(line.substr(at + 8));
    }
    start = end + 1;
  }
  return messages;
}

// Several broker addresses: a first address that refuses the connection, or one that takes it
// and never answers, holds up nothing; the program connects to the next address and draws the
// records published there. The banner and the log show every address without its password.
TEST_F(BrokerProgram, AFirstAddressThatRefusesOrSaysNothingGivesWayToTheNext) {
  struct Case {
    std::string name;
    bool listening;
    std::string first_failure;  // how the WARN line for the first address goes on
  };
  const Case cases[] = {
      {.name = "refuses", .listening = false, .first_failure = "cannot connect to 127.0.0.1:{}: "},
      {.name = "says nothing",
       .listening = true,
       .first_failure = "cannot log in to 127.0.0.1:{} as 'guest': no answer from the broker within 10 seconds"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ScopedVhost vhost;
    LoopbackPort first(c.listening);
    const std::string first_url = fmt::format("amqp://guest:firstpw@127.0.0.1:{}/{}", first.port(), vhost.name());
    const std::size_t log_start = program_log_size();
    auto p = start(first_url + "," + vhost.url());
    ASSERT_TRUE(consuming(vhost)) << p->err();
    publish(vhost, {evaluated("SECOND", "hod_break", kKinds[0].details)});
    EXPECT_TRUE(p->wait_for_output("SECOND", 20s)) << p->out();
    p->write("q");
    EXPECT_EQ(p->wait_exit(30s), 0) << p->err();

    const std::string shown_first = fmt::format("amqp://guest:***@127.0.0.1:{}/{}", first.port(), vhost.name());
    const std::string shown_second = "amqp://guest:***@127.0.0.1:5672/" + vhost.name();
    EXPECT_TRUE(p->err().starts_with(fmt::format("Starting Tallyglass\nConfig: tallyglass.toml\nConnection: "
                                                 "RabbitMQ ({}, {})\n\n",
                                                 shown_first, shown_second)))
        << p->err();
    const std::string log = program_log_since(log_start);
    for (const std::string& text : {p->err(), log}) {
      EXPECT_EQ(text.find("firstpw"), std::string::npos) << text;
      EXPECT_EQ(text.find("guest:guest"), std::string::npos) << text;
    }
    const std::string logged_first = fmt::format("amqp://guest@127.0.0.1:{}/{}", first.port(), vhost.name());
    const auto info = info_messages(log);
    const auto connecting =
        std::find(info.begin(), info.end(),
                  fmt::format("Connecting to RabbitMQ: {}, amqp://guest@127.0.0.1:5672/{}", logged_first, vhost.name()));
    ASSERT_NE(connecting, info.end()) << log;
    ASSERT_GE(info.end() - connecting, 3) << log;
    EXPECT_EQ(connecting[1], "Connected to RabbitMQ") << log;
    EXPECT_EQ(connecting[2], "Using RabbitMQ node 127.0.0.1:5672") << log;
    EXPECT_NE(log.find(fmt::format("  WARN Failed to connect to RabbitMQ address {}: ", logged_first) +
                       fmt::format(fmt::runtime(c.first_failure), first.port())),
              std::string::npos)
        << log;
  }
}

// An interrupt while the broker is slow to let the program log in (the relay in front of it
// forwards nothing) ends the program at once, with status 0, rather than when the login ends.
TEST_F(BrokerProgram, AnInterruptDuringTheLoginEndsTheProgram) {
  ScopedVhost vhost;
  tallyglass::testing::TcpRelay relay;
  relay.freeze();
  const std::size_t log_start = program_log_size();
  auto p = start(fmt::format("amqp://guest:guest@127.0.0.1:{}/{}", relay.port(), vhost.name()));
  for (int waited = 0; waited < 200 && program_log_since(log_start).find("Connecting to RabbitMQ") == std::string::npos;
       ++waited) {
    std::this_thread::sleep_for(50ms);
  }
  ASSERT_TRUE(relay.wait_dropped(30s));  // the login is under way, and unanswered
  p->signal(SIGTERM);
  EXPECT_EQ(p->wait_exit(20s), 0) << p->err();
  EXPECT_TRUE(p->err().ends_with("\nTallyglass stopped\n")) << p->err();
  EXPECT_EQ(p->err().find("Error:"), std::string::npos) << p->err();
}

// drain_until reads the program's output (so that its terminal never fills) until `done` holds;
// false when `timeout` passed first.
bool drain_until(PtyProcess& p, const std::function<bool()>& done, std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    p.wait_for([](const std::string&, const std::string&) { return false; }, 20ms);
  }
  return true;
}

// A broker that logs the program in and never answers channel.open, at start-up: the start
// fails after the bound with the report and status 1, as when the broker cannot be reached; an
// interrupt during that wait ends the program at once, with status 0.
TEST_F(BrokerProgram, AChannelNeverOpenedAtStartUpFailsWithinTheBoundOrEndsOnAnInterrupt) {
  struct Case {
    std::string name;
    bool interrupt;
  };
  for (const Case& c : {Case{"unanswered", false}, Case{"interrupted", true}}) {
    SCOPED_TRACE(c.name);
    AmqpPeer peer([](const AmqpPeer::Method& m) {
      return m.name == "channel.open" ? AmqpPeer::Reply::silent() : AmqpPeer::Reply::ok();
    });
    auto p = start(peer.url());
    ASSERT_TRUE(drain_until(*p, [&] { return peer.count("channel.open") >= 1; }, 30s)) << p->err();
    const auto asked = std::chrono::steady_clock::now();
    if (c.interrupt) {
      p->signal(SIGINT);
      EXPECT_EQ(p->wait_exit(5s), 0) << p->err();
      EXPECT_LT(std::chrono::steady_clock::now() - asked, 2s);
      EXPECT_TRUE(p->err().ends_with("\nTallyglass stopped\n")) << p->err();
      EXPECT_EQ(p->err().find("Error:"), std::string::npos) << p->err();
    } else {
      EXPECT_EQ(p->wait_exit(40s), 1) << p->err();
      EXPECT_LT(std::chrono::steady_clock::now() - asked, 20s);
      EXPECT_NE(p->err().find("Error: Failed to create alert consumer\n"), std::string::npos) << p->err();
      EXPECT_NE(p->err().find("channel.open failed: no answer from the broker within 10 seconds"), std::string::npos)
          << p->err();
      EXPECT_EQ(p->err().find("Tallyglass stopped"), std::string::npos) << p->err();
    }
  }
}

// Mid-run, the broker goes away and the next connection is logged in but its channel.open never
// answered (heartbeats off, so nothing else would end the wait): that attempt fails after the
// bound as a lost connection does, and the program connects again and consumes again.
TEST_F(BrokerProgram, ACallNeverAnsweredMidRunFailsAndTheProgramReconnects) {
  AmqpPeer peer([](const AmqpPeer::Method& m) {
    return m.connection == 2 && m.name == "channel.open" ? AmqpPeer::Reply::silent() : AmqpPeer::Reply::ok();
  });
  const std::size_t log_start = program_log_size();
  auto p = start(peer.url());
  ASSERT_TRUE(drain_until(*p, [&] { return peer.count("basic.consume") >= 1; }, 30s)) << p->err();
  peer.drop_connections();
  // The program's next connection: logged in, its first channel left unopened.
  ASSERT_TRUE(drain_until(
      *p,
      [&] {
        for (const auto& m : peer.methods()) {
          if (m.connection == 2 && m.name == "channel.open") return true;
        }
        return false;
      },
      30s))
      << p->err();
  const auto stalled = std::chrono::steady_clock::now();
  // Consuming again on a later connection: the bound (10 s) and the reconnect delay (5 s).
  ASSERT_TRUE(drain_until(*p, [&] { return peer.count("basic.consume") >= 2; }, 40s))
      << program_log_since(log_start);
  EXPECT_LT(std::chrono::steady_clock::now() - stalled, 25s);
  for (const auto& m : peer.methods()) {
    if (m.name == "basic.consume") {
      EXPECT_NE(m.connection, 2);
    }
  }
  const std::string log = program_log_since(log_start);
  EXPECT_NE(log.find("no answer from the broker within 10 seconds"), std::string::npos) << log;
  EXPECT_NE(log.find("Reconnecting to RabbitMQ..."), std::string::npos) << log;
  // The binding maintenance keeps its default period.
  EXPECT_NE(log.find(" INFO Started periodic binding maintenance task (every 5 minutes)\n"), std::string::npos) << log;
  p->write("q");
  EXPECT_EQ(p->wait_exit(30s), 0) << p->err();
  EXPECT_TRUE(p->err().ends_with("\nTallyglass stopped\n")) << p->err();
}

// The feed's publisher is what the program consumes: a replay of records of every kind (and one
// unreadable body, rejected into the dead-letter queue) and then the generated demo.
TEST_F(BrokerProgram, TheFeedsPublisherFeedsTheProgram) {
  ScopedVhost vhost;
  auto p = start(vhost.url());
  ASSERT_TRUE(consuming(vhost)) << p->err();

  std::string replay;
  for (const Kind& k : kKinds) replay += evaluated(k.symbol, k.kind, k.details) + "\n";
  replay += "{not json\n";
  replay += evaluated("NEXT", "hod_break", kKinds[0].details, 'B') + "\n";
  ProcessResult fed = run_process(feed_spec(vhost.url(), {"--verbose", "--replay", write_file("kinds.jsonl", replay)}));
  EXPECT_EQ(fed.status, 0) << fed.err;
  EXPECT_NE(fed.err.find("tallyglass-feed: published 9 messages\n"), std::string::npos) << fed.err;
  EXPECT_EQ(fed.err.find(":guest@"), std::string::npos) << "the password is not shown: " << fed.err;
  for (const Kind& k : kKinds) {
    SCOPED_TRACE(k.kind);
    EXPECT_TRUE(p->wait_for_output(k.symbol, 20s)) << p->out();
  }
  EXPECT_TRUE(p->wait_for_output("NEXT", 20s)) << p->out();

  PtyProcess demo(feed_spec(vhost.url(), {"--verbose", "--demo", "--rate", "20"}));
  const std::vector<std::string> demo_symbols = {"NVXA", "QLTR", "MRDN", "HLXS", "SKYF", "BRVO",
                                                 "CYNT", "LMNR", "PXLA", "VRDA", "OCTN", "ZEPH"};
  EXPECT_TRUE(p->wait_for(
      [&](const std::string& out, const std::string&) {
        for (const auto& symbol : demo_symbols) {
          if (out.find(symbol) != std::string::npos) return true;
        }
        return false;
      },
      20s))
      << p->out();
  demo.signal(SIGINT);
  EXPECT_EQ(demo.wait_exit(10s), 0) << demo.err();
  EXPECT_NE(demo.err().find("tallyglass-feed: stopped after "), std::string::npos) << demo.err();
  p->write("q");
  EXPECT_EQ(p->wait_exit(30s), 0) << p->err();
  // Every demo record was read and acknowledged: only the unreadable body was rejected.
  auto queues = vhost.queues();
  EXPECT_EQ(queues.at(kExchange + ".tallyglass-terminal.dlq").messages, 1);
  EXPECT_EQ(queues.at(kExchange + ".tallyglass-terminal").messages, 0);
}

// The publisher checked by pika as an independent consumer: the replay's lines are the message
// bodies, in order and unchanged, on an exchange it declared as tallyglass does.
TEST_F(BrokerProgram, TheFeedsPublisherSendsTheReplayAsItIs) {
  ScopedVhost vhost;
  auto bound = run_python(vhost,
                          "ch.exchange_declare('feed.plain', 'fanout', durable=True)\n"
                          "ch.queue_declare('probe')\n"
                          "ch.queue_bind('probe', 'feed.plain')\n");
  ASSERT_EQ(bound.status, 0) << bound.err;
  const std::string file = write_file("bodies.txt", "{\"a\":1}\r\n\nnot a record\n[\"third\"]");
  ProcessResult fed = run_process(feed_spec(vhost.url(), {"--verbose", "--exchange", "feed.plain", "--replay", file}));
  EXPECT_EQ(fed.status, 0) << fed.err;
  EXPECT_NE(fed.err.find("published 3 messages"), std::string::npos) << fed.err;
  auto got = run_python(vhost,
                        "while True:\n"
                        "    m, p, b = ch.basic_get('probe', auto_ack=True)\n"
                        "    if m is None: break\n"
                        "    print(p.content_type, b.decode())\n");
  ASSERT_EQ(got.status, 0) << got.err;
  EXPECT_EQ(got.out, "application/json {\"a\":1}\napplication/json not a record\napplication/json [\"third\"]\n");

  // A new exchange is declared durable fanout, as the program declares it.
  fed = run_process(feed_spec(vhost.url(), {"--exchange", "feed.fresh", "--replay", file}));
  EXPECT_EQ(fed.status, 0) << fed.err;
  auto listed = broker::testing::rabbitmqctl({"list_exchanges", "-p", vhost.name(), "name", "type", "durable",
                                              "auto_delete", "internal", "--no-table-headers", "--quiet"});
  EXPECT_NE(listed.out.find("feed.fresh\tfanout\ttrue\tfalse\tfalse"), std::string::npos) << listed.out;
}

// Every way the publisher cannot go on ends it with a failure status and a line saying why,
// and no line ever shows the password.
TEST_F(BrokerProgram, TheFeedsPublisherFailuresAndThePassword) {
  ScopedVhost vhost;
  const std::string secret = "pw-s3cret-9";
  const std::string with_secret = fmt::format("amqp://guest:{}@127.0.0.1:5672/{}", secret, vhost.name());
  ASSERT_EQ(run_python(vhost, "ch.exchange_declare('feed.direct', 'direct')").status, 0);
  struct Case {
    std::string name;
    std::vector<std::string> argv;  // after "amqp"
    int status;
    std::string line;
  };
  const Case cases[] = {
      {"nothing listens",
       {"--url", "amqp://guest:" + secret + "@127.0.0.1:1/v", "--demo"},
       1,
       "tallyglass-feed: cannot connect to amqp://guest@127.0.0.1:1/v: "},
      {"wrong password", {"--url", with_secret, "--demo"}, 1, "ACCESS_REFUSED"},
      {"exchange of another type",
       {"--url", vhost.url(), "--exchange", "feed.direct", "--demo"},
       1,
       "tallyglass-feed: cannot declare exchange feed.direct: PRECONDITION_FAILED"},
      {"malformed URL", {"--url", "amqp://guest:" + secret + "@127.0.0.1/a/b", "--demo"}, 2, "--url: "},
      {"no content", {"--url", with_secret}, 2, "one of --demo or --replay FILE is required"},
      // Records on the broker come with no pings: the option is refused, not ignored.
      {"ping interval", {"--url", with_secret, "--demo", "--ping-interval", "5"}, 2, "--ping-interval"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> argv = {TALLYGLASS_FEED_BINARY, "amqp"};
    argv.insert(argv.end(), c.argv.begin(), c.argv.end());
    ProcessResult r = run_process({.argv = argv, .env = {{"RABBITMQ_URL", std::nullopt}}});
    EXPECT_EQ(r.status, c.status) << r.err;
    EXPECT_NE(r.err.find(c.line), std::string::npos) << r.err;
    EXPECT_EQ(r.err.find(secret), std::string::npos) << r.err;
  }
  // Its help names what a replay file holds for it, and offers no pings.
  ProcessResult help = run_process({.argv = {TALLYGLASS_FEED_BINARY, "amqp", "--help"}});
  EXPECT_EQ(help.status, 0) << help.err;
  EXPECT_NE(help.out.find("one EvaluatedAlert record per line"), std::string::npos) << help.out;
  EXPECT_EQ(help.out.find("ServerMessage"), std::string::npos) << help.out;
  EXPECT_EQ(help.out.find("--ping-interval"), std::string::npos) << help.out;

  // Lost while publishing: the broker closes the connection, or the exchange goes away (the
  // broker closes the channel). The count so far and the reason, status 1.
  struct Loss {
    std::string name;
    std::function<void()> cause;
    std::string reason;
  };
  const Loss losses[] = {
      {"connection closed", [&] { EXPECT_GE(vhost.close_connections(), 1); }, "CONNECTION_FORCED"},
      {"exchange deleted",
       [&] { EXPECT_EQ(run_python(vhost, "ch.exchange_delete('feed.gone')").status, 0); },
       "NOT_FOUND"},
  };
  for (const Loss& loss : losses) {
    SCOPED_TRACE(loss.name);
    PtyProcess feed(feed_spec(vhost.url(), {"--exchange", "feed.gone", "--demo", "--rate", "50"}));
    ASSERT_TRUE(feed.wait_for(
        [](const std::string&, const std::string& err) {
          return err.find("publishing to exchange feed.gone") != std::string::npos;
        },
        20s))
        << feed.err();
    std::this_thread::sleep_for(300ms);
    loss.cause();
    EXPECT_EQ(feed.wait_exit(20s), 1) << feed.err();
    EXPECT_NE(feed.err().find("tallyglass-feed: publishing stopped after "), std::string::npos) << feed.err();
    EXPECT_NE(feed.err().find(loss.reason), std::string::npos) << feed.err();
  }
}

}  // namespace
}  // namespace tallyglass
