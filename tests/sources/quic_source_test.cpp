// The QUIC source against real peers on loopback: the feed's QUIC server with scripted sessions
// (Retry to every new client, TLS with a throw-away CA), and a UDP socket that never answers.
#include "base/message_limit.h"
#include "sources/quic_client.h"
#include "sources/quic_consumer.h"
#include "base/testing/log_capture.h"
#include "tests/sources/source_harness.h"
#include "tests/sources/test_certificates.h"
#include "tests/support/pty_process.h"
#include "tools/feed/demo_feed.h"
#include "tools/feed/quic_feed.h"
#include "tools/feed/quic_server.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/ip/udp.hpp>
#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#if defined(__SANITIZE_ADDRESS__)
// From AddressSanitizer's allocator interface (GCC does not install its header).
extern "C" std::size_t __sanitizer_get_current_allocated_bytes();
#endif

#include <algorithm>
#include <array>
#include <atomic>
#include <condition_variable>
#include <cstdlib>
#include <exception>
#include <fstream>
#include <functional>
#include <future>
#include <mutex>
#include <string>
#include <thread>

#include <malloc.h>
#include <signal.h>
#include <time.h>
#include <unistd.h>

namespace tallyglass {
namespace {

using namespace std::chrono_literals;
using namespace boost::asio::experimental::awaitable_operators;
using feed::QuicPeerEvent;
using feed::QuicSession;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Not;
using ::testing::StartsWith;
using tallyglass::testing::LogCapture;
using tallyglass::testing::SourceHarness;

// KeepFailure is the completion of a coroutine a test spawns: the text of an exception it ends
// with is kept for the test's report, where a detached spawn would drop it.
struct KeepFailure {
  std::string& failure;
  std::mutex* guard = nullptr;  // when another thread reads `failure` while the coroutine runs
  void operator()(std::exception_ptr e) const {
    if (!e) return;
    std::string text;
    try {
      std::rethrow_exception(e);
    } catch (const std::exception& ex) {
      text = ex.what();
    }
    if (guard == nullptr) {
      failure = text;
      return;
    }
    std::lock_guard lock(*guard);
    failure = text;
  }
};

std::string row(std::string_view symbol) {
  return fmt::format(
      R"({{"type":"Alert","data":{{"timestamp":"2024-05-01T13:45:07Z","symbol":"{}",)"
      R"("alert_type":"hod_break","alert_type_code":"H","alert_type_display":"HOD Break",)"
      R"("price":3.42,"move_amount":0.12,"move_percent":3.6,"volume":1250000,)"
      R"("volume_display":"1.2M","volume_ratio":4.2,"tier":"A","tier_display":"A",)"
      R"("details":"Lvl: $3.30","recommendation":"TAKE","confidence_score":0.8,)"
      R"("reasoning":["clean break"]}}}})",
      symbol);
}

constexpr std::string_view kNews =
    R"({"type":"NewsContext","data":{"symbol":"NEWS","timestamp":"2024-05-01T13:40:00Z",)"
    R"("has_breaking_news":true,"articles":[{"provider":"wire","article_id":"a1",)"
    R"("headline":"Newsco wins contract","article_time":"2024-05-01T13:39:00+02:00",)"
    R"("matched_keywords":["contract"]}],"lookback_minutes":60,"keywords":["contract"]}})";
constexpr std::string_view kOk = "{\"status\":\"ok\"}\n";

// The certificate authority of these tests, trusted through SSL_CERT_FILE.
struct Trust {
  Trust() : authority(testing::TestAuthority::create("tallyglass QUIC test CA")),
            ca_file(authority.certificate_pem()) {
    ::setenv("SSL_CERT_FILE", ca_file.path().c_str(), 1);
  }
  ~Trust() { ::unsetenv("SSL_CERT_FILE"); }
  testing::TestAuthority authority;
  testing::TempFile ca_file;
};

// ScriptedQuicServer runs the feed's QUIC server on a thread of its own with a test's script and
// records what it observed.
class ScriptedQuicServer {
 public:
  ScriptedQuicServer(feed::QuicSessionScript script, feed::TlsIdentity identity,
                     feed::QuicServerOptions options = {})
      : work_(io_.get_executor()),
        server_(io_.get_executor(), with_identity(std::move(options), std::move(identity)),
                std::move(script), [this](const QuicPeerEvent& event) { record(event); }) {
    if (auto error = server_.start()) ADD_FAILURE() << "server start: " << *error;
    thread_ = std::thread([this] { io_.run(); });
  }
  ~ScriptedQuicServer() {
    server_.stop();
    work_.reset();
    io_.stop();
    thread_.join();
  }

  // stop stops the server as the feed does on SIGTERM.
  void stop() { server_.stop(); }
  std::string url() const { return fmt::format("quic://127.0.0.1:{}", server_.port()); }
  std::uint16_t port() const { return server_.port(); }

  bool wait_for(QuicPeerEvent::Kind kind, const std::string& text, std::size_t times = 1,
                std::chrono::milliseconds timeout = 10s) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, timeout, [&] { return count_locked(kind, text) >= times; });
  }
  std::size_t count(QuicPeerEvent::Kind kind, const std::string& text) {
    std::lock_guard lock(mutex_);
    return count_locked(kind, text);
  }
  std::size_t count(QuicPeerEvent::Kind kind) {
    std::lock_guard lock(mutex_);
    std::size_t n = 0;
    for (const auto& e : events_) n += e.kind == kind ? 1 : 0;
    return n;
  }

 private:
  static feed::QuicServerOptions with_identity(feed::QuicServerOptions options,
                                               feed::TlsIdentity identity) {
    options.tls = std::move(identity);
    return options;
  }
  void record(const QuicPeerEvent& event) {
    {
      std::lock_guard lock(mutex_);
      events_.push_back(event);
    }
    changed_.notify_all();
  }
  std::size_t count_locked(QuicPeerEvent::Kind kind, const std::string& text) const {
    std::size_t n = 0;
    for (const auto& e : events_) n += (e.kind == kind && e.text == text) ? 1 : 0;
    return n;
  }

  boost::asio::io_context io_;
  boost::asio::executor_work_guard<boost::asio::io_context::executor_type> work_;
  feed::QuicFeedServer server_;
  std::thread thread_;
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<QuicPeerEvent> events_;
};

std::string length_prefixed(std::string_view payload, std::uint32_t announced) {
  std::string bytes(4, '\0');
  for (int i = 0; i < 4; ++i) bytes[i] = static_cast<char>((announced >> (24 - 8 * i)) & 0xff);
  bytes.append(payload);
  return bytes;
}

// quic_attempt is one connect_and_consume of a QUIC source, for SourceHarness::connect_once.
testing::AttemptFunction quic_attempt(std::string url, std::optional<std::string> key) {
  auto consumer = std::make_shared<QuicConsumer>(std::move(url), std::move(key));
  return [consumer](EventSender& sender, ShutdownReader& signal) {
    return consumer->connect_and_consume(sender, signal);
  };
}

const std::string kShutdownClose = "application code 0, reason \"shutdown\"";

TEST(QuicSourceTest, AuthenticationAnswers) {
  Trust trust;
  const std::string padded_ok = "\"ok\"" + std::string(kMaxQuicLine - 4, ' ');
  struct Case {
    std::string name;
    std::optional<std::string> key;
    std::string answer;
    bool finish = false;
    std::string auth_line;  // what the server must have read
    std::string error;      // empty: authenticated
  };
  const Case cases[] = {
      {.name = "ok", .key = "k3y", .answer = std::string(kOk),
       .auth_line = R"({"action":"auth","api_key":"k3y"})"},
      {.name = "no key sends an empty one", .answer = "{\"result\":\"ok\",\"id\":7}\n",
       .auth_line = R"({"action":"auth","api_key":""})"},
      {.name = "a key with a quote is escaped", .key = "a\"b", .answer = std::string(kOk),
       .auth_line = R"({"action":"auth","api_key":"a\"b"})"},
      {.name = "ok without quotes", .key = "k", .answer = "ok\n",
       .auth_line = R"({"action":"auth","api_key":"k"})", .error = "QUIC auth failed: ok"},
      {.name = "refused", .key = "k", .answer = "{\"status\":\"error\",\"message\":\"bad key\"}\n",
       .auth_line = R"({"action":"auth","api_key":"k"})",
       .error = "QUIC auth failed: {\"status\":\"error\",\"message\":\"bad key\"}"},
      {.name = "exactly 4096 bytes", .key = "k", .answer = padded_ok + "\n",
       .auth_line = R"({"action":"auth","api_key":"k"})"},
      {.name = "4097 bytes", .key = "k", .answer = padded_ok + " \n",
       .auth_line = R"({"action":"auth","api_key":"k"})", .error = "Response too large"},
      {.name = "stream ends early", .key = "k", .answer = "{\"status\":\"o", .finish = true,
       .auth_line = R"({"action":"auth","api_key":"k"})",
       .error = "read_line failed: stream finished early"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ScriptedQuicServer server(
        [&c](QuicSession& s) -> boost::asio::awaitable<void> {
          co_await s.read_line();
          co_await s.send_control(c.answer, c.finish);
          const std::string message = row("NVXA");
          co_await s.send_message(message);
          co_await s.wait_closed();
        },
        trust.authority.issue({"127.0.0.1"}, {}));
    LogCapture log;
    SourceHarness harness;
    auto done = harness.connect_once(quic_attempt(server.url(), c.key));
    EXPECT_TRUE(server.wait_for(QuicPeerEvent::Kind::Line, c.auth_line));
    if (c.error.empty()) {
      ASSERT_TRUE(harness.wait_events(2));
      harness.raise();
      auto result = done.get();
      EXPECT_TRUE(result.ok()) << result.error();
      EXPECT_THAT(harness.event_texts(), ElementsAre("Connected", "Row NVXA"));
      EXPECT_EQ(log.count("INFO QUIC alerts: authenticated"), 1u);
      EXPECT_TRUE(server.wait_for(QuicPeerEvent::Kind::Closed, kShutdownClose));
    } else {
      ASSERT_EQ(done.wait_for(10s), std::future_status::ready);
      EXPECT_EQ(done.get().error(), c.error);
      EXPECT_THAT(harness.event_texts(), IsEmpty());
      EXPECT_EQ(log.count("INFO QUIC alerts: authenticated"), 0u);
    }
    EXPECT_EQ(log.count(fmt::format("INFO QUIC alerts: connected to 127.0.0.1:{}", server.port())), 1u);
  }
}

