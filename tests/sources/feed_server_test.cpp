// The feed's WebSocket server against real clients on loopback: raw TCP clients that write
// the upgrade and frames by hand, so that a test chooses when the client reads, what it sends
// and when it leaves.
#include <gtest/gtest.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/streambuf.hpp>
#include <boost/asio/write.hpp>

#include <atomic>
#include <optional>
#include <set>
#include <variant>
#include <chrono>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "records/alert.h"
#include "rows/alert_row.h"
#include "tests/sources/scripted_server.h"
#include "tools/feed/demo_feed.h"
#include "tools/feed/feed_server.h"
#include "tools/feed/pacing.h"
#include "tools/feed/ws_command.h"

namespace tallyglass {
namespace {

namespace asio = boost::asio;
using asio::ip::tcp;
using testing::ScriptedServer;
using namespace std::chrono_literals;

// RawClient is a WebSocket client written by hand over a blocking TCP socket.
class RawClient {
 public:
  // Connects and upgrades; a small receive buffer makes a client that does not read hold
  // the server back soon.
  explicit RawClient(std::uint16_t port, int receive_buffer = 0) : socket_(io_) {
    socket_.open(tcp::v4());
    if (receive_buffer > 0) socket_.set_option(asio::socket_base::receive_buffer_size(receive_buffer));
    socket_.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port));
    asio::write(socket_, asio::buffer(std::string(
                             "GET /api/ws/alerts HTTP/1.1\r\nHost: 127.0.0.1\r\n"
                             "Upgrade: websocket\r\nConnection: Upgrade\r\n"
                             "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n"
                             "Sec-WebSocket-Version: 13\r\n\r\n")));
    asio::streambuf response;
    const std::size_t header = asio::read_until(socket_, response, "\r\n\r\n");
    const std::string head(asio::buffers_begin(response.data()),
                           asio::buffers_begin(response.data()) + static_cast<std::ptrdiff_t>(header));
    EXPECT_EQ(head.rfind("HTTP/1.1 101", 0), 0u) << head;
  }

  // send_close writes a masked close frame with code 1000.
  void send_close() {
    const unsigned char frame[] = {0x88, 0x82, 0, 0, 0, 0, 0x03, 0xE8};  // mask key 0
    asio::write(socket_, asio::buffer(frame));
  }

  // drain reads until the server ends the connection; returns the bytes read.
  std::size_t drain() {
    std::size_t total = 0;
    char buffer[65536];
    boost::system::error_code ec;
    while (!ec) total += socket_.read_some(asio::buffer(buffer), ec);
    return total;
  }

  void close() {
    boost::system::error_code ignored;
    socket_.shutdown(tcp::socket::shutdown_both, ignored);
    socket_.close(ignored);
  }

 private:
  asio::io_context io_;
  tcp::socket socket_;
};

// wait_until polls `condition` until it holds or 10 seconds have passed.
template <class Condition>
bool wait_until(Condition condition) {
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  while (!condition()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(10ms);
  }
  return true;
}

// A client's close frame answered while the script is held back in a large write: both the
// script's write and the answer complete, and the script ends.
TEST(FeedServerTest, ACloseFrameWhileTheScriptIsHeldBackLetsTheScriptEnd) {
  std::atomic<int> writes{0};
  std::atomic<bool> script_ended{false};
  const std::vector<std::string> batch(16, std::string(64 * 1024, 'x'));
  ScriptedServer server([&](feed::FeedSession& session) -> asio::awaitable<void> {
    while (co_await session.send_texts(batch)) ++writes;
    script_ended = true;
  });
  RawClient client(server.port(), 4096);

  // The client reads nothing: the script's writes stop once the buffers are full.
  int last = -1;
  ASSERT_TRUE(wait_until([&] {
    const int now = writes;
    if (now == last && now > 0) return true;
    last = now;
    std::this_thread::sleep_for(200ms);
    return false;
  }));
  client.send_close();
  ASSERT_TRUE(server.wait_for(testing::PeerEvent::Kind::Close, "1000 "));
  server.settle();  // the server answers the close behind the held write
  EXPECT_GT(client.drain(), 0u);
  client.close();
  EXPECT_TRUE(wait_until([&] { return script_ended.load(); })) << "the script never resumed";
  EXPECT_TRUE(server.wait_for(testing::PeerEvent::Kind::Ended, "closed"));
}

// Sessions leave the server's list when their connection is over, however it ended.
TEST(FeedServerTest, EndedSessionsLeaveTheList) {
  ScriptedServer server([](feed::FeedSession& session) -> asio::awaitable<void> {
    co_await session.send_text(R"({"type":"Ping"})");
    co_await session.wait_closed();
  });
  for (int round = 0; round < 3; ++round) {
    SCOPED_TRACE(round);
    RawClient closing(server.port());
    RawClient dropping(server.port());
    EXPECT_TRUE(wait_until([&] { return server.session_count() == 2; }));
    closing.send_close();
    closing.drain();
    closing.close();
    dropping.close();
    EXPECT_TRUE(wait_until([&] { return server.session_count() == 0; }))
        << server.session_count() << " sessions left";
  }
  EXPECT_EQ(server.count(testing::PeerEvent::Kind::Ended), 6u);
}

// A script that throws is reported with its message; its connection ends, the server goes on.
TEST(FeedServerTest, AFailingScriptIsReportedWithItsMessage) {
  std::atomic<int> connection{0};
  ScriptedServer server([&](feed::FeedSession& session) -> asio::awaitable<void> {
    if (++connection == 1) throw std::runtime_error("replay line 7 vanished");
    co_await session.send_text(R"({"type":"Ping"})");
    co_await session.wait_closed();
  });
  RawClient failing(server.port());
  EXPECT_TRUE(server.wait_for(testing::PeerEvent::Kind::Failed, "replay line 7 vanished"));
  failing.drain();  // returns once the server has dropped the connection
  EXPECT_TRUE(server.wait_for(testing::PeerEvent::Kind::Ended));
  RawClient next(server.port());
  EXPECT_TRUE(wait_until([&] { return server.count(testing::PeerEvent::Kind::Accepted) == 2; }));
  EXPECT_EQ(server.count(testing::PeerEvent::Kind::Failed), 1u);
  EXPECT_TRUE(wait_until([&] { return server.session_count() == 1; }));
}

// The lines the feed prints for what its server observed: a failed script at ERROR with its
// message, the api_key value never shown.
TEST(FeedServerTest, EventLines) {
  using Kind = testing::PeerEvent::Kind;
  struct Case {
    testing::PeerEvent event;
    std::optional<std::string> line;
  };
  const Case cases[] = {
      {{Kind::Failed, "replay line 7 vanished"},
       "ERROR: the script of a connection failed: replay line 7 vanished"},
      {{Kind::Accepted, "/api/ws/alerts?api_key=s3cret"}, "client connected (/api/ws/alerts?api_key=***)"},
      {{Kind::Accepted, "/api/ws/alerts"}, "client connected (/api/ws/alerts)"},
      {{Kind::Refused, "401"}, "upgrade refused with HTTP 401"},
      {{Kind::Ended, "closed"}, "connection ended (closed)"},
      {{Kind::Text, "{}"}, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.event.text);
    EXPECT_EQ(feed::ws_event_line(c.event), c.line);
  }
}

// CollectingSink keeps what it is sent; its receiver leaves after `limit` messages.
class CollectingSink final : public feed::MessageSink {
 public:
  explicit CollectingSink(std::size_t limit) : limit_(limit) {}
  asio::awaitable<bool> send(std::string_view message) override {
    if (!is_open()) co_return false;
    messages.emplace_back(message);
    co_return true;
  }
  asio::awaitable<void> wait_closed() override {
    if (!is_open()) co_return;
    asio::steady_timer never(co_await asio::this_coro::executor,
                             asio::steady_timer::time_point::max());
    co_await never.async_wait(asio::as_tuple(asio::use_awaitable));  // until cancelled
  }
  bool is_open() const override { return messages.size() < limit_; }

  std::vector<std::string> messages;

 private:
  std::size_t limit_;
};