TEST(QuicSourceTest, MessagesOnePerStream) {
  Trust trust;
  // Exactly 1,000,000 bytes: a row padded with trailing spaces.
  std::string big = row("BIG");
  big.append(kMaxMessageBytes - big.size(), ' ');
  const std::string too_big(kMaxMessageBytes + 1, ' ');
  const std::string bad_utf8 = "{\"type\":\"Ping\",\"x\":\"\xff\"}";

  ScriptedQuicServer server(
      [&](QuicSession& s) -> boost::asio::awaitable<void> {
        co_await s.read_line();
        co_await s.send_control(kOk);
        // Named first: GCC 12 mishandles temporaries in a full expression with co_await.
        const std::string status = feed::status_message(true);
        const std::string aaa = row("AAA");
        const std::string too_big_stream = length_prefixed(too_big, kMaxMessageBytes + 1);
        const std::string after = row("AFTER");
        const std::string after_stream =
            length_prefixed(after + "trailing bytes", static_cast<std::uint32_t>(after.size()));
        const std::string reset_stream = length_prefixed("{\"type\"", 500);
        const std::string short_stream = length_prefixed("{}", 2).substr(0, 3);
        const std::string offline = R"({"type":"Status","data":{"connected":false}})";
        const std::string last = row("LAST");
        const std::string long_text(2000, 'x');
        co_await s.send_message(status);
        co_await s.send_message(aaa);
        co_await s.send_message(kNews);
        co_await s.send_message(R"({"type":"Ping"})");
        co_await s.send_message("");                    // undecodable
        co_await s.send_message(long_text);             // undecodable, quoted by its first KiB
        co_await s.send_message(big);                   // the largest taken
        co_await s.send_stream(too_big_stream);
        co_await s.send_message(bad_utf8);
        co_await s.send_stream(after_stream);
        co_await s.send_stream(reset_stream, true, true);  // reset midway
        co_await s.send_stream(short_stream);              // ends inside the length
        co_await s.send_message(offline);
        co_await s.send_message(last);
        co_await s.wait_closed();
      },
      trust.authority.issue({"127.0.0.1"}, {}));
  LogCapture log;
  SourceHarness harness;
  auto done = harness.connect_once(quic_attempt(server.url(), "k"));
  ASSERT_TRUE(harness.wait_events(8)) << ::testing::PrintToString(harness.event_texts())
                                      << ::testing::PrintToString(log.lines());
  harness.raise();
  auto result = done.get();
  EXPECT_TRUE(result.ok()) << result.error();
  EXPECT_THAT(harness.event_texts(),
              ElementsAre("Connected", "Connected", "Row AAA", "News NEWS", "Row BIG", "Row AFTER",
                          "Disconnected", "Row LAST"));
  EXPECT_TRUE(server.wait_for(QuicPeerEvent::Kind::Line, R"({"action":"pong"})"));
  EXPECT_EQ(server.count(QuicPeerEvent::Kind::Line, R"({"action":"pong"})"), 1u);
  EXPECT_TRUE(server.wait_for(QuicPeerEvent::Kind::Closed, kShutdownClose));

  auto lines = log.lines();
  EXPECT_EQ(log.count("DEBUG QUIC alert: status connected=true"), 1u);
  EXPECT_EQ(log.count("DEBUG QUIC alert: status connected=false"), 1u);
  EXPECT_EQ(log.count("DEBUG QUIC alert: received NewsContext for NEWS"), 1u);
  EXPECT_EQ(log.count("WARN QUIC alert: payload too large: 1000001 bytes"), 1u);
  EXPECT_EQ(log.count_prefix("WARN QUIC alert: failed to parse message: "), 2u);
  EXPECT_EQ(log.count_prefix("DEBUG QUIC alert: invalid UTF-8: "), 1u);
  EXPECT_EQ(log.count("INFO QUIC alerts: shutdown signal"), 1u);
  // The 0-byte payload's line ends with " - " and the (empty) text, the long text's with its
  // first KiB and its size; the ping left no line.
  std::vector<std::string> quoted;
  for (const auto& line : lines) {
    if (line.starts_with("WARN QUIC alert: failed to parse message: ")) {
      quoted.push_back(line.substr(line.rfind(" - ") + 3));
    }
    EXPECT_THAT(line, Not(HasSubstr("Ping")));
  }
  EXPECT_THAT(quoted, ElementsAre("", std::string(1024, 'x') + "... (2000 bytes)"));
}

// Streams beyond the initial stream limit keep coming: every finished stream's slot goes back.
TEST(QuicSourceTest, ManyMessagesPassTheStreamLimit) {
  Trust trust;
  constexpr int kMessages = 450;
  ScriptedQuicServer server(
      [&](QuicSession& s) -> boost::asio::awaitable<void> {
        co_await s.read_line();
        co_await s.send_control(kOk);
        for (int i = 0; i < kMessages; ++i) {
          const std::string message = row(fmt::format("S{}", i));
          co_await s.send_message(message);
        }
        co_await s.wait_closed();
      },
      trust.authority.issue({"127.0.0.1"}, {}));
  SourceHarness harness;
  auto done = harness.connect_once(quic_attempt(server.url(), "k"));
  ASSERT_TRUE(harness.wait_events(kMessages + 1, 30s));
  harness.raise();
  EXPECT_TRUE(done.get().ok());
  auto texts = harness.event_texts();
  ASSERT_EQ(texts.size(), static_cast<std::size_t>(kMessages + 1));
  EXPECT_EQ(texts.back(), fmt::format("Row S{}", kMessages - 1));
}

// Past the stream limit the server's streams come on entries of streams already gone: whatever
// way the stream before ended, the row after it arrives whole.
TEST(QuicSourceTest, EachStreamStartsCleanWhateverEndedTheOneBefore) {
  Trust trust;
  constexpr int kPairs = 300;  // beyond the 256 streams the server may have open at once
  struct Case {
    std::string name;
    std::string bytes;
    bool reset = false;
  };
  const std::string tail = row("TAIL");
  const Case cases[] = {
      {.name = "reset midway", .bytes = length_prefixed("{\"type\"", 500), .reset = true},
      {.name = "ended inside the length", .bytes = length_prefixed("{}", 2).substr(0, 3)},
      {.name = "bytes after the message",
       .bytes = length_prefixed(tail + std::string(3000, 'x'), static_cast<std::uint32_t>(tail.size()))},
      {.name = "too large", .bytes = length_prefixed("", kMaxMessageBytes + 1)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ScriptedQuicServer server(
        [&](QuicSession& s) -> boost::asio::awaitable<void> {
          co_await s.read_line();
          co_await s.send_control(kOk);
          for (int i = 0; i < kPairs; ++i) {
            co_await s.send_stream(c.bytes, true, c.reset);
            // Longer than a packet and than the credit of a stream not yet taken: it comes
            // in pieces, after the stream has been taken.
            std::string message = row(fmt::format("P{}", i));
            message.append(20'000, ' ');
            co_await s.send_message(message);
          }
          co_await s.wait_closed();
        },
        trust.authority.issue({"127.0.0.1"}, {}));
    SourceHarness harness;
    auto done = harness.connect_once(quic_attempt(server.url(), "k"));
    const std::size_t tails = c.name == "bytes after the message" ? kPairs : 0;
    ASSERT_TRUE(harness.wait_events(1 + kPairs + tails, 90s));  // seconds alone; far more on a busy machine
    harness.raise();
    EXPECT_TRUE(done.get().ok());
    std::vector<std::string> rows;
    for (const std::string& text : harness.event_texts()) {
      if (text != "Row TAIL" && text.starts_with("Row ")) rows.push_back(text);
    }
    ASSERT_EQ(rows.size(), static_cast<std::size_t>(kPairs));
    for (int i = 0; i < kPairs; ++i) EXPECT_EQ(rows[i], fmt::format("Row P{}", i));
  }
}

// Messages are handed over in the order the server opened their streams, whatever order the
// streams arrive and complete in: a stream waits until every one before it has been read or
// has ended without a message. The server opens five streams, then writes them in the order
// of the case (each write sent before the next); a message on a stream of its own follows.
TEST(QuicSourceTest, MessagesComeInTheOrderTheirStreamsWereOpened) {
  Trust trust;
  constexpr std::size_t kStreams = 5;
  struct Write {
    std::size_t stream;  // 0 for the first stream opened
    std::string bytes;
    bool finish = true;
    bool reset = false;
  };
  auto whole = [](std::size_t stream, std::string symbol) {
    const std::string message = row(symbol);
    return Write{.stream = stream,
                 .bytes = length_prefixed(message, static_cast<std::uint32_t>(message.size()))};
  };
  // Longer than the credit of a stream not yet taken: its end can come only once it is taken.
  std::string long_row = row("E");
  long_row.append(3 * kQuicTransport.stream_window_uni_waiting, ' ');
  const Write long_last{.stream = 4,
                        .bytes = length_prefixed(long_row, static_cast<std::uint32_t>(long_row.size()))};
  struct Case {
    std::string name;
    std::vector<Write> writes;
    std::vector<std::string> rows;
  };
  const std::vector<std::string> all = {"Row A", "Row B", "Row C", "Row D", "Row E"};
  const Case cases[] = {
      {.name = "in order",
       .writes = {whole(0, "A"), whole(1, "B"), whole(2, "C"), whole(3, "D"), long_last},
       .rows = all},
      {.name = "reversed",
       .writes = {long_last, whole(3, "D"), whole(2, "C"), whole(1, "B"), whole(0, "A")},
       .rows = all},
      {.name = "the first last, the others in order",
       .writes = {whole(1, "B"), whole(2, "C"), whole(3, "D"), long_last, whole(0, "A")},
       .rows = all},
      {.name = "an earlier stream reset midway",
       .writes = {whole(3, "D"), whole(2, "C"), long_last,
                  {.stream = 1, .bytes = length_prefixed("{\"type\"", 500), .reset = true},
                  whole(0, "A")},
       .rows = {"Row A", "Row C", "Row D", "Row E"}},
      {.name = "an earlier stream reset before any byte",
       .writes = {whole(3, "D"), whole(2, "C"), whole(1, "B"), long_last,
                  {.stream = 0, .bytes = "", .reset = true}},
       .rows = {"Row B", "Row C", "Row D", "Row E"}},
      {.name = "an earlier stream too large",
       .writes = {whole(2, "C"), whole(1, "B"), long_last, whole(3, "D"),
                  {.stream = 0, .bytes = length_prefixed("", kMaxMessageBytes + 1)}},
       .rows = {"Row B", "Row C", "Row D", "Row E"}},
      {.name = "an earlier stream ended inside the length",
       .writes = {whole(1, "B"), long_last, whole(3, "D"), whole(2, "C"),
                  {.stream = 0, .bytes = length_prefixed("{}", 2).substr(0, 3)}},
       .rows = {"Row B", "Row C", "Row D", "Row E"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto writes = [&](QuicSession& s) -> boost::asio::awaitable<void> {
      const std::vector<std::int64_t> ids = co_await s.open_streams(kStreams);
      if (ids.size() != kStreams) co_return;
      for (const Write& w : c.writes) {
        co_await s.write_stream(ids[w.stream], w.bytes, w.finish, w.reset);
      }
      const std::string after = row("AFTER");
      co_await s.send_message(after);
    };
    ScriptedQuicServer server(
        [&](QuicSession& s) -> boost::asio::awaitable<void> {
          if (co_await s.read_line() && co_await s.send_control(kOk)) co_await writes(s);
          co_await s.wait_closed();
        },
        trust.authority.issue({"127.0.0.1"}, {}));
    SourceHarness harness;
    auto done = harness.connect_once(quic_attempt(server.url(), "k"));
    ASSERT_TRUE(harness.wait_events(c.rows.size() + 2)) << ::testing::PrintToString(harness.event_texts());
    harness.raise();
    EXPECT_TRUE(done.get().ok());
    std::vector<std::string> expected = {"Connected"};
    expected.insert(expected.end(), c.rows.begin(), c.rows.end());
    expected.push_back("Row AFTER");
    EXPECT_EQ(harness.event_texts(), expected);
  }
}

std::uint64_t monotonic_ns() {
  timespec now{};
  ::clock_gettime(CLOCK_MONOTONIC, &now);
  return static_cast<std::uint64_t>(now.tv_sec) * 1'000'000'000u +
         static_cast<std::uint64_t>(now.tv_nsec);
}

// The feed notes every message it hands to the socket: a line per message, numbered in order
// from the greeting on, stamped on the monotonic clock no earlier than the pace allows.
TEST(QuicSourceTest, FeedNotesEachMessageSent) {
  Trust trust;
  testing::TempFile stamps_file{"", ".txt"};
  auto refused = feed::SendStamps::open("/nonexistent-folder/stamps.txt");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().full_text(),
            "cannot write send stamps to /nonexistent-folder/stamps.txt: No such file or directory");
  auto opened = feed::SendStamps::open(stamps_file.path());
  ASSERT_TRUE(opened) << opened.error().full_text();
  std::shared_ptr<feed::SendStamps> stamps = std::move(*opened);

  constexpr int kRows = 40;
  constexpr double kRate = 400;
  auto lines = std::make_shared<std::vector<std::string>>();
  for (int i = 0; i < kRows; ++i) lines->push_back(row(fmt::format("S{:05d}", i)));
  feed::FeedContent content{.replay = lines, .rate = kRate, .ping_interval = 0ms};
  const std::uint64_t before = monotonic_ns();
  {
    ScriptedQuicServer server(feed::quic_feed_script(content, std::nullopt, stamps),
                              trust.authority.issue({"127.0.0.1"}, {}));
    SourceHarness harness;
    auto done = harness.connect_once(quic_attempt(server.url(), "k"));
    // The source's Connected, the greeting's, then the rows.
    ASSERT_TRUE(harness.wait_events(kRows + 2, 20s));
    harness.raise();
    EXPECT_TRUE(done.get().ok());
    EXPECT_EQ(harness.event_texts().back(), fmt::format("Row S{:05d}", kRows - 1));
  }
  const std::uint64_t after = monotonic_ns();
  auto closed = stamps->close();
  ASSERT_TRUE(closed) << closed.error().full_text();

  std::ifstream in(stamps_file.path());
  std::vector<std::uint64_t> sent;
  std::uint32_t connection = 0;
  std::uint64_t message = 0;
  std::uint64_t ns = 0;
  while (in >> connection >> message >> ns) {
    SCOPED_TRACE(sent.size());
    EXPECT_EQ(connection, 1u);
    EXPECT_EQ(message, sent.size());
    EXPECT_GE(ns, before);
    EXPECT_LE(ns, after);
    if (!sent.empty()) {
      EXPECT_GE(ns, sent.back());
    }
    sent.push_back(ns);
  }
  EXPECT_TRUE(in.eof()) << "a line that is not CONNECTION MESSAGE NANOSECONDS";
  ASSERT_EQ(sent.size(), static_cast<std::size_t>(kRows + 1));  // the greeting and the rows
  // The last row is not due before (rows - 1) steps of the pace have passed.
  EXPECT_GE(sent.back() - before, static_cast<std::uint64_t>((kRows - 1) / kRate * 1e9));
}

using ClientSession = std::function<boost::asio::awaitable<void>(QuicClientConnection&)>;

// run_client runs one QuicClientConnection to a server on loopback beside `session`, on a strand
// of an io_context of its own, until the session ends or `limit` has passed; returns the text of
// what kept the connection from starting (or of an exception), empty otherwise.
std::string run_client(std::uint16_t port, QuicTransport transport, ClientSession session,
                       std::chrono::seconds limit = 30s) {
  boost::asio::io_context io;
  std::string error;
  boost::asio::co_spawn(
      boost::asio::make_strand(io),
      [&]() -> boost::asio::awaitable<void> {
        QuicClientOptions options;
        options.remote = {boost::asio::ip::make_address("127.0.0.1"), port};
        options.server_name = "127.0.0.1";
        options.alpn = std::string(kQuicAlpn);
        options.transport = transport;
        auto executor = co_await boost::asio::this_coro::executor;
        auto created = QuicClientConnection::create(executor, std::move(options));
        if (!created) {
          error = created.error().full_text();
          co_return;
        }
        QuicClientConnection& conn = **created;
        co_await (conn.drive() || session(conn));
      },
      KeepFailure{error});
  io.run_for(limit);
  return error;
}

// The connection itself: every finished server stream is released, in the library too, so a
// long session keeps only the streams still in flight.
TEST(QuicSourceTest, FinishedStreamsAreReleased) {
  Trust trust;
  constexpr int kMessages = 600;
  ScriptedQuicServer server(
      [&](QuicSession& s) -> boost::asio::awaitable<void> {
        co_await s.read_line();
        co_await s.send_control(kOk);
        const std::string message = row("KEEP");
        for (int i = 0; i < kMessages; ++i) co_await s.send_message(message);
        co_await s.wait_closed();
      },
      trust.authority.issue({"127.0.0.1"}, {}));
  struct Counts {
    int messages = 0;
    std::size_t open_streams = 0;
    std::size_t library_streams = 0;
    std::string error;
  } counts;
  auto session = [&](QuicClientConnection& conn) -> boost::asio::awaitable<void> {
    while (!conn.established() && !conn.failure()) co_await conn.wait_change();
    if (conn.failure()) {
      counts.error = conn.failure()->full_text();
      co_return;
    }
    EXPECT_TRUE(conn.open_control_stream());
    EXPECT_TRUE(conn.write_control(quic_auth_line("k")));
    while (counts.messages < kMessages && !conn.failure()) {
      if (auto id = conn.take_uni_stream()) {
        for (;;) {
          auto view = conn.peek(*id);
          if (view.finished || view.error) break;
          conn.flush();
          co_await conn.wait_change();
        }
        ++counts.messages;
        conn.discard(*id);
        continue;
      }
      conn.flush();
      co_await conn.wait_change();
    }
    // Let the last stream ends and acknowledgements settle (drive() runs beside this).
    auto executor = co_await boost::asio::this_coro::executor;
    boost::asio::steady_timer settle(executor, 200ms);
    co_await settle.async_wait(boost::asio::use_awaitable);
    counts.open_streams = conn.open_uni_streams();
    counts.library_streams = conn.library_streams();
    conn.close(0, "shutdown");
  };
  EXPECT_EQ(run_client(server.port(), kQuicTransport, session), "");
  EXPECT_EQ(counts.error, "");
  EXPECT_EQ(counts.messages, kMessages);
  EXPECT_EQ(counts.open_streams, 0u);
  EXPECT_EQ(counts.library_streams, 0u);
}

// LossyRelay forwards the datagrams of one client to a server on loopback and back, and drops
// every `drop_every`-th datagram in each direction once the first ones have passed, so that
// the two ends must send data again.
class LossyRelay {
 public:
  LossyRelay(std::uint16_t server_port, int drop_every)
      : front_(io_, {boost::asio::ip::make_address("127.0.0.1"), 0}),
        back_(io_, {boost::asio::ip::make_address("127.0.0.1"), 0}),
        drop_every_(drop_every) {
    back_.connect({boost::asio::ip::make_address("127.0.0.1"), server_port});
    boost::asio::co_spawn(io_, to_server(), KeepFailure{failure_, &failure_guard_});
    boost::asio::co_spawn(io_, to_client(), KeepFailure{failure_, &failure_guard_});
    thread_ = std::thread([this] { io_.run(); });
  }
  ~LossyRelay() {
    io_.stop();
    thread_.join();
  }
  std::uint16_t port() const { return front_.local_endpoint().port(); }
  int dropped() const { return dropped_; }
  // failure is the error that ended a direction of the relay; empty while both run.
  std::string failure() const {
    std::lock_guard lock(failure_guard_);
    return failure_;
  }

 private:
  bool drop(int& count) {
    if (++count <= 10 || count % drop_every_ != 0) return false;
    ++dropped_;
    return true;
  }
  boost::asio::awaitable<void> to_server() {
    std::array<char, 65536> buffer;
    int count = 0;
    for (;;) {
      boost::asio::ip::udp::endpoint from;
      auto n = co_await front_.async_receive_from(boost::asio::buffer(buffer), from,
                                                  boost::asio::use_awaitable);
      client_ = from;
      if (!drop(count)) co_await back_.async_send(boost::asio::buffer(buffer.data(), n), boost::asio::use_awaitable);
    }
  }
  boost::asio::awaitable<void> to_client() {
    std::array<char, 65536> buffer;
    int count = 0;
    for (;;) {
      auto n = co_await back_.async_receive(boost::asio::buffer(buffer), boost::asio::use_awaitable);
      if (!drop(count)) {
        co_await front_.async_send_to(boost::asio::buffer(buffer.data(), n), client_,
                                      boost::asio::use_awaitable);
      }
    }
  }

  boost::asio::io_context io_;  // one thread: the members below are used by it alone
  boost::asio::ip::udp::socket front_;
  boost::asio::ip::udp::socket back_;
  boost::asio::ip::udp::endpoint client_;
  const int drop_every_;
  std::atomic<int> dropped_{0};
  mutable std::mutex failure_guard_;
  std::string failure_;
  std::thread thread_;
};

// Bytes sent again after a loss are the bytes that were lost: every message stream of the
// server and every line the client writes arrive exactly as written, through a relay that drops
// datagrams. Each message spans many packets, and the client writes its next line while the
// earlier ones may still be unacknowledged.
TEST(QuicSourceTest, LostDataIsSentAgainIntact) {
  Trust trust;
  constexpr int kStreams = 40;
  // The bytes of stream i: its index, then a pattern of i and the offset, 20-30 KB in all.
  auto stream_bytes = [](int i) {
    std::string bytes = fmt::format("{:04}", i);
    const std::size_t size = 20'000 + static_cast<std::size_t>(i) * 250;
    for (std::size_t at = bytes.size(); at < size; ++at) {
      bytes.push_back(static_cast<char>((i * 131 + at * 7 + at / 251) & 0xff));
    }
    return bytes;
  };
  // Line i of the client: printable, 1.5-2 KB (more than one packet), without a line feed.
  constexpr int kLines = 2 * kStreams;
  auto client_line = [](int i) {
    std::string line = fmt::format("line {:04} ", i);
    for (std::size_t at = line.size(); at < 1500 + static_cast<std::size_t>(i) * 7; ++at) {
      line.push_back(static_cast<char>('!' + (i * 17 + at * 5) % 90));
    }
    return line;
  };
  ScriptedQuicServer server(
      [&](QuicSession& s) -> boost::asio::awaitable<void> {
        co_await s.read_line();
        co_await s.send_control(kOk);
        for (int i = 0; i < kStreams; ++i) {
          const std::string bytes = stream_bytes(i);
          co_await s.send_stream(bytes);
        }
        co_await s.wait_closed();
      },
      trust.authority.issue({"127.0.0.1"}, {}));
  LossyRelay relay(server.port(), 7);

  std::vector<std::string> received;
  std::string error;
  auto session = [&](QuicClientConnection& conn) -> boost::asio::awaitable<void> {
    while (!conn.established() && !conn.failure()) co_await conn.wait_change();
    if (conn.failure()) {
      error = conn.failure()->full_text();
      co_return;
    }
    EXPECT_TRUE(conn.open_control_stream());
    EXPECT_TRUE(conn.write_control(quic_auth_line("k")));
    while (static_cast<int>(received.size()) < kStreams && !conn.failure()) {
      auto id = conn.take_uni_stream();
      if (!id) {
        conn.flush();
        co_await conn.wait_change();
        continue;
      }
      std::string bytes;
      for (;;) {
        auto view = conn.peek(*id);
        bytes.append(view.data);
        conn.consume(*id, view.data.size());
        if (view.finished || view.error) break;
        conn.flush();
        co_await conn.wait_change();
      }
      conn.discard(*id);
      received.push_back(std::move(bytes));
      // Two lines at once: the second is queued while the first is still in flight.
      const int n = static_cast<int>(received.size()) - 1;
      for (int i : {2 * n, 2 * n + 1}) {
        EXPECT_TRUE(conn.write_control(client_line(i) + "\n")) << "line " << i;
      }
    }
    // The lines still in flight reach the server (drive() runs beside this).
    auto executor = co_await boost::asio::this_coro::executor;
    for (int i = 0; i < 100 && server.count(QuicPeerEvent::Kind::Line) < kLines + 1u; ++i) {
      boost::asio::steady_timer pause(executor, 50ms);
      co_await pause.async_wait(boost::asio::use_awaitable);
    }
    if (conn.failure()) error = conn.failure()->full_text();
    conn.close(0, "shutdown");
  };
  // Room for every line in flight: this is about what is sent again, not about the bound.
  QuicTransport transport = kQuicTransport;
  transport.max_control_backlog = 1024 * 1024;
  EXPECT_EQ(run_client(relay.port(), transport, session, 60s), "");

  EXPECT_GT(relay.dropped(), 20);
  ASSERT_EQ(received.size(), static_cast<std::size_t>(kStreams)) << error << relay.failure();
  std::vector<bool> seen(kStreams, false);
  for (const auto& bytes : received) {
    // Streams may be taken in another order than they were opened: each names itself.
    const int i = std::stoi(bytes.substr(0, 4));
    SCOPED_TRACE(i);
    ASSERT_TRUE(i >= 0 && i < kStreams);
    EXPECT_FALSE(seen[i]);
    seen[i] = true;
    EXPECT_TRUE(bytes == stream_bytes(i)) << "stream " << i << " differs from what was sent";
  }
  for (int i = 0; i < kLines; ++i) {
    EXPECT_EQ(server.count(QuicPeerEvent::Kind::Line, client_line(i)), 1u) << "line " << i;
  }
  EXPECT_EQ(server.count(QuicPeerEvent::Kind::Line), kLines + 1u);  // with the auth line
}

// authenticate waits for the handshake, sends the key on the control stream and reads the
// server's answer line; false when the connection fails first.
boost::asio::awaitable<bool> authenticate(QuicClientConnection& conn) {
  while (!conn.established() && !conn.failure()) co_await conn.wait_change();
  if (conn.failure() || !conn.open_control_stream() || !conn.write_control(quic_auth_line("k"))) {
    co_return false;
  }
  for (;;) {
    auto view = conn.peek(conn.control_stream_id());
    if (auto end = view.data.find('\n'); end != std::string_view::npos) {
      conn.consume(conn.control_stream_id(), end + 1);
      co_return true;
    }
    if (view.finished || view.error) co_return false;
    conn.flush();
    co_await conn.wait_change();
  }
}

// wait_change_or waits for a change of the connection, at most `limit`.
boost::asio::awaitable<void> wait_change_or(QuicClientConnection& conn,
                                            std::chrono::milliseconds limit) {
  boost::asio::steady_timer tick(co_await boost::asio::this_coro::executor, limit);
  co_await (conn.wait_change() || tick.async_wait(boost::asio::as_tuple(boost::asio::use_awaitable)));
}

// A change that comes while nobody waits wakes the next wait_change at once, also after a wait
// that lost a race and was cancelled. The peer never answers the handshake; each datagram it
// sends is read by the client and found unusable, a change of the connection at a moment the
// test chooses. Nothing else changes meanwhile: the first handshake retransmission is about a
// second away, and the limit of each wait is no longer than that.
TEST(QuicSourceTest, AChangeWhileNobodyWaitsWakesTheNextWait) {
  boost::asio::io_context peer_io;
  boost::asio::ip::udp::socket peer(peer_io, {boost::asio::ip::make_address("127.0.0.1"), 0});
  constexpr int kRounds = 40;
  int rounds = 0;
  int cancelled = 0;  // first waits that the short timer won
  int woken = 0;      // second waits that the change ended
  auto session = [&](QuicClientConnection& conn) -> boost::asio::awaitable<void> {
    auto executor = co_await boost::asio::this_coro::executor;
    const auto kTimerTuple = boost::asio::as_tuple(boost::asio::use_awaitable);
    // The client's Initial, sent as drive() started, says where the client is.
    std::array<char, 2048> initial{};
    boost::asio::ip::udp::endpoint client;
    peer.receive_from(boost::asio::buffer(initial), client);
    for (; rounds < kRounds && !conn.failure(); ++rounds) {
      boost::asio::steady_timer short_wait(executor, 1ms);
      auto first = co_await (conn.wait_change() || short_wait.async_wait(kTimerTuple));
      if (first.index() == 1) ++cancelled;
      // Nobody waits while the client reads this.
      peer.send_to(boost::asio::buffer("unreadable", 10), client);
      boost::asio::steady_timer pause(executor, 20ms);
      co_await pause.async_wait(kTimerTuple);
      boost::asio::steady_timer limit(executor, 900ms);
      auto next = co_await (conn.wait_change() || limit.async_wait(kTimerTuple));
      if (next.index() == 0) ++woken;
    }
    conn.close(0, "");
  };
  EXPECT_EQ(run_client(peer.local_endpoint().port(), kQuicTransport, session, 60s), "");
  EXPECT_EQ(rounds, kRounds);
  EXPECT_GT(cancelled, kRounds / 2);
  EXPECT_EQ(woken, kRounds);
}

// A server that gets a client stuck: after the answer, one stream announces 1,000,000 bytes,
// carries 10 and never ends; then 255 whole messages of 1,000,000 bytes follow, one per stream.
// `sent` counts the messages whose last byte the server has handed to its socket.
feed::QuicSessionScript stuck_stream_script(std::shared_ptr<std::atomic<int>> sent) {
  return [sent](QuicSession& s) -> boost::asio::awaitable<void> {
    s.on_sent([sent](std::uint64_t) { ++*sent; });
    co_await s.read_line();
    co_await s.send_control(kOk);
    const std::string stuck = length_prefixed("0123456789", 1'000'000);
    co_await s.send_stream(stuck, false);
    const std::string payload(kMaxMessageBytes, 'x');
    for (int i = 0; i < 255; ++i) {
      if (!co_await s.send_message(payload)) break;
    }
    co_await s.wait_closed();
  };
}

// live_heap_bytes is what the process has allocated and not yet freed. Under AddressSanitizer
// the peak resident size would count freed blocks it keeps in quarantine (tens of MiB of
// packets and messages passed through), so the allocator's own count is read instead.
std::size_t live_heap_bytes() {
#if defined(__SANITIZE_ADDRESS__)
  return __sanitizer_get_current_allocated_bytes();
#else
  const struct mallinfo2 info = ::mallinfo2();
  return info.uordblks + info.hblkhd;
#endif
}

// While the client reads a stream whose message never completes, the server pushes message
// after message on further streams: what the client holds for them stays within the connection
// window (and the process's heap with it), since credit comes back only as bytes are consumed.
// The server runs in this process too; it keeps at most 4 MiB queued for a client that takes
// nothing (the feed's own bound) and one message being queued, so its share is small and bounded.
TEST(QuicSourceTest, AStuckStreamHoldsNoMoreThanTheConnectionWindow) {
  Trust trust;
  QuicTransport whole_window = kQuicTransport;
  whole_window.stream_window_uni_waiting = whole_window.stream_window_uni;
  struct Case {
    std::string name;
    QuicTransport transport;
    std::size_t least_buffered;  // what shows that the server did push up to the bound
  };
  const Case cases[] = {
      {.name = "the program's windows: each waiting stream holds its first 16 KiB",
       .transport = kQuicTransport,
       .least_buffered = 2 * kQuicTransport.stream_window_uni_waiting},
      {.name = "waiting streams with the whole stream window: the connection window fills",
       .transport = whole_window,
       .least_buffered = whole_window.connection_window - whole_window.stream_window_bidi},
  };
  constexpr std::size_t kMemoryBound = 96 * 1024 * 1024;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto sent = std::make_shared<std::atomic<int>>(0);
    ScriptedQuicServer server(stuck_stream_script(sent), trust.authority.issue({"127.0.0.1"}, {}));
    const std::size_t heap_before = live_heap_bytes();
    std::size_t most_heap = heap_before;
    std::size_t most_buffered = 0;
    bool stuck = false;
    auto session = [&](QuicClientConnection& conn) -> boost::asio::awaitable<void> {
      if (!co_await authenticate(conn)) co_return;
      conn.stop_reading_control();
      std::optional<std::int64_t> head;
      while (!(head = conn.take_uni_stream()) && !conn.failure()) co_await wait_change_or(conn, 50ms);
      if (!head) co_return;
      // The length and the 10 bytes, consumed as the consumer would; then nothing more comes.
      while (conn.peek(*head).data.size() < 14 && !conn.failure()) co_await wait_change_or(conn, 50ms);
      conn.consume(*head, 14);
      // Until nothing more arrives for half a second (or the bound is passed).
      auto last_growth = std::chrono::steady_clock::now();
      while (std::chrono::steady_clock::now() - last_growth < 500ms && !conn.failure() &&
             most_buffered <= c.transport.connection_window) {
        conn.flush();
        co_await wait_change_or(conn, 50ms);
        most_heap = std::max(most_heap, live_heap_bytes());
        if (conn.buffered_bytes() > most_buffered) {
          most_buffered = conn.buffered_bytes();
          last_growth = std::chrono::steady_clock::now();
        }
      }
      auto view = conn.peek(*head);
      stuck = view.data.empty() && !view.finished && !view.error;
      conn.close(0, "shutdown");
    };
    EXPECT_EQ(run_client(server.port(), c.transport, session), "");

    EXPECT_TRUE(stuck);
    EXPECT_LE(most_buffered, c.transport.connection_window);
    EXPECT_GE(most_buffered, c.least_buffered);
    // Whole messages through the window, at most; the server could never send the 255.
    EXPECT_LE(static_cast<std::size_t>(sent->load()), c.transport.connection_window / kMaxMessageBytes);
    EXPECT_LE(most_heap - heap_before, kMemoryBound);
    RecordProperty(c.transport.stream_window_uni_waiting == c.transport.stream_window_uni
                       ? "heap_growth_whole_window"
                       : "heap_growth",
                   std::to_string(most_heap - heap_before));
  }
}

// The server opens a stream and never sends on it; then it pushes message after message on
// further streams, which must all wait for the first: more of them than the stream limit, each
// larger than the credit of a stream not yet taken.
feed::QuicSessionScript unsent_stream_script(std::shared_ptr<std::atomic<int>> sent) {
  return [sent](QuicSession& s) -> boost::asio::awaitable<void> {
    s.on_sent([sent](std::uint64_t) { ++*sent; });
    co_await s.read_line();
    co_await s.send_control(kOk);
    co_await s.open_streams(1);
    const std::string payload(kQuicTransport.stream_window_uni_waiting + 40, 'x');
    for (int i = 0; i < 400; ++i) {
      if (!co_await s.send_message(payload)) break;
    }
    co_await s.wait_closed();
  };
}

// While the first stream the server opened never arrives, the streams after it wait, however
// many arrive: none is handed over, and each holds no more than the credit of a waiting
// stream, so that all of them together stay within the stream limit's share of the window.
TEST(QuicSourceTest, StreamsWaitingForOneNeverSentHoldOnlyTheirFirstBytes) {
  Trust trust;
  auto sent = std::make_shared<std::atomic<int>>(0);
  ScriptedQuicServer server(unsent_stream_script(sent), trust.authority.issue({"127.0.0.1"}, {}));
  const QuicTransport& t = kQuicTransport;
  std::size_t most_buffered = 0;
  std::size_t most_streams = 0;
  int taken = 0;
  auto session = [&](QuicClientConnection& conn) -> boost::asio::awaitable<void> {
    if (!co_await authenticate(conn)) co_return;
    conn.stop_reading_control();
    // Until nothing more arrives for half a second, once the streams have begun to come (the
    // first within a generous bound: a busy machine may take a while).
    const auto first_by = std::chrono::steady_clock::now() + 30s;
    auto last_growth = std::chrono::steady_clock::now();
    auto waiting = [&] {
      const auto now = std::chrono::steady_clock::now();
      return most_buffered == 0 ? now < first_by : now - last_growth < 500ms;
    };
    while (waiting() && !conn.failure()) {
      if (conn.take_uni_stream()) ++taken;
      conn.flush();
      co_await wait_change_or(conn, 50ms);
      most_streams = std::max(most_streams, conn.open_uni_streams());
      if (conn.buffered_bytes() > most_buffered) {
        most_buffered = conn.buffered_bytes();
        last_growth = std::chrono::steady_clock::now();
      }
    }
    EXPECT_FALSE(conn.failure().has_value());
    conn.close(0, "shutdown");
  };
  EXPECT_EQ(run_client(server.port(), t, session), "");

  EXPECT_EQ(taken, 0);
  RecordProperty("streams_waiting", std::to_string(most_streams));
  // Most streams the server may open arrived (it keeps no more than 4 MiB queued itself), each
  // with its first bytes only: no message came whole.
  EXPECT_GT(most_streams, t.max_streams_uni / 2);
  EXPECT_LE(most_streams, t.max_streams_uni - 1);
  EXPECT_GE(most_buffered, (t.max_streams_uni / 2) * t.stream_window_uni_waiting);
  EXPECT_LE(most_buffered, most_streams * t.stream_window_uni_waiting);
  EXPECT_EQ(sent->load(), 0);
}

// PushWatch passes a script's calls on to its session and counts the messages it has begun
// to send: once one has begun, whatever the script sent before it has been handed over.
class PushWatch : public QuicSession {
 public:
  PushWatch(QuicSession& session, std::atomic<int>& begun) : session_(session), begun_(begun) {}
  boost::asio::awaitable<std::optional<std::string>> read_line() override { return session_.read_line(); }
  boost::asio::awaitable<bool> send_control(std::string_view bytes, bool finish) override {
    return session_.send_control(bytes, finish);
  }
  void grant_control(std::uint64_t bytes) override { session_.grant_control(bytes); }
  boost::asio::awaitable<bool> send_message(std::string_view payload) override {
    ++begun_;
    return session_.send_message(payload);
  }
  boost::asio::awaitable<bool> send_stream(std::string_view bytes, bool finish, bool reset) override {
    return session_.send_stream(bytes, finish, reset);
  }
  boost::asio::awaitable<std::vector<std::int64_t>> open_streams(std::size_t count) override {
    return session_.open_streams(count);
  }
  boost::asio::awaitable<bool> write_stream(std::int64_t stream_id, std::string_view bytes, bool finish,
                                            bool reset) override {
    return session_.write_stream(stream_id, bytes, finish, reset);
  }
  void on_sent(std::function<void(std::uint64_t)> observer) override { session_.on_sent(std::move(observer)); }
  void close(std::uint64_t app_error_code, std::string_view reason) override { session_.close(app_error_code, reason); }
  boost::asio::awaitable<void> wait_closed() override { return session_.wait_closed(); }
  bool is_open() const override { return session_.is_open(); }

 private:
  QuicSession& session_;
  std::atomic<int>& begun_;
};

// The quit ends a session at once while it waits for the rest of a message that never comes,
// or for a stream that never comes (and the server pushes more behind it).
TEST(QuicSourceTest, QuitEndsASessionStuckOnAnUnfinishedMessage) {
  Trust trust;
  struct Case {
    std::string name;
    feed::QuicSessionScript (*script)(std::shared_ptr<std::atomic<int>>);
  };
  const Case cases[] = {
      {.name = "a message never finished", .script = stuck_stream_script},
      {.name = "a stream never sent", .script = unsent_stream_script},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto sent = std::make_shared<std::atomic<int>>(0);
    std::atomic<int> pushed{0};
    ScriptedQuicServer server(
        [&, script = c.script(sent)](QuicSession& s) -> boost::asio::awaitable<void> {
          PushWatch watched(s, pushed);
          co_await script(watched);
        },
        trust.authority.issue({"127.0.0.1"}, {}));
    LogCapture log;
    SourceHarness harness;
    auto done = harness.connect_once(quic_attempt(server.url(), "k"));
    ASSERT_TRUE(harness.wait_events(1));
    // The stuck stream has been sent, and the server pushes the streams behind it.
    const auto pushing = std::chrono::steady_clock::now() + 30s;
    while (pushed.load() < 1 && std::chrono::steady_clock::now() < pushing) std::this_thread::sleep_for(5ms);
    ASSERT_GE(pushed.load(), 1);
    const auto raised = std::chrono::steady_clock::now();
    harness.raise();
    ASSERT_EQ(done.wait_for(2s), std::future_status::ready);
    EXPECT_LT(std::chrono::steady_clock::now() - raised, 1s);
    auto result = done.get();
    EXPECT_TRUE(result.ok()) << result.error();
    EXPECT_THAT(harness.event_texts(), ElementsAre("Connected"));
    EXPECT_EQ(log.count("INFO QUIC alerts: shutdown signal"), 1u);
    EXPECT_TRUE(server.wait_for(QuicPeerEvent::Kind::Closed, kShutdownClose));
    // Streams waiting behind the stuck one get only their first bytes: no whole message came.
    EXPECT_EQ(sent->load(), 0);
  }
}

// A server that stops taking the client's lines (its credit on the control stream runs out and
// is never extended) while it keeps sending pings: the answers queue up to the backlog bound,
// then every further write is refused without queuing anything.
TEST(QuicSourceTest, ControlWritesStopAtTheBacklogBound) {
  Trust trust;
  constexpr int kPings = 400;
  constexpr std::uint64_t kControlWindow = 256;
  feed::QuicServerOptions frozen;
  frozen.frozen_control_window = kControlWindow;
  ScriptedQuicServer server(
      [&](QuicSession& s) -> boost::asio::awaitable<void> {
        co_await s.read_line();
        co_await s.send_control(kOk);
        for (int i = 0; i < kPings; ++i) co_await s.send_message(R"({"type":"Ping"})");
        co_await s.wait_closed();
      },
      trust.authority.issue({"127.0.0.1"}, {}), frozen);
  const std::string pong(kQuicPongLine);
  const std::size_t bound = kQuicTransport.max_control_backlog;
  int pings = 0;
  int accepted = 0;
  int refused = 0;
  std::size_t most_backlog = 0;
  std::optional<std::size_t> first_refusal;  // the backlog then
  auto session = [&](QuicClientConnection& conn) -> boost::asio::awaitable<void> {
    if (!co_await authenticate(conn)) co_return;
    while (pings < kPings && !conn.failure()) {
      auto id = conn.take_uni_stream();
      if (!id) {
        conn.flush();
        co_await conn.wait_change();
        continue;
      }
      while (!conn.peek(*id).finished && !conn.peek(*id).error) {
        conn.flush();
        co_await conn.wait_change();
      }
      conn.discard(*id);
      ++pings;
      const std::size_t before = conn.control_backlog();
      auto written = conn.write_control(pong);
      const std::size_t after = conn.control_backlog();
      most_backlog = std::max(most_backlog, after);
      if (written) {
        ++accepted;
        continue;
      }
      ++refused;
      if (!first_refusal) first_refusal = before;
      EXPECT_EQ(written.error(),
                Error(fmt::format("control stream blocked by the server: {} bytes not taken", before)));
      EXPECT_EQ(after, before) << "a refused write queued something";
    }
    conn.close(0, "shutdown");
  };
  EXPECT_EQ(run_client(server.port(), kQuicTransport, session), "");

  EXPECT_EQ(pings, kPings);
  EXPECT_LE(most_backlog, bound);
  ASSERT_TRUE(first_refusal.has_value());
  // Refused only once the next answer no longer fitted, and from then on every one.
  EXPECT_GT(*first_refusal + pong.size(), bound);
  EXPECT_EQ(accepted + refused, kPings);
  // What was held then were answers accepted earlier and never taken by the server.
  EXPECT_GE(static_cast<std::size_t>(accepted) * pong.size(), *first_refusal);
  // The server took only what its window let through: the key and a few answers.
  const std::string pong_line = pong.substr(0, pong.size() - 1);
  EXPECT_LE(server.count(QuicPeerEvent::Kind::Line, pong_line), kControlWindow / pong.size());
}

// The source gives up a connection whose server takes none of its pongs once a pong has waited
// for room longer than the bound (short here, kPongWait in the program), says why, and connects
// again after the usual pause.
TEST(QuicSourceTest, AServerThatTakesNoPongsIsLeft) {
  Trust trust;
  std::atomic<int> connections{0};
  feed::QuicServerOptions frozen;
  frozen.frozen_control_window = 256;
  ScriptedQuicServer server(
      [&](QuicSession& s) -> boost::asio::awaitable<void> {
        const int n = ++connections;
        co_await s.read_line();
        co_await s.send_control(kOk);
        for (int i = 0; n == 1 && i < 400 && s.is_open(); ++i) {
          co_await s.send_message(R"({"type":"Ping"})");
        }
        co_await s.wait_closed();
      },
      trust.authority.issue({"127.0.0.1"}, {}), frozen);
  LogCapture log;
  SourceHarness harness;
  auto run = harness.run(std::make_unique<QuicConsumer>(server.url(), "k", nullptr, 300ms));
  ASSERT_TRUE(harness.wait_events(3, 20s)) << ::testing::PrintToString(log.lines());
  harness.raise();
  run.get();
  EXPECT_THAT(harness.event_texts(), ElementsAre("Connected", "Disconnected", "Connected"));
  const std::string warn = "WARN QUIC alert: control stream blocked by the server, closing the connection";
  const std::string error = "ERROR QUIC alert error: control stream blocked by the server: ";
  EXPECT_EQ(log.count(warn), 1u);
  EXPECT_EQ(log.count_prefix(error), 1u);
  EXPECT_EQ(log.count("INFO Reconnecting to QUIC alerts..."), 1u);
  // The warning first, then the error that ends the attempt.
  auto lines = log.lines();
  auto warned = std::find(lines.begin(), lines.end(), warn);
  auto failed = std::find_if(lines.begin(), lines.end(),
                             [&](const std::string& line) { return line.starts_with(error); });
  ASSERT_NE(failed, lines.end());
  EXPECT_LT(warned, failed);
  EXPECT_THAT(*failed, ::testing::EndsWith(" bytes not taken"));
  EXPECT_EQ(connections.load(), 2);
}

// A server that takes the pongs slowly: its credit on the control stream comes back ten pong
// lines at a time every 20 ms, while it sends far more pings than the backlog bound holds. Each
// pong waits for room (the bound is short against the whole exchange, long against one wait),
// none is lost, the connection stays up, and the row sent after the pings arrives.
TEST(QuicSourceTest, AServerThatTakesPongsSlowlyLosesNone) {
  Trust trust;
  constexpr int kPings = 600;  // 10,800 bytes of pong lines, over twice the backlog bound
  static_assert(kPings * kQuicPongLine.size() > 2 * kQuicTransport.max_control_backlog);
  std::atomic<int> connections{0};
  feed::QuicServerOptions frozen;
  frozen.frozen_control_window = 256;
  ScriptedQuicServer server(
      [&](QuicSession& s) -> boost::asio::awaitable<void> {
        ++connections;
        co_await s.read_line();
        co_await s.send_control(kOk);
        auto pings = [&]() -> boost::asio::awaitable<void> {
          for (int i = 0; i < kPings && s.is_open(); ++i) co_await s.send_message(R"({"type":"Ping"})");
          co_await s.send_message(row("LAST"));
        };
        auto credit = [&]() -> boost::asio::awaitable<void> {
          boost::asio::steady_timer pause(co_await boost::asio::this_coro::executor);
          for (std::size_t granted = 0; granted < kPings * kQuicPongLine.size() && s.is_open();
               granted += 10 * kQuicPongLine.size()) {
            pause.expires_after(20ms);
            co_await pause.async_wait(boost::asio::use_awaitable);
            s.grant_control(10 * kQuicPongLine.size());
          }
        };
        co_await (pings() && credit());
        co_await s.wait_closed();
      },
      trust.authority.issue({"127.0.0.1"}, {}), frozen);
  LogCapture log;
  SourceHarness harness;
  auto run = harness.run(std::make_unique<QuicConsumer>(server.url(), "k", nullptr, 1s));
  const std::string pong_line(kQuicPongLine.substr(0, kQuicPongLine.size() - 1));
  ASSERT_TRUE(harness.wait_events(2, 60s)) << ::testing::PrintToString(log.lines());
  EXPECT_TRUE(server.wait_for(QuicPeerEvent::Kind::Line, pong_line, kPings, 30s));
  harness.raise();
  run.get();
  EXPECT_THAT(harness.event_texts(), ElementsAre("Connected", "Row LAST"));
  EXPECT_EQ(server.count(QuicPeerEvent::Kind::Line, pong_line), static_cast<std::size_t>(kPings));
  EXPECT_EQ(log.count_prefix("WARN"), 0u);
  EXPECT_EQ(log.count_prefix("ERROR"), 0u);
  EXPECT_EQ(connections.load(), 1);
}

TEST(QuicSourceTest, ServerCloseIsReportedAndRetriedAfterFiveSeconds) {
  Trust trust;
  std::atomic<int> connections{0};
  ScriptedQuicServer server(
      [&](QuicSession& s) -> boost::asio::awaitable<void> {
        int n = ++connections;
        co_await s.read_line();
        co_await s.send_control(kOk);
        const std::string message = row(fmt::format("C{}", n));
        co_await s.send_message(message);
        if (n == 1) {
          // Let the row arrive first, then go away.
          boost::asio::steady_timer pause(co_await boost::asio::this_coro::executor, 300ms);
          co_await pause.async_wait(boost::asio::use_awaitable);
          s.close(0, "maintenance");
        }
        co_await s.wait_closed();
      },
      trust.authority.issue({"127.0.0.1"}, {}));
  LogCapture log;
  SourceHarness harness;
  auto run = harness.run(std::make_unique<QuicConsumer>(server.url(), "k"));
  ASSERT_TRUE(harness.wait_events(3));
  auto lost = std::chrono::steady_clock::now();
  ASSERT_TRUE(harness.wait_events(5, 20s));
  EXPECT_GE(std::chrono::steady_clock::now() - lost, 4500ms);  // the fixed pause
  harness.raise();
  run.get();
  EXPECT_THAT(harness.event_texts(), ElementsAre("Connected", "Row C1", "Disconnected", "Connected", "Row C2"));
  const std::string cause = "closed by peer: application error 0 (maintenance)";
  EXPECT_EQ(log.count("ERROR QUIC alert: uni stream accept error: " + cause), 1u);
  EXPECT_EQ(log.count("ERROR QUIC alert error: QUIC uni stream error: " + cause), 1u);
  EXPECT_EQ(log.count("INFO Reconnecting to QUIC alerts..."), 1u);
  EXPECT_TRUE(server.wait_for(QuicPeerEvent::Kind::Closed, kShutdownClose));
}

// A server that is stopped tells its clients: the source reports the close, not the idle timeout
// later.
TEST(QuicSourceTest, AStoppedServerClosesItsConnections) {
  Trust trust;
  auto one_row = [](QuicSession& s) -> boost::asio::awaitable<void> {
    if (co_await s.read_line() && co_await s.send_control(kOk)) co_await s.send_message(row("S1"));
    co_await s.wait_closed();
  };
  ScriptedQuicServer server(one_row, trust.authority.issue({"127.0.0.1"}, {}));
  LogCapture log;
  SourceHarness harness;
  auto run = harness.run(std::make_unique<QuicConsumer>(server.url(), "k"));
  ASSERT_TRUE(harness.wait_events(2));
  server.stop();
  EXPECT_TRUE(harness.wait_events(3, 10s));
  harness.raise();
  run.get();
  EXPECT_THAT(harness.event_texts(), ElementsAre("Connected", "Row S1", "Disconnected"));
  const std::string cause = "closed by peer: application error 0 (server stopping)";
  EXPECT_EQ(log.count("ERROR QUIC alert: uni stream accept error: " + cause), 1u)
      << ::testing::PrintToString(log.lines());
}

// PathRelay stands between one client and a server on loopback as a network path does: it
// forwards every datagram both ways; while silenced it drops every one (a path that has failed,
// or a server killed without a word: nothing comes back, and no ICMP error either); once gone,
// its socket is closed, so that the system answers the client's datagrams with ICMP "port
// unreachable". The server behind it may be replaced on the same port.
class PathRelay {
 public:
  explicit PathRelay(std::uint16_t server_port)
      : front_(io_, {boost::asio::ip::make_address("127.0.0.1"), 0}),
        back_(io_, {boost::asio::ip::make_address("127.0.0.1"), 0}) {
    back_.connect({boost::asio::ip::make_address("127.0.0.1"), server_port});
    boost::asio::co_spawn(io_, to_server(), KeepFailure{failure_, &failure_guard_});
    boost::asio::co_spawn(io_, to_client(), KeepFailure{failure_, &failure_guard_});
    thread_ = std::thread([this] { io_.run(); });
  }
  ~PathRelay() {
    io_.stop();
    thread_.join();
  }
  std::uint16_t port() const { return port_; }
  void silence() { silent_ = true; }
  void resume() { silent_ = false; }
  // vanish closes the client's side of the relay; returns once it is closed.
  void vanish() {
    std::promise<void> closed;
    boost::asio::post(io_, [&] {
      boost::system::error_code ignored;
      front_.close(ignored);
      closed.set_value();
    });
    closed.get_future().wait();
  }
  std::string failure() const {
    std::lock_guard lock(failure_guard_);
    return failure_;
  }

 private:
  static constexpr auto kTuple = boost::asio::as_tuple(boost::asio::use_awaitable);
  boost::asio::awaitable<void> to_server() {
    std::array<char, 65536> buffer;
    for (;;) {
      boost::asio::ip::udp::endpoint from;
      auto [ec, n] = co_await front_.async_receive_from(boost::asio::buffer(buffer), from, kTuple);
      if (ec == boost::asio::error::operation_aborted || !front_.is_open()) co_return;
      if (ec || silent_) continue;
      client_ = from;
      // While no server listens the send fails: that datagram is lost, as on a real path.
      auto [sent, m] = co_await back_.async_send(boost::asio::buffer(buffer.data(), n), kTuple);
      (void)sent;
      (void)m;
    }
  }
  boost::asio::awaitable<void> to_client() {
    std::array<char, 65536> buffer;
    for (;;) {
      auto [ec, n] = co_await back_.async_receive(boost::asio::buffer(buffer), kTuple);
      if (ec == boost::asio::error::operation_aborted) co_return;
      // A refusal from the server's port while it is down says nothing to the client.
      if (ec || silent_ || !front_.is_open()) continue;
      auto [sent, m] = co_await front_.async_send_to(boost::asio::buffer(buffer.data(), n),
                                                    client_, kTuple);
      (void)sent;
      (void)m;
    }
  }

  boost::asio::io_context io_;  // one thread: the sockets and client_ are used by it alone
  boost::asio::ip::udp::socket front_;
  boost::asio::ip::udp::socket back_;
  const std::uint16_t port_ = front_.local_endpoint().port();
  boost::asio::ip::udp::endpoint client_;
  std::atomic<bool> silent_{false};
  mutable std::mutex failure_guard_;
  std::string failure_;
  std::thread thread_;
};

// A session of the feed's kind for the tests below: the answer, one row, then the row `later`
// after `quiet` (nothing at all is sent meanwhile), then nothing until the connection ends.
feed::QuicSessionScript one_row_then(std::string first, std::chrono::milliseconds quiet = 0ms,
                                     std::string later = {}) {
  return [=](QuicSession& s) -> boost::asio::awaitable<void> {
    if (!co_await s.read_line() || !co_await s.send_control(kOk)) co_return;
    if (!co_await s.send_message(row(first))) co_return;
    if (!later.empty()) {
      boost::asio::steady_timer pause(co_await boost::asio::this_coro::executor, quiet);
      co_await pause.async_wait(boost::asio::as_tuple(boost::asio::use_awaitable));
      co_await s.send_message(row(later));
    }
    co_await s.wait_closed();
  };
}

// A server that goes away without closing the connection is noticed at once when something
// says so: the system (no socket at the address any more: ICMP "port unreachable"), or the
// server itself, restarted with the same key on the same port, which answers a packet of the
// connection it no longer knows with a stateless reset. The client's keep-alive makes sure a
// packet goes out even while nothing else is sent; the bound on the wait only catches a hang.
TEST(QuicSourceTest, AServerThatIsGoneEndsTheConnectionAtOnce) {
  Trust trust;
  const feed::TlsIdentity identity = trust.authority.issue({"127.0.0.1"}, {});
  struct Case {
    std::string name;
    std::string error;  // what the connection fails with
  };
  const Case cases[] = {
      {"the relay's socket is closed", "Connection refused"},
      {"the server is restarted",
       "reset by the server (stateless reset): it no longer knows this connection"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto server = std::make_unique<ScriptedQuicServer>(one_row_then("G1"), identity);
    const std::uint16_t server_port = server->port();
    PathRelay relay(server_port);
    std::string failure;
    std::chrono::steady_clock::duration took{};
    auto session = [&](QuicClientConnection& conn) -> boost::asio::awaitable<void> {
      if (!co_await authenticate(conn)) co_return;
      std::optional<std::int64_t> id;
      while (!(id = conn.take_uni_stream()) && !conn.failure()) {
        conn.flush();
        co_await conn.wait_change();
      }
      if (!id) co_return;
      conn.discard(*id);
      const auto fault = std::chrono::steady_clock::now();
      if (c.name == "the relay's socket is closed") {
        relay.vanish();
      } else {
        // Killed: its clients are told nothing (the relay drops its closes).
        relay.silence();
        server.reset();
        feed::QuicServerOptions same_port;
        same_port.port = server_port;
        server = std::make_unique<ScriptedQuicServer>(one_row_then("G2"), identity, same_port);
        relay.resume();
      }
      while (!conn.failure()) {
        conn.flush();
        co_await conn.wait_change();
      }
      took = std::chrono::steady_clock::now() - fault;
      failure = conn.failure()->full_text();
    };
    EXPECT_EQ(run_client(relay.port(), kQuicTransport, session, 30s), "");
    EXPECT_THAT(failure, HasSubstr(c.error));
    EXPECT_EQ(relay.failure(), "");
    RecordProperty(c.name, fmt::format("{} ms",
        std::chrono::duration_cast<std::chrono::milliseconds>(took).count()));
  }
}

// A quiet market: the server sends nothing for longer than the idle timeout, and the connection
// stays up all the same (the client's keep-alive PINGs are answered), so the row that comes
// after the silence arrives on the first connection.
TEST(QuicSourceTest, AQuietServerKeepsItsConnection) {
  Trust trust;
  const auto quiet = kQuicTransport.idle_timeout + 3s;
  ScriptedQuicServer server(one_row_then("Q1", quiet, "Q2"), trust.authority.issue({"127.0.0.1"}, {}));
  LogCapture log;
  SourceHarness harness;
  auto run = harness.run(std::make_unique<QuicConsumer>(server.url(), "k"));
  ASSERT_TRUE(harness.wait_events(3, quiet + 20s));
  harness.raise();
  run.get();
  EXPECT_THAT(harness.event_texts(), ElementsAre("Connected", "Row Q1", "Row Q2"));
  EXPECT_EQ(log.count_prefix("ERROR"), 0u);
  EXPECT_EQ(server.count(QuicPeerEvent::Kind::Connected), 1u);
}

// A path that drops everything after the session has started: the source gives the connection
// up with the idle timeout, says it is disconnected, and its next attempts go on until the path
// is back; the handshake under way then completes and the rows come again.
TEST(QuicSourceTest, ASilentPathIsGivenUpAndTheSourceReconnectsOnceItIsBack) {
  Trust trust;
  std::atomic<int> connections{0};
  ScriptedQuicServer server(
      [&](QuicSession& s) -> boost::asio::awaitable<void> {
        const int n = ++connections;
        co_await one_row_then(fmt::format("P{}", n))(s);
      },
      trust.authority.issue({"127.0.0.1"}, {}));
  PathRelay relay(server.port());
  LogCapture log;
  SourceHarness harness;
  auto run =
      harness.run(std::make_unique<QuicConsumer>(fmt::format("quic://127.0.0.1:{}", relay.port()), "k"));
  ASSERT_TRUE(harness.wait_events(2));
  relay.silence();
  ASSERT_TRUE(harness.wait_events(3, 30s));  // Disconnected
  // Back while the next attempt's handshake is under way (it starts 5 s after the failure).
  ASSERT_TRUE(log.wait_for("INFO Reconnecting to QUIC alerts...", 1, 30s));
  relay.resume();
  const auto back = std::chrono::steady_clock::now();
  EXPECT_TRUE(harness.wait_events(5, 30s));
  RecordProperty("rows again after the path is back",
                 fmt::format("{} ms", std::chrono::duration_cast<std::chrono::milliseconds>(
                                          std::chrono::steady_clock::now() - back).count()));
  harness.raise();
  run.get();
  EXPECT_THAT(harness.event_texts(), ElementsAre("Connected", "Row P1", "Disconnected", "Connected", "Row P2"));
  const std::string cause = "timed out: no answer from the server within the idle timeout";
  EXPECT_EQ(log.count("ERROR QUIC alert: uni stream accept error: " + cause), 1u);
  EXPECT_EQ(log.count("ERROR QUIC alert error: QUIC uni stream error: " + cause), 1u);
  EXPECT_EQ(relay.failure(), "");
}

// A server that never answers: the quit ends the attempt at once, before any "connected".
TEST(QuicSourceTest, ShutdownDuringTheHandshakeToASilentServer) {
  boost::asio::io_context io;
  boost::asio::ip::udp::socket silent(io, {boost::asio::ip::make_address("127.0.0.1"), 0});
  LogCapture log;
  SourceHarness harness;
  auto run = harness.run(
      std::make_unique<QuicConsumer>(fmt::format("quic://127.0.0.1:{}", silent.local_endpoint().port()), "k"));
  // The handshake has begun: its first datagram has come.
  const auto sending = std::chrono::steady_clock::now() + 30s;
  while (silent.available() == 0 && std::chrono::steady_clock::now() < sending) std::this_thread::sleep_for(5ms);
  ASSERT_GT(silent.available(), 0u);
  harness.raise();
  ASSERT_EQ(run.wait_for(2s), std::future_status::ready);
  run.get();
  EXPECT_TRUE(harness.wait_end());
  EXPECT_THAT(harness.event_texts(), IsEmpty());
  for (const auto& line : log.lines()) {
    EXPECT_THAT(line, Not(HasSubstr("connected to")));
    EXPECT_THAT(line, Not(StartsWith("ERROR")));
  }
  EXPECT_GT(silent.available(), 0u);  // the client did send its Initial there
}

TEST(QuicSourceTest, ServerCertificateIsVerified) {
  Trust trust;
  auto other = testing::TestAuthority::create("unrelated CA");
  struct Case {
    std::string name;
    feed::TlsIdentity identity;
    std::string error_start;  // empty: connects
  };
  const Case cases[] = {
      {.name = "test CA via SSL_CERT_FILE", .identity = trust.authority.issue({"127.0.0.1"}, {})},
      {.name = "untrusted issuer", .identity = other.issue({"127.0.0.1"}, {}),
       .error_start = "TLS handshake failed: certificate not accepted for 127.0.0.1: "},
      {.name = "certificate for another name", .identity = trust.authority.issue({}, {"127.0.0.1", "alerts.example.com"}),
       .error_start = "TLS handshake failed: certificate not accepted for 127.0.0.1: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ScriptedQuicServer server(
        [](QuicSession& s) -> boost::asio::awaitable<void> {
          co_await s.read_line();
          co_await s.send_control(kOk);
          co_await s.wait_closed();
        },
        c.identity);
    SourceHarness harness;
    auto done = harness.connect_once(quic_attempt(server.url(), "k"));
    if (c.error_start.empty()) {
      ASSERT_TRUE(harness.wait_events(1));
      harness.raise();
      EXPECT_TRUE(done.get().ok());
    } else {
      ASSERT_EQ(done.wait_for(10s), std::future_status::ready);
      EXPECT_THAT(done.get().error(), StartsWith(c.error_start));
      EXPECT_EQ(server.count(QuicPeerEvent::Kind::Connected), 0u);
    }
  }
}

TEST(QuicSourceTest, AnIpv6AddressCannotBeReachedFromTheIpv4Endpoint) {
  SourceHarness harness;
  auto done = harness.connect_once(quic_attempt("quic://[::1]:4433", std::nullopt));
  ASSERT_EQ(done.wait_for(10s), std::future_status::ready);
  EXPECT_THAT(done.get().error(), StartsWith("cannot start a connection to [::1]:4433: "));
}

// Interoperability: a server on an independent QUIC implementation (tests/interop, installed by
// scripts/setup from the npm registry) that sends a Retry to new clients.
TEST(QuicSourceTest, InteroperatesWithAnIndependentServer) {
  const std::string script = std::string(TALLYGLASS_SOURCE_DIR) + "/tests/interop/quic_peer.mjs";
  const std::string modules = std::string(TALLYGLASS_SOURCE_DIR) + "/tests/interop/node_modules/@matrixai/quic";
  if (::access(modules.c_str(), F_OK) != 0 || ::access("/usr/bin/node", X_OK) != 0) {
    GTEST_SKIP() << "the independent QUIC server is not installed (scripts/setup installs it)";
  }
  Trust trust;
  auto identity = trust.authority.issue({"127.0.0.1"}, {});
  testing::TempFile cert(identity.certificate_chain_pem);
  testing::TempFile key(identity.private_key_pem);
  constexpr int kRows = 600;  // more than the initial stream limit (256)
  testing::PtyProcess peer({.argv = {"/usr/bin/node", script, cert.path(), key.path(), std::to_string(kRows)}});
  ASSERT_TRUE(peer.wait_for_output("port ", 60s)) << peer.out() << peer.err();
  ASSERT_TRUE(peer.wait_for([](const std::string& out, const std::string&) {
    return out.find('\n', out.find("port ")) != std::string::npos;
  }, 10s));
  auto at = peer.out().find("port ") + 5;
  std::string port = peer.out().substr(at, peer.out().find_first_of("\r\n", at) - at);

  LogCapture log;
  SourceHarness harness;
  auto done = harness.connect_once(quic_attempt("quic://127.0.0.1:" + port, "k\"ey"));
  bool all = harness.wait_events(kRows + 2, 60s);
  if (!all) peer.wait_exit(2s);  // gathers what the peer wrote
  ASSERT_TRUE(all)
      << harness.event_texts().size() << " events; " << ::testing::PrintToString(log.lines())
      << peer.out();
  ASSERT_TRUE(peer.wait_for_output(R"(line {"action":"pong"})", 10s)) << peer.out();
  harness.raise();
  auto result = done.get();
  EXPECT_TRUE(result.ok()) << result.error();
  auto texts = harness.event_texts();
  ASSERT_EQ(texts.size(), static_cast<std::size_t>(kRows + 2));
  EXPECT_EQ(texts.front(), "Connected");
  EXPECT_EQ(texts.back(), "Row BIG");
  EXPECT_TRUE(peer.wait_for_output("closed isApp=true code=0 reason=shutdown", 10s)) << peer.out();
  EXPECT_NE(peer.out().find(R"(auth {"action":"auth","api_key":"k\"ey"})"), std::string::npos) << peer.out();
  peer.signal(SIGTERM);
  peer.wait_exit(10s);
}

// A server stream that stalls while the server pushes rows on further streams: a message that
// stops midway (1,000 bytes announced, 10 sent, then nothing), or a stream opened and never
// sent on. Once it has gone 10 s without a byte it is given up, with a warning naming it, and
// every row behind it is shown, in the order the server sent them. The program's own bound is
// used.
TEST(QuicSourceTest, AStalledStreamIsResetAndTheRowsBehindItAreShown) {
  Trust trust;
  constexpr int kRows = 50;
  struct Case {
    std::string name;
    bool never_sent = false;
  };
  const Case cases[] = {
      {.name = "a message that stops midway"},
      {.name = "a stream never sent on", .never_sent = true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ScriptedQuicServer server(
        [&c](QuicSession& s) -> boost::asio::awaitable<void> {
          if (!co_await s.read_line() || !co_await s.send_control(kOk)) co_return;
          if (c.never_sent) {
            co_await s.open_streams(1);
          } else {
            const std::string stalled = length_prefixed("{\"type\":\"A", 1000);
            co_await s.send_stream(stalled, false);
          }
          for (int i = 0; i < kRows; ++i) {
            const std::string message = row(fmt::format("R{}", i));
            if (!co_await s.send_message(message)) break;
          }
          co_await s.wait_closed();
        },
        trust.authority.issue({"127.0.0.1"}, {}));
    LogCapture log;
    SourceHarness harness;
    auto done = harness.connect_once(quic_attempt(server.url(), "k"));
    const std::string warning = "WARN QUIC alert: stream 3 stalled: no data for 10s, resetting it";
    ASSERT_TRUE(log.wait_for(warning, 1, 40s)) << ::testing::PrintToString(log.lines());
    ASSERT_TRUE(harness.wait_events(kRows + 1, 20s))
        << ::testing::PrintToString(harness.event_texts());
    harness.raise();
    auto result = done.get();
    EXPECT_TRUE(result.ok()) << result.error();
    std::vector<std::string> expected = {"Connected"};
    for (int i = 0; i < kRows; ++i) expected.push_back(fmt::format("Row R{}", i));
    EXPECT_EQ(harness.event_texts(), expected);
    EXPECT_EQ(log.count(warning), 1u);
    EXPECT_EQ(log.count_prefix("WARN"), 1u);
    EXPECT_TRUE(server.wait_for(QuicPeerEvent::Kind::Closed, kShutdownClose));
  }
}

// The connection itself: a taken stream given up before its end drops what it holds at once;
// the server answers with a reset, and the stream is then released here and in the library,
// its slot handed back. Bytes the server still sends meanwhile are not kept.
TEST(QuicSourceTest, AResetStreamIsReleased) {
  Trust trust;
  constexpr std::size_t kSent = 40 * 1024;  // more than a waiting stream's credit
  ScriptedQuicServer server(
      [](QuicSession& s) -> boost::asio::awaitable<void> {
        if (!co_await s.read_line() || !co_await s.send_control(kOk)) co_return;
        const std::string partial = length_prefixed(std::string(kSent, 'x'), 1'000'000);
        co_await s.send_stream(partial, false);
        co_await s.wait_closed();
      },
      trust.authority.issue({"127.0.0.1"}, {}));
  struct Seen {
    std::size_t held_before_reset = 0;
    std::size_t held_after_reset = 0;
    std::size_t open_streams = 1;
    std::size_t library_streams = 1;
    bool failed = false;
  } seen;
  auto session = [&](QuicClientConnection& conn) -> boost::asio::awaitable<void> {
    if (!co_await authenticate(conn)) co_return;
    conn.stop_reading_control();
    std::optional<std::int64_t> id;
    while (!(id = conn.take_uni_stream()) && !conn.failure()) co_await wait_change_or(conn, 50ms);
    if (!id) co_return;
    // A part of what was sent, held unconsumed.
    while (conn.peek(*id).data.size() < kQuicTransport.stream_window_uni_waiting * 2 &&
           !conn.failure()) {
      co_await wait_change_or(conn, 50ms);
    }
    seen.held_before_reset = conn.buffered_bytes();
    conn.reset_stream(*id, 0);
    seen.held_after_reset = conn.buffered_bytes();
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    while ((conn.open_uni_streams() > 0 || conn.library_streams() > 0) && !conn.failure() &&
           std::chrono::steady_clock::now() < deadline) {
      co_await wait_change_or(conn, 50ms);
    }
    seen.open_streams = conn.open_uni_streams();
    seen.library_streams = conn.library_streams();
    seen.failed = conn.failure().has_value();
    conn.close(0, "shutdown");
  };
  EXPECT_EQ(run_client(server.port(), kQuicTransport, session), "");
  EXPECT_GE(seen.held_before_reset, kQuicTransport.stream_window_uni_waiting * 2);
  EXPECT_EQ(seen.held_after_reset, 0u);
  EXPECT_EQ(seen.open_streams, 0u);
  EXPECT_EQ(seen.library_streams, 0u);
  EXPECT_FALSE(seen.failed);
}

// The connection itself: a stream the server opened but had not sent on, passed over while a
// later one waited, is dropped when it comes after all. The server writes on it only once the
// client has said (a control line) that it passed it over; it gets a stop and answers with a
// reset, and the stream is released here and in the library, holding nothing meanwhile.
TEST(QuicSourceTest, APassedOverStreamThatComesLateIsDropped) {
  Trust trust;
  constexpr std::size_t kLate = 40 * 1024;
  ScriptedQuicServer server(
      [](QuicSession& s) -> boost::asio::awaitable<void> {
        if (!co_await s.read_line() || !co_await s.send_control(kOk)) co_return;
        const std::vector<std::int64_t> ids = co_await s.open_streams(1);
        const std::string message = row("NEXT");
        if (ids.size() != 1 || !co_await s.send_message(message)) co_return;
        if (co_await s.read_line() == std::optional<std::string>("passed over")) {
          const std::string late = length_prefixed(std::string(kLate, 'x'), 1'000'000);
          co_await s.write_stream(ids[0], late, false);
        }
        co_await s.wait_closed();
      },
      trust.authority.issue({"127.0.0.1"}, {}));
  struct Seen {
    std::optional<std::int64_t> awaited;
    std::optional<std::int64_t> taken;
    std::size_t most_buffered = 0;
    std::uint64_t arrived = 0;
    std::size_t open_streams = 1;
    std::size_t library_streams = 1;
    bool failed = false;
  } seen;
  auto session = [&](QuicClientConnection& conn) -> boost::asio::awaitable<void> {
    if (!co_await authenticate(conn)) co_return;
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    while (!(seen.awaited = conn.awaited_uni_stream()) && !conn.failure() &&
           std::chrono::steady_clock::now() < deadline) {
      co_await wait_change_or(conn, 50ms);
    }
    if (!seen.awaited) co_return;
    conn.pass_over_uni_stream(0);
    seen.taken = conn.take_uni_stream();
    if (!seen.taken) co_return;
    conn.discard(*seen.taken);
    if (!conn.write_control("passed over\n")) co_return;
    // Until the late stream has come and gone, here and in the library.
    while (!conn.failure() && std::chrono::steady_clock::now() < deadline) {
      seen.most_buffered = std::max(seen.most_buffered, conn.buffered_bytes());
      seen.arrived = conn.arrived_uni_streams();
      if (seen.arrived == 2 && conn.open_uni_streams() == 0 && conn.library_streams() == 0) break;
      conn.flush();
      co_await wait_change_or(conn, 50ms);
    }
    seen.open_streams = conn.open_uni_streams();
    seen.library_streams = conn.library_streams();
    seen.failed = conn.failure().has_value();
    conn.close(0, "shutdown");
  };
  EXPECT_EQ(run_client(server.port(), kQuicTransport, session), "");
  EXPECT_EQ(seen.awaited, std::optional<std::int64_t>(3));
  EXPECT_EQ(seen.taken, std::optional<std::int64_t>(7));
  EXPECT_EQ(seen.arrived, 2u);  // the one taken, and the late one
  EXPECT_EQ(seen.most_buffered, 0u);
  EXPECT_EQ(seen.open_streams, 0u);
  EXPECT_EQ(seen.library_streams, 0u);
  EXPECT_FALSE(seen.failed);
  EXPECT_TRUE(server.wait_for(QuicPeerEvent::Kind::Line, "passed over"));
}

}  // namespace
}  // namespace tallyglass