// The pacing on any sink: the greeting first, the replay in order (and again with loop), pings
// while the replay has run out, a live replay joined late, and the end as soon as the receiver
// has left.
TEST(PacingTest, SendsTheGreetingContentAndPingsUntilTheReceiverLeaves) {
  const std::string status = feed::status_message(true);
  const std::string ping = feed::ping_message();
  auto lines = std::make_shared<const std::vector<std::string>>(
      std::vector<std::string>{R"({"type":"Ping","n":1})", R"(["Status",{"connected":false}])",
                               R"({"type":"Ping","n":3})"});
  const std::string& a = (*lines)[0];
  const std::string& b = (*lines)[1];
  const std::string& c = (*lines)[2];
  using std::chrono::milliseconds;
  struct Case {
    std::string name;
    feed::FeedContent content;
    std::size_t limit;
    std::vector<std::string> expected;
    std::optional<int> live_for_ms;  // a live replay begun this long before the case runs
  };
  const Case cases[] = {
      {"replay as fast as possible", {.replay = lines, .ping_interval = milliseconds(0)}, 4,
       {status, a, b, c}},
      {"replay at a rate", {.replay = lines, .rate = 500, .ping_interval = milliseconds(0)}, 4,
       {status, a, b, c}},
      {"looped replay", {.replay = lines, .loop = true, .ping_interval = milliseconds(0)}, 8,
       {status, a, b, c, a, b, c, a}},
      {"pings once the replay has run out", {.replay = lines, .ping_interval = milliseconds(200)},
       6, {status, a, b, c, ping, ping}},
      // A publisher: no greeting, and the end once the replay has been sent (limit not reached).
      {"replay that ends, no greeting",
       {.replay = lines, .ping_interval = milliseconds(0), .greeting = false, .end_after_replay = true},
       100, {a, b, c}},
      {"looped replay does not end",
       {.replay = lines, .loop = true, .ping_interval = milliseconds(0), .greeting = false,
        .end_after_replay = true},
       5, {a, b, c, a, b}},
      // A live replay at 1 line a second: a receiver joining 1.5 s after the start gets the
      // line due at 2 s first; the lines due before it joined are never sent to it.
      {"live replay joined late",
       {.replay = lines, .rate = 1, .ping_interval = milliseconds(0)}, 2, {status, c}, 1500},
      {"looped live replay joined late",
       {.replay = lines, .loop = true, .rate = 1, .ping_interval = milliseconds(0)}, 3,
       {status, c, a}, 4500},
      {"live replay joined before its start",
       {.replay = lines, .rate = 1, .ping_interval = milliseconds(0)}, 3, {status, a, b}, -200},
      {"live replay joined after its end",
       {.replay = lines, .rate = 1, .ping_interval = milliseconds(0), .greeting = false,
        .end_after_replay = true},
       100, {}, 10'000},
  };
  for (const Case& t : cases) {
    SCOPED_TRACE(t.name);
    asio::io_context io;
    CollectingSink sink(t.limit);
    feed::FeedContent content = t.content;
    if (t.live_for_ms) {
      content.live_start = std::chrono::system_clock::now() - milliseconds(*t.live_for_ms);
    }
    bool done = false;
    asio::co_spawn(io, feed::pace_messages(sink, content, 1), [&](std::exception_ptr e) {
      EXPECT_FALSE(e);
      done = true;
    });
    io.run_for(std::chrono::seconds(10));
    EXPECT_TRUE(done) << "the pacing did not end when the receiver left";
    EXPECT_EQ(sink.messages, t.expected);
  }
}

TEST(PacingTest, DemoSendsAlertsAndNewsAfterTheGreeting) {
  asio::io_context io;
  CollectingSink sink(40);
  bool done = false;
  asio::co_spawn(io,
                 feed::pace_messages(sink, {.demo = true, .rate = 2000, .ping_interval = {}}, 7),
                 [&](std::exception_ptr e) {
                   EXPECT_FALSE(e);
                   done = true;
                 });
  io.run_for(std::chrono::seconds(10));
  ASSERT_TRUE(done);
  ASSERT_EQ(sink.messages.size(), 40u);
  EXPECT_EQ(sink.messages.front(), feed::status_message(true));
  for (std::size_t i = 1; i < sink.messages.size(); ++i) {
    SCOPED_TRACE(sink.messages[i]);
    EXPECT_TRUE(sink.messages[i].starts_with(R"({"type":"Alert")") ||
                sink.messages[i].starts_with(R"({"type":"NewsContext")"));
  }
}

// The broker publisher's demo: evaluated alert records that tallyglass reads, with every kind and
// every tier (with and without breaking news) within a few turns, and no greeting.
TEST(PacingTest, DemoOfEvaluatedRecordsCoversEveryKindAndTier) {
  asio::io_context io;
  CollectingSink sink(42);
  feed::FeedContent content{.demo = true, .rate = 5000, .ping_interval = {}, .greeting = false,
                            .evaluated_records = true};
  bool done = false;
  asio::co_spawn(io, feed::pace_messages(sink, content, 3), [&](std::exception_ptr e) {
    EXPECT_FALSE(e);
    done = true;
  });
  io.run_for(std::chrono::seconds(10));
  ASSERT_TRUE(done);
  std::set<std::pair<AlertType, QualityTier>> seen;
  bool news = false;
  bool detailed = false;
  for (const std::string& body : sink.messages) {
    SCOPED_TRACE(body);
    auto record = EvaluatedAlert::from_json_bytes(body);
    ASSERT_TRUE(record) << record.error().what();
    const AlertRow row = AlertRow::from_evaluated(*record);
    EXPECT_EQ(row.alert_type, record->enriched.alert.alert_type);
    EXPECT_EQ(row.tier, record->enriched.quality_tier);
    EXPECT_FALSE(row.symbol.empty());
    seen.emplace(record->enriched.alert.alert_type, record->enriched.quality_tier);
    news = news || record->enriched.has_breaking_news.value_or(false);
    detailed = detailed || std::holds_alternative<HodBreak>(record->enriched.alert.details);
  }
  EXPECT_EQ(seen.size(), 21u) << "every kind with every tier";
  EXPECT_TRUE(news);
  EXPECT_TRUE(detailed);
}

}  // namespace
}  // namespace tallyglass
