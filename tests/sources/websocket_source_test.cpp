// The WebSocket source against real servers on loopback: the feed tool's server with scripts
// chosen per test, a listener that never answers, and TLS with a throw-away authority.
#include "base/testing/log_capture.h"
#include "rows/kept_text.h"
#include "sources/server_message.h"
#include "sources/websocket_consumer.h"
#include "sources/websocket_url.h"
#include "tests/sources/scripted_server.h"
#include "tests/sources/source_harness.h"
#include "tests/sources/test_certificates.h"
#include "tests/support/pty_process.h"
#include "tools/feed/demo_feed.h"
#include "tools/feed/feed_app.h"

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/evp.h>
#include <openssl/sha.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>

namespace tallyglass {
namespace {

using namespace std::chrono_literals;
using feed::FeedSession;
using feed::PeerEvent;
using testing::LogCapture;
using testing::ScriptedServer;
using testing::SourceHarness;
using ::testing::AllOf;
using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Not;
using ::testing::StartsWith;

constexpr std::string_view kRow =
    R"({"type":"Alert","data":{"timestamp":"2024-05-01T13:45:07Z","symbol":"NVXA",)"
    R"("alert_type":"hod_break","alert_type_code":"H","alert_type_display":"HOD Break",)"
    R"("price":3.42,"move_amount":0.12,"move_percent":3.6,"volume":1250000,)"
    R"("volume_display":"1.2M","volume_ratio":4.2,"tier":"A","tier_display":"A",)"
    R"("details":"Lvl: $3.30","recommendation":"TAKE","confidence_score":0.8,)"
    R"("reasoning":["clean break"],"server_only_field":{"ignored":[1,2]}}})";

constexpr std::string_view kNews =
    R"({"type":"NewsContext","data":{"symbol":"QLTR","timestamp":"2024-05-01T13:40:00Z",)"
    R"("has_breaking_news":true,"articles":[{"provider":"wire","article_id":"a1",)"
    R"("headline":"Qualtro wins contract","article_time":"2024-05-01T13:39:00+02:00",)"
    R"("matched_keywords":["contract"]}],"lookback_minutes":60,"keywords":["contract"]}})";

constexpr std::string_view kStatusTrue = R"({"type":"Status","data":{"connected":true}})";
constexpr std::string_view kPong = R"({"type":"Pong"})";
constexpr std::string_view kConnectedLine =
    "INFO WebSocket connected (status: 101 Switching Protocols, TCP keepalive: enabled)";
constexpr std::string_view kClosingLine = "INFO Shutdown signal received, closing WebSocket";

std::string connecting_line(std::string_view url) {
  return fmt::format("INFO Connecting to WebSocket: {}", url);
}

std::string warn_line(std::string_view text) {
  auto decoded = decode_server_message(text);
  EXPECT_FALSE(decoded.has_value()) << text;
  return fmt::format("WARN Failed to parse WebSocket message: {} - {}",
                     decoded ? "" : decoded.error().what(), text);
}

// row_of_size is kRow with its reasoning grown so that the message is `size` bytes long.
std::string row_of_size(std::size_t size) {
  std::string row(kRow);
  const std::string_view reason = R"("clean break")";
  std::size_t at = row.find(reason);
  return row.replace(at, reason.size(), fmt::format(R"("{}")", std::string(size - row.size() + 11, 'r')));
}

// A frame the scripted server sends.
struct Frame {
  enum Kind { Text, Binary, Ping } kind = Text;
  std::string data;
};

boost::asio::awaitable<void> send_frames(FeedSession& session, std::vector<Frame> frames) {
  for (const auto& frame : frames) {
    switch (frame.kind) {
      case Frame::Text: co_await session.send_text(frame.data); break;
      case Frame::Binary: co_await session.send_binary(frame.data); break;
      case Frame::Ping: co_await session.send_ping(frame.data); break;
    }
  }
}

feed::SessionScript frames_then_silence(std::vector<Frame> frames) {
  return [frames](FeedSession& session) -> boost::asio::awaitable<void> {
    co_await send_frames(session, frames);
    co_await session.wait_closed();
  };
}

// Every kind of incoming message, followed by a status report as a marker: the events, the log
// lines and what the server gets back in answer; then the shutdown signal closes the connection
// with a close frame without a code.
TEST(WebSocketSourceTest, HandlesEachIncomingMessageAndGoesOn) {
  struct Case {
    const char* name;
    std::vector<Frame> frames;
    std::vector<std::string> events;      // between the handshake's and the marker's Connected
    std::vector<std::string> lines;       // between the connected line and the marker's line
    std::vector<std::string> texts_back;  // text messages the server receives
    std::vector<std::string> pongs_back;  // pong frames the server receives
  };
  std::vector<Case> cases = {
      {.name = "alert row",
       .frames = {{.data = std::string(kRow)}},
       .events = {"Row NVXA"}},
      {.name = "news context, read after an RFC 3339 offset",
       .frames = {{.data = std::string(kNews)}},
       .events = {"News QLTR"},
       .lines = {"DEBUG Received NewsContext for QLTR"}},
      {.name = "status false with data before type keeps the connection",
       .frames = {{.data = R"({"data":{"connected":false,"upstream":"x"},"type":"Status"})"},
                  {.data = std::string(kRow)}},
       .events = {"Disconnected", "Row NVXA"},
       .lines = {"DEBUG Received status: connected=false"}},
      {.name = "array forms",
       .frames = {{.data = R"(["Status",{"connected":false}])"}, {.data = R"(["Ping",null])"}},
       .events = {"Disconnected"},
       .lines = {"DEBUG Received status: connected=false",
                 "INFO Received app-level ping, sending text pong"},
       .texts_back = {std::string(kPong)}},
      {.name = "app ping without data and with null data",
       .frames = {{.data = R"({"type":"Ping"})"}, {.data = R"({"data":null,"type":"Ping"})"}},
       .lines = {"INFO Received app-level ping, sending text pong",
                 "INFO Received app-level ping, sending text pong"},
       .texts_back = {std::string(kPong), std::string(kPong)}},
      {.name = "WebSocket ping frame answered with the same payload",
       .frames = {{.kind = Frame::Ping, .data = "payload-42"}, {.data = std::string(kRow)}},
       .events = {"Row NVXA"},
       .lines = {"INFO Received WS ping, sending WS pong"},
       .pongs_back = {"payload-42"}},
      {.name = "binary message ignored",
       .frames = {{.kind = Frame::Binary, .data = std::string(kRow)}},
       .lines = {"DEBUG Received binary message (ignored)"}},
      {.name = "undecodable texts: one WARN each, the next message is handled",
       .frames = {{.data = "not json at all"},
                  {.data = R"({"type":"Heartbeat","data":{}})"},
                  {.data = R"({"type":"Alert","data":{"symbol":"NVXA"}})"},
                  {.data = R"({"type":"Status","type":"Status","data":{"connected":true}})"},
                  {.data = R"({"type":"Status","data":[true]})"},
                  {.data = R"({"type":"Ping","data":{}})"},
                  {.data = R"({"type":"Alert"})"},
                  {.data = std::string(kRow)}},
       .events = {"Row NVXA"},
       .lines = {warn_line("not json at all"), warn_line(R"({"type":"Heartbeat","data":{}})"),
                 warn_line(R"({"type":"Alert","data":{"symbol":"NVXA"}})"),
                 warn_line(R"({"type":"Status","type":"Status","data":{"connected":true}})"),
                 warn_line(R"({"type":"Status","data":[true]})"),
                 warn_line(R"({"type":"Ping","data":{}})"), warn_line(R"({"type":"Alert"})")}},
  };
  const std::string long_text = "\x1b[2J" + std::string(900'000, 'x');
  const std::string long_error(decode_server_message(long_text).error().what());
  cases.push_back({.name = "a long undecodable text is quoted by its first KiB and its size",
                   .frames = {{.data = long_text}},
                   .lines = {fmt::format("WARN Failed to parse WebSocket message: {} - {}... (900004 bytes)",
                                         long_error, long_text.substr(0, 1024))}});
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    LogCapture log;
    std::vector<Frame> frames = c.frames;
    frames.push_back({.data = std::string(kStatusTrue)});
    ScriptedServer server(frames_then_silence(frames));
    SourceHarness harness;
    auto done = harness.connect_once(server.url());

    std::vector<std::string> events = {"Connected"};
    events.insert(events.end(), c.events.begin(), c.events.end());
    events.push_back("Connected");
    ASSERT_TRUE(harness.wait_events(events.size()));
    for (const auto& pong : c.pongs_back) EXPECT_TRUE(server.wait_for(PeerEvent::Kind::Pong, pong));
    if (!c.texts_back.empty()) {
      EXPECT_TRUE(server.wait_for(PeerEvent::Kind::Text, c.texts_back.front()));
    }
    harness.raise();
    ASSERT_EQ(done.wait_for(5s), std::future_status::ready);
    auto result = done.get();
    EXPECT_TRUE(result.ok()) << result.error();
    EXPECT_TRUE(server.wait_for(PeerEvent::Kind::Close, "none")) << "no close frame without a code";
    EXPECT_TRUE(server.wait_for(PeerEvent::Kind::Ended));

    EXPECT_THAT(harness.event_texts(), ElementsAreArray(events));
    std::vector<std::string> lines = {connecting_line(server.url()), std::string(kConnectedLine)};
    lines.insert(lines.end(), c.lines.begin(), c.lines.end());
    lines.push_back("DEBUG Received status: connected=true");
    lines.push_back(std::string(kClosingLine));
    EXPECT_THAT(log.lines(), ElementsAreArray(lines));
    EXPECT_THAT(server.texts(PeerEvent::Kind::Text), ElementsAreArray(c.texts_back));
    EXPECT_THAT(server.texts(PeerEvent::Kind::Pong), ElementsAreArray(c.pongs_back));
    EXPECT_THAT(server.texts(PeerEvent::Kind::Binary), IsEmpty());
    EXPECT_THAT(server.texts(PeerEvent::Kind::Ping), IsEmpty()) << "the source sends no pings";
  }
}

// The row and the news context arrive whole, with their values.
TEST(WebSocketSourceTest, ForwardsTheDecodedRecords) {
  LogCapture log;
  ScriptedServer server(frames_then_silence({{.data = std::string(kRow)}, {.data = std::string(kNews)}}));
  SourceHarness harness;
  auto done = harness.connect_once(server.url());
  ASSERT_TRUE(harness.wait_events(3));
  harness.raise();
  ASSERT_TRUE(done.get().ok());
  auto events = harness.events();
  ASSERT_EQ(events.size(), 3u);
  const auto* row = std::get_if<AlertEvent::Row>(&events[1].value);
  ASSERT_NE(row, nullptr);
  EXPECT_EQ(row->row.symbol, "NVXA");
  EXPECT_EQ(row->row.volume, 1250000);
  EXPECT_EQ(row->row.tier, QualityTier::A);
  EXPECT_EQ(row->row.reasoning, std::vector<std::string>{"clean break"});
  const auto* news = std::get_if<AlertEvent::News>(&events[2].value);
  ASSERT_NE(news, nullptr);
  EXPECT_EQ(news->context.symbol, "QLTR");
  ASSERT_EQ(news->context.articles.size(), 1u);
  EXPECT_EQ(news->context.articles[0].headline, "Qualtro wins contract");
  // 13:39 at +02:00 is 11:39 UTC.
  EXPECT_EQ(news->context.articles[0].article_time,
            std::chrono::sys_days{std::chrono::year{2024} / 5 / 1} + 11h + 39min);
}

// row_for is kRow with another symbol (and, when given, a details text of that many bytes).
std::string row_for(std::string_view symbol, std::size_t details_size = 0) {
  std::string row(kRow);
  row.replace(row.find("NVXA"), 4, symbol);
  if (details_size > 0) {
    row.replace(row.find("Lvl: $3.30"), 10, std::string(details_size, 'd'));
  }
  return row;
}

// Many messages in a single write, so that they reach the source together: whole messages, a
// ping frame between them, a message in three fragments, an application ping, a binary message,
// a message larger than the source's read-ahead, and hundreds of rows whose frames straddle the
// source's reads. Every event arrives once, in order, and every ping is answered.
TEST(WebSocketSourceTest, TakesEveryMessageThatArrivesInOneWrite) {
  using feed::websocket_frame;
  const std::string fragmented = row_for("FRAG");
  std::string bytes = websocket_frame(1, true, row_for("AAAA")) +
                      websocket_frame(9, true, "p1") +
                      websocket_frame(1, false, fragmented.substr(0, 100)) +
                      websocket_frame(0, false, fragmented.substr(100, 100)) +
                      websocket_frame(0, true, fragmented.substr(200)) +
                      websocket_frame(1, true, R"({"type":"Ping"})") +
                      websocket_frame(1, true, kNews) +
                      websocket_frame(2, true, "ignored") +
                      websocket_frame(1, true, row_for("HUGE", 100000));
  std::vector<std::string> expected = {"Connected", "Row AAAA", "Row FRAG", "News QLTR",
                                       "Row HUGE"};
  for (int i = 0; i < 300; ++i) {
    std::string symbol = fmt::format("S{:03}", i);
    bytes += websocket_frame(1, true, row_for(symbol));
    expected.push_back("Row " + symbol);
  }
  bytes += websocket_frame(1, true, kStatusTrue);
  expected.push_back("Connected");

  ScriptedServer server([bytes](FeedSession& s) -> boost::asio::awaitable<void> {
    EXPECT_TRUE(co_await s.send_raw(bytes));
    co_await s.wait_closed();
  });
  SourceHarness harness;
  auto done = harness.connect_once(server.url());
  ASSERT_TRUE(harness.wait_events(expected.size()));
  EXPECT_TRUE(server.wait_for(PeerEvent::Kind::Pong, "p1"));
  EXPECT_TRUE(server.wait_for(PeerEvent::Kind::Text, std::string(kPong)));
  harness.raise();
  ASSERT_EQ(done.wait_for(5s), std::future_status::ready);
  EXPECT_TRUE(done.get().ok());
  EXPECT_THAT(harness.event_texts(), ElementsAreArray(expected));
  auto events = harness.events();
  const auto* huge = std::get_if<AlertEvent::Row>(&events[4].value);
  ASSERT_NE(huge, nullptr);
  // Read whole across many socket reads; the row keeps the first characters of the text.
  EXPECT_EQ(huge->row.details, std::string(kKeptTextChars, 'd'));
  EXPECT_THAT(server.texts(PeerEvent::Kind::Pong), ElementsAre("p1"));
  EXPECT_THAT(server.texts(PeerEvent::Kind::Text), ElementsAre(std::string(kPong)));
}

// Every way a connection can end other than the signal: the error, the log, the events.
TEST(WebSocketSourceTest, ReportsHowAConnectionEnded) {
  struct Case {
    const char* name;
    feed::SessionScript script;
    feed::FeedServerOptions options;
    std::string query;
    std::string path = "/api/ws/alerts";
    std::string error;                 // the error starts with this
    std::vector<std::string> error_has;  // and contains these
    std::vector<std::string> lines;    // logged between connecting and the end
    std::vector<std::string> events;
  };
  auto close_with = [](std::uint16_t code, std::string reason) -> feed::SessionScript {
    return [code, reason](FeedSession& s) -> boost::asio::awaitable<void> {
      co_await s.send_text(kRow);
      co_await s.close(code, reason);
    };
  };
  const Case cases[] = {
      {.name = "close frame with code and reason",
       .script = close_with(1001, "going away"),
       .error = "Connection closed by server",
       .lines = {std::string(kConnectedLine),
                 R"(INFO Alert WS: received Close frame from server: code 1001, reason "going away")"},
       .events = {"Connected", "Row NVXA"}},
      {.name = "close frame without code",
       .script = close_with(0, ""),
       .error = "Connection closed by server",
       .lines = {std::string(kConnectedLine),
                 "INFO Alert WS: received Close frame from server: no close code"},
       .events = {"Connected", "Row NVXA"}},
      {.name = "stream ends without a close frame",
       .script = [](FeedSession& s) -> boost::asio::awaitable<void> {
         co_await s.send_text(kRow);
         s.drop();
         co_return;
       },
       .error = "WebSocket stream ended",
       .lines = {std::string(kConnectedLine)},
       .events = {"Connected", "Row NVXA"}},
      {.name = "a message over 1,000,000 bytes, after one just under",
       .script = [](FeedSession& s) -> boost::asio::awaitable<void> {
         co_await s.send_text(row_of_size(999'999));
         co_await s.send_text(row_of_size(1'000'001));
         co_await s.wait_closed();
       },
       .error = "WebSocket receive error: The WebSocket message exceeded the locally configured limit",
       .lines = {std::string(kConnectedLine)},
       .events = {"Connected", "Row NVXA"}},
      {.name = "invalid UTF-8 in a text that arrives together with others",
       .script = [](FeedSession& s) -> boost::asio::awaitable<void> {
         co_await s.send_raw(feed::websocket_frame(1, true, kRow) +
                             feed::websocket_frame(1, true, "\xC3\x28") +
                             feed::websocket_frame(1, true, kRow));
         co_await s.wait_closed();
       },
       .error = "WebSocket receive error: The WebSocket frame payload was not valid utf8",
       .lines = {std::string(kConnectedLine)},
       .events = {"Connected", "Row NVXA"}},
      {.name = "upgrade refused: wrong key",
       .script = frames_then_silence({}),
       .options = {.api_key = "right-key"},
       .query = "?api_key=wrong-key",
       .error = "The WebSocket handshake was declined by the remote peer",
       .error_has = {"401"}},
      {.name = "upgrade refused: no key",
       .script = frames_then_silence({}),
       .options = {.api_key = "right-key"},
       .query = "?region=us",
       .error = "The WebSocket handshake was declined by the remote peer",
       .error_has = {"401"}},
      {.name = "upgrade refused: unknown path",
       .script = frames_then_silence({}),
       .path = "/api/ws/other",
       .error = "The WebSocket handshake was declined by the remote peer",
       .error_has = {"404"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    LogCapture log;
    ScriptedServer server(c.script, c.options);
    std::string url = fmt::format("ws://127.0.0.1:{}{}{}", server.port(), c.path, c.query);
    SourceHarness harness;
    auto done = harness.connect_once(url);
    ASSERT_EQ(done.wait_for(10s), std::future_status::ready);
    auto result = done.get();
    ASSERT_FALSE(result.ok());
    EXPECT_THAT(result.error(), StartsWith(c.error));
    for (const auto& part : c.error_has) EXPECT_THAT(result.error(), HasSubstr(part));
    harness.wait_events(c.events.size(), 1s);
    EXPECT_THAT(harness.event_texts(), ElementsAreArray(c.events));
    std::vector<std::string> lines = {connecting_line(redact_api_key(url))};
    lines.insert(lines.end(), c.lines.begin(), c.lines.end());
    EXPECT_THAT(log.lines(), ElementsAreArray(lines));
    for (const auto& line : log.lines()) EXPECT_THAT(line, Not(HasSubstr("right-key")));
  }
}

TEST(WebSocketSourceTest, ConnectionRefusedIsAnError) {
  std::uint16_t port = 0;
  {
    // A port that was free a moment ago and has nothing listening now.
    boost::asio::io_context io;
    boost::asio::ip::tcp::acceptor acceptor(
        io, boost::asio::ip::tcp::endpoint(boost::asio::ip::make_address("127.0.0.1"), 0));
    port = acceptor.local_endpoint().port();
  }
  LogCapture log;
  SourceHarness harness;
  auto done = harness.connect_once(fmt::format("ws://127.0.0.1:{}/api/ws/alerts", port));
  ASSERT_EQ(done.wait_for(10s), std::future_status::ready);
  auto result = done.get();
  EXPECT_EQ(result.error(), fmt::format("cannot connect to 127.0.0.1:{}: Connection refused", port));
  EXPECT_THAT(harness.event_texts(), IsEmpty());
}

TEST(WebSocketSourceTest, UrlsThatCannotBeUsedAreErrors) {
  struct Case {
    std::string url;
    std::string error;
  };
  const Case cases[] = {
      {"http://127.0.0.1:1/x?api_key=secret", "unsupported URL scheme 'http' (expected ws or wss)"},
      {"ws:///path?api_key=secret", "WebSocket URL has no host: ws:///path"},
      {"ws://127.0.0.1:99999/x", "invalid port '99999' in WebSocket URL"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.url);
    LogCapture log;
    SourceHarness harness;
    auto result = harness.connect_once(c.url).get();
    EXPECT_EQ(result.error(), c.error);
    for (const auto& line : log.lines()) EXPECT_THAT(line, Not(HasSubstr("secret")));
  }
}

// The shutdown signal ends a connection in every state, promptly.
TEST(WebSocketSourceTest, ShutdownSignalEndsTheConnection) {
  auto flood = [](FeedSession& s) -> boost::asio::awaitable<void> {
    while (co_await s.send_text(kRow)) {
    }
  };
  struct Case {
    const char* name;
    feed::SessionScript script;  // empty: a listener that never answers the handshake
    std::size_t events_before_raise;
    bool expect_close_frame;
  };
  const Case cases[] = {
      {.name = "server silent", .script = frames_then_silence({}), .events_before_raise = 1,
       .expect_close_frame = true},
      {.name = "messages flowing", .script = flood, .events_before_raise = 200,
       .expect_close_frame = true},
      {.name = "handshake never answered", .script = {}, .events_before_raise = 0,
       .expect_close_frame = false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    LogCapture log;
    std::optional<ScriptedServer> server;
    std::optional<testing::SilentListener> silent;
    std::string url;
    if (c.script) {
      server.emplace(c.script);
      url = server->url();
    } else {
      silent.emplace();
      url = fmt::format("ws://127.0.0.1:{}/api/ws/alerts", silent->port());
    }
    SourceHarness harness;
    auto done = harness.connect_once(url);
    if (c.events_before_raise > 0) {
      ASSERT_TRUE(harness.wait_events(c.events_before_raise));
    } else {
      ASSERT_TRUE(silent->wait_accepted());  // connected, the handshake under way
    }
    auto raised = std::chrono::steady_clock::now();
    harness.raise();
    ASSERT_EQ(done.wait_for(5s), std::future_status::ready);
    EXPECT_LT(std::chrono::steady_clock::now() - raised, 2s);
    auto result = done.get();
    EXPECT_TRUE(result.ok()) << result.error();
    if (c.expect_close_frame) {
      EXPECT_TRUE(server->wait_for(PeerEvent::Kind::Close, "none"));
      EXPECT_EQ(log.count(std::string(kClosingLine)), 1u);
    } else {
      EXPECT_THAT(harness.event_texts(), IsEmpty());
      EXPECT_THAT(log.lines(), ElementsAre(connecting_line(url)));
    }
  }
}

// A screen that stops taking events: the channel fills to its capacity and the source stops
// reading, so the rest of a burst stays with the server (TCP pushes back) rather than in the
// program. Once events are taken again every row arrives, in order; or the shutdown signal ends
// the connection at once while the channel is full.
TEST(WebSocketSourceTest, AFullChannelStopsTheReader) {
  constexpr std::size_t kCapacity = 16;
  // About 40 MB, more than loopback's socket buffers can hold (4 MB sent, 32 MB received at
  // most here), in rows large enough that the source's work per row stays small.
  constexpr std::size_t kRowBytes = 16'000;
  constexpr int kRows = 2'500;
  struct Case {
    const char* name;
    bool quit_while_full;
  };
  const Case cases[] = {
      {.name = "events taken again", .quit_while_full = false},
      {.name = "quit while full", .quit_while_full = true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto sent = std::make_shared<std::atomic<int>>(0);
    ScriptedServer server([sent](FeedSession& s) -> boost::asio::awaitable<void> {
      const std::string padded = row_of_size(kRowBytes);
      for (int i = 0; i < kRows; ++i) {
        std::string row = padded;
        row.replace(row.find("NVXA"), 4, fmt::format("S{:05}", i));
        if (!co_await s.send_text(row)) co_return;
        ++*sent;
      }
      co_await s.wait_closed();
    });
    SourceHarness harness(kCapacity);
    harness.hold_events();
    auto done = harness.connect_once(server.url());
    auto deadline = std::chrono::steady_clock::now() + 10s;
    while (harness.queued() < kCapacity && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(5ms);
    }
    ASSERT_EQ(harness.queued(), kCapacity);
    // The server stalls: what it could write stays the same, well short of the burst.
    int before = 0;
    int after = sent->load();
    do {
      before = after;
      std::this_thread::sleep_for(200ms);
      after = sent->load();
    } while (after != before && after < kRows);
    EXPECT_LT(after, kRows) << "the source read the whole burst while the channel was full";
    EXPECT_EQ(harness.queued(), kCapacity) << "a waiting source never goes over the capacity";

    if (c.quit_while_full) {
      auto raised = std::chrono::steady_clock::now();
      harness.raise();
      ASSERT_EQ(done.wait_for(5s), std::future_status::ready);
      EXPECT_LT(std::chrono::steady_clock::now() - raised, 1s);
      EXPECT_TRUE(done.get().ok());
      continue;
    }
    harness.take_events();
    ASSERT_TRUE(harness.wait_events(1 + kRows, 60s)) << harness.event_texts().size();
    auto texts = harness.event_texts();
    EXPECT_EQ(texts[0], "Connected");
    for (int i = 0; i < kRows; ++i) {
      ASSERT_EQ(texts[static_cast<std::size_t>(i) + 1], fmt::format("Row S{:05}", i));
    }
    harness.raise();
    ASSERT_EQ(done.wait_for(5s), std::future_status::ready);
    EXPECT_TRUE(done.get().ok());
  }
}

// A server that misbehaves once the client closes (tests/app/hostile_server.py): it never answers
// the close frame, answers it with a malformed frame (a reserved opcode, an RSV bit, a masked
// frame, a stray byte in a text frame already partly sent), goes on flooding, or leaves a frame
// half sent. Whatever it does, the shutdown signal ends the connection with success after
// sending the close frame: the wait for the answer is bounded, and the close and the read, which
// a malformed answer can leave waiting on each other, are cancelled.
TEST(WebSocketSourceTest, ShutdownEndsTheConnectionWhateverTheServerDoes) {
  for (const char* mode : {"silent", "garbage", "rsv", "masked", "badutf8", "flood", "half"}) {
    SCOPED_TRACE(mode);
    testing::PtyProcess server({.argv = {"/usr/bin/python3", HOSTILE_SERVER_SCRIPT, mode}});
    ASSERT_TRUE(server.wait_for_output("PORT ", 10s) && server.wait_for_output("\n", 5s)) << server.out();
    const std::string& said = server.out();
    const auto at = said.find("PORT ") + 5;
    const std::string url =
        fmt::format("ws://127.0.0.1:{}/api/ws/alerts", said.substr(at, said.find_first_of("\r\n", at) - at));
    LogCapture log;
    SourceHarness harness;
    auto done = harness.connect_once(url);
    ASSERT_TRUE(harness.wait_events(2, 20s));
    EXPECT_THAT(harness.event_texts(), Contains("Row READY"));
    harness.raise();
    // A generous ceiling (the time itself is measured by scripts/bench-e2e): without the bound
    // and the cancellations the attempt never ends.
    ASSERT_EQ(done.wait_for(60s), std::future_status::ready);
    EXPECT_TRUE(done.get().ok());
    EXPECT_TRUE(server.wait_for_output("CLOSE", 5s)) << "the close frame is sent";
    EXPECT_EQ(log.count(std::string(kClosingLine)), 1u);
  }
}

// Connecting has a time limit (10 seconds in the program, a short one here): a server that takes
// the connection and never answers the upgrade fails the attempt with "WebSocket handshake timed
// out", and the source tries again after its pause, as after any other failure.
TEST(WebSocketSourceTest, AnUnansweredUpgradeTimesOutAndIsTriedAgain) {
  EXPECT_EQ(kWebSocketConnectTimeout, 10s);
  LogCapture log;
  testing::SilentListener silent;
  const std::string url = fmt::format("ws://127.0.0.1:{}/api/ws/alerts", silent.port());
  SourceHarness harness;
  auto done = harness.run(std::make_unique<WebSocketConsumer>(url, nullptr, 200ms));
  ASSERT_TRUE(harness.wait_events(2, 20s)) << "no attempt ended";
  harness.raise();
  ASSERT_EQ(done.wait_for(5s), std::future_status::ready);
  EXPECT_TRUE(done.get().ok());
  ASSERT_TRUE(harness.wait_end());
  EXPECT_THAT(harness.event_texts(), ElementsAre("Disconnected", "Disconnected"));
  const std::vector<std::string> attempt = {connecting_line(url), "ERROR WebSocket error: WebSocket handshake timed out"};
  auto lines = log.lines();
  ASSERT_GE(lines.size(), 5u);
  EXPECT_THAT(std::vector<std::string>(lines.begin(), lines.begin() + 5),
              ElementsAre(attempt[0], attempt[1], "INFO Reconnecting to WebSocket...", attempt[0], attempt[1]));
}

// run: the signal raised before the start means no connection at all; the channel ends empty.
TEST(WebSocketSourceTest, RunWithTheSignalAlreadyRaisedNeverConnects) {
  LogCapture log;
  ScriptedServer server(frames_then_silence({{.data = std::string(kRow)}}));
  SourceHarness harness;
  harness.raise();
  auto done = harness.run(server.url());
  ASSERT_EQ(done.wait_for(5s), std::future_status::ready);
  done.get();
  ASSERT_TRUE(harness.wait_end());
  EXPECT_THAT(harness.event_texts(), IsEmpty());
  EXPECT_THAT(log.lines(), ElementsAre("INFO Shutdown requested, stopping WebSocket consumer"));
  EXPECT_EQ(server.count(PeerEvent::Kind::Accepted), 0u);
}

// run: a lost connection is reported, retried after 5 seconds, and the signal then stops the
// source; the receiver gets every event and then the end of the stream.
TEST(WebSocketSourceTest, RunReconnectsFiveSecondsAfterALostConnection) {
  LogCapture log;
  auto connections = std::make_shared<std::atomic<int>>(0);
  ScriptedServer server([connections](FeedSession& s) -> boost::asio::awaitable<void> {
    if ((*connections)++ == 0) {
      co_await s.close(1012, "restart");
    } else {
      co_await s.send_text(kRow);
      co_await s.wait_closed();
    }
  });
  SourceHarness harness;
  auto started = std::chrono::steady_clock::now();
  auto done = harness.run(server.url());
  ASSERT_TRUE(harness.wait_events(4, 15s));
  auto elapsed = std::chrono::steady_clock::now() - started;
  EXPECT_GE(elapsed, 5s);
  EXPECT_LT(elapsed, 8s);
  harness.raise();
  ASSERT_EQ(done.wait_for(5s), std::future_status::ready);
  done.get();
  ASSERT_TRUE(harness.wait_end());
  EXPECT_THAT(harness.event_texts(), ElementsAre("Connected", "Disconnected", "Connected", "Row NVXA"));
  EXPECT_THAT(log.lines(),
              ElementsAre(connecting_line(server.url()), kConnectedLine,
                          R"(INFO Alert WS: received Close frame from server: code 1012, reason "restart")",
                          "ERROR WebSocket error: Connection closed by server",
                          "INFO Reconnecting to WebSocket...", connecting_line(server.url()),
                          kConnectedLine, kClosingLine));
}

// run: with the receiver gone, sends fail silently and the source runs on until the signal.
TEST(WebSocketSourceTest, RunKeepsGoingWhenTheReceiverIsGone) {
  LogCapture log;
  feed::FeedContent content{.demo = true, .rate = 500};
  ScriptedServer server(feed::feed_script(content));
  SourceHarness harness;
  harness.drop_receiver();
  auto done = harness.run(server.url());
  EXPECT_EQ(done.wait_for(500ms), std::future_status::timeout) << "the source stopped by itself";
  harness.raise();
  ASSERT_EQ(done.wait_for(5s), std::future_status::ready);
  done.get();
  EXPECT_TRUE(server.wait_for(PeerEvent::Kind::Close, "none"));
  EXPECT_EQ(log.count("ERROR WebSocket error: Connection closed by server"), 0u);
}

// The demo feed, behind an API key, turns into Row and News events; the key is never logged.
TEST(WebSocketSourceTest, DemoFeedBecomesRowAndNewsEvents) {
  LogCapture log;
  feed::FeedContent content{.demo = true, .rate = 1000};
  ScriptedServer server(feed::feed_script(content), {.api_key = "k3y-Secret"});
  SourceHarness harness;
  auto done = harness.connect_once(server.url("?region=us&api_key=k3y-Secret"));
  ASSERT_TRUE(harness.wait_events(40));
  harness.raise();
  ASSERT_TRUE(done.get().ok());
  auto texts = harness.event_texts();
  EXPECT_EQ(texts[0], "Connected");  // the handshake
  EXPECT_EQ(texts[1], "Connected");  // the feed's status report
  EXPECT_THAT(texts, Contains(StartsWith("Row ")));
  EXPECT_THAT(texts, Contains(StartsWith("News ")));
  EXPECT_EQ(log.count_prefix("WARN"), 0u) << "the demo feed sent an undecodable message";
  EXPECT_EQ(log.lines().front(),
            connecting_line(fmt::format("ws://127.0.0.1:{}/api/ws/alerts?region=us", server.port())));
  for (const auto& line : log.lines()) EXPECT_THAT(line, Not(HasSubstr("k3y-Secret")));
}

// wss: the server's chain and name are checked against the built-in roots plus SSL_CERT_FILE.
TEST(WebSocketSourceTest, WssVerifiesTheServer) {
  auto authority = testing::TestAuthority::create("tallyglass test CA");
  auto other = testing::TestAuthority::create("unrelated CA");
  testing::TempFile trusted(authority.certificate_pem());
  testing::TempFile untrusted(other.certificate_pem());
  struct Case {
    const char* name;
    feed::TlsIdentity identity;
    const std::string* ssl_cert_file;
    std::string host;
    std::string error;  // empty: connects
  };
  const Case cases[] = {
      {.name = "test CA given by SSL_CERT_FILE",
       .identity = authority.issue({"127.0.0.1"}, {"localhost"}),
       .ssl_cert_file = &trusted.path(),
       .host = "127.0.0.1"},
      {.name = "host name checked against the certificate",
       .identity = authority.issue({}, {"localhost"}),
       .ssl_cert_file = &trusted.path(),
       .host = "localhost"},
      {.name = "untrusted issuer",
       .identity = authority.issue({"127.0.0.1"}, {"localhost"}),
       .ssl_cert_file = &untrusted.path(),
       .host = "127.0.0.1",
       .error = "TLS handshake failed: certificate verify failed"},
      {.name = "no extra roots at all",
       .identity = authority.issue({"127.0.0.1"}, {}),
       .ssl_cert_file = nullptr,
       .host = "127.0.0.1",
       .error = "TLS handshake failed: certificate verify failed"},
      {.name = "certificate for another name",
       .identity = authority.issue({}, {"alerts.example.com"}),
       .ssl_cert_file = &trusted.path(),
       .host = "127.0.0.1",
       .error = "TLS handshake failed: certificate verify failed"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.ssl_cert_file) {
      ::setenv("SSL_CERT_FILE", c.ssl_cert_file->c_str(), 1);
    } else {
      ::unsetenv("SSL_CERT_FILE");
    }
    LogCapture log;
    ScriptedServer server(frames_then_silence({{.data = std::string(kRow)}}),
                          {.tls = c.identity});
    SourceHarness harness;
    auto done = harness.connect_once(
        fmt::format("wss://{}:{}/api/ws/alerts", c.host, server.port()));
    if (c.error.empty()) {
      ASSERT_TRUE(harness.wait_events(2));
      harness.raise();
      auto result = done.get();
      EXPECT_TRUE(result.ok()) << result.error();
      EXPECT_THAT(harness.event_texts(), ElementsAre("Connected", "Row NVXA"));
      EXPECT_TRUE(server.wait_for(PeerEvent::Kind::Close, "none"));
    } else {
      ASSERT_EQ(done.wait_for(10s), std::future_status::ready);
      auto result = done.get();
      EXPECT_THAT(result.error(), StartsWith(c.error));
      EXPECT_THAT(harness.event_texts(), IsEmpty());
      EXPECT_EQ(server.count(PeerEvent::Kind::Accepted), 0u);
    }
  }
  ::unsetenv("SSL_CERT_FILE");
}

// DeafPingServer answers WebSocket upgrades by hand. On its first connection it sends
// {"type":"Ping"} messages, many to a write; the source answers each with a pong. How it takes
// those pongs is the test's choice:
// - Pongs::None: it never reads. Once the connection holds all it can of the pongs, the
//   source's reader waits inside a pong write and reads no more, which the server sees as its
//   own writes making no progress (stalled).
// - Pongs::Slowly: it sends a number of pings as fast as the connection takes them, but reads
//   the answers only once they have stopped coming for a while: however fast or slow the
//   source answers, the pongs queue up at the server until TCP pushes back on the source (or
//   the source pauses). Once every ping has its pong, it sends one row.
// Every later connection gets one row, and its pongs are read, until the source closes it.
class DeafPingServer {
 public:
  enum class Pongs { None, Slowly };

  explicit DeafPingServer(Pongs pongs = Pongs::None, std::size_t pings = 0) : pongs_mode_(pongs), pings_wanted_(pings) {
    listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int small = 16384;  // the accepted socket takes little of the source's answers
    ::setsockopt(listener_, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
    // The source's send buffer holds the rest, and Linux grows it by the segment size the peer
    // announced: on loopback's 64 KB segments up to 4 MB, some 200,000 pongs to answer before
    // one finds no room. Announcing small segments keeps it to some 100 KB.
    int segment = 1024;
    ::setsockopt(listener_, IPPROTO_TCP, TCP_MAXSEG, &segment, sizeof segment);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    if (::bind(listener_, reinterpret_cast<sockaddr*>(&address), length) != 0 || ::listen(listener_, 1) != 0 ||
        ::getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
      ADD_FAILURE() << "cannot listen on loopback";
      return;
    }
    port_ = ntohs(address.sin_port);
    thread_ = std::thread([this] { serve(); });
  }
  ~DeafPingServer() {
    stop_ = true;
    ::shutdown(listener_, SHUT_RDWR);
    if (thread_.joinable()) thread_.join();
    ::close(listener_);
  }

  std::string url() const { return fmt::format("ws://127.0.0.1:{}/api/ws/alerts", port_); }

  // wait_stalled is true once the server's writes made no progress for a second.
  bool wait_stalled(std::chrono::seconds timeout) { return wait_until([this] { return stalled_.load(); }, timeout); }

  // wait_gone is true once the first connection was closed by the source.
  bool wait_gone(std::chrono::seconds timeout) { return wait_until([this] { return gone_.load(); }, timeout); }

  int connections() const { return connections_.load(); }
  // On the first connection: the pings sent, the pongs read, and the most bytes the source had
  // sent that the server had not read yet.
  std::size_t pings() const { return pings_.load(); }
  std::size_t pongs() const { return pongs_.load(); }
  int most_unread() const { return most_unread_.load(); }

 private:
  static constexpr std::size_t kPingFrame = 17;  // an unmasked text frame of 15 bytes

  template <class F>
  static bool wait_until(F done, std::chrono::seconds timeout) {
    auto deadline = std::chrono::steady_clock::now() + timeout;
    while (!done()) {
      if (std::chrono::steady_clock::now() > deadline) return false;
      std::this_thread::sleep_for(10ms);
    }
    return true;
  }

  static std::string accept_key(const std::string& key) {
    const std::string text = key + "258EAFA5-E914-47DA-95CA-C5AB0DC85B11";
    unsigned char digest[SHA_DIGEST_LENGTH];
    ::SHA1(reinterpret_cast<const unsigned char*>(text.data()), text.size(), digest);
    unsigned char encoded[4 * ((SHA_DIGEST_LENGTH + 2) / 3) + 1];
    int n = ::EVP_EncodeBlock(encoded, digest, SHA_DIGEST_LENGTH);
    return std::string(reinterpret_cast<const char*>(encoded), static_cast<std::size_t>(n));
  }

  static std::string text_frame(std::string_view text) {
    std::string frame = "\x81";
    if (text.size() < 126) {
      frame += static_cast<char>(text.size());
    } else {
      frame += '\x7e';
      frame += static_cast<char>(text.size() >> 8);
      frame += static_cast<char>(text.size() & 0xff);
    }
    return frame.append(text);
  }

  void serve() {
    while (!stop_) {
      int fd = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) return;
      const int n = ++connections_;
      if (upgrade(fd)) {
        if (n > 1) {
          one_row(fd);
        } else if (pongs_mode_ == Pongs::None) {
          deaf(fd);
        } else {
          slowly(fd);
        }
      }
      ::close(fd);
    }
  }

  static bool upgrade(int fd) {
    std::string request;
    char chunk[1024];
    while (request.find("\r\n\r\n") == std::string::npos) {
      ssize_t n = ::recv(fd, chunk, sizeof chunk, 0);
      if (n <= 0) return false;
      request.append(chunk, static_cast<std::size_t>(n));
    }
    const std::string header = "Sec-WebSocket-Key: ";
    auto at = request.find(header);
    std::string key = at == std::string::npos ? "" : request.substr(at + header.size(), request.find("\r\n", at) - at - header.size());
    const std::string answer = "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                               "Sec-WebSocket-Accept: " + accept_key(key) + "\r\n\r\n";
    return ::send(fd, answer.data(), answer.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(answer.size());
  }

  // send_pings sends pings without reading until its writes made no progress for `quiet`;
  // false when the connection was closed or the server is stopping. Counts the bytes sent.
  bool send_pings(int fd, std::chrono::milliseconds quiet, std::size_t& sent) {
    static const std::string frames = [] {
      std::string out;
      for (int i = 0; i < 1000; ++i) out += text_frame(R"({"type":"Ping"})");
      return out;
    }();
    auto last_progress = std::chrono::steady_clock::now();
    while (!stop_) {
      const std::size_t offset = sent % frames.size();
      ssize_t n = ::send(fd, frames.data() + offset, frames.size() - offset, MSG_NOSIGNAL | MSG_DONTWAIT);
      if (n > 0) {
        sent += static_cast<std::size_t>(n);
        last_progress = std::chrono::steady_clock::now();
        continue;
      }
      if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) return false;  // closed by the source
      if (std::chrono::steady_clock::now() - last_progress > quiet) return true;
      pollfd p{fd, POLLOUT, 0};
      ::poll(&p, 1, 50);
      if (p.revents & (POLLERR | POLLHUP)) return false;
    }
    return false;
  }

  // read_pongs reads what the source sent (masked frames of at most 125 bytes) and counts the
  // pongs among it; false when the connection is over.
  bool read_pongs(int fd, std::string& in, std::atomic<std::size_t>& pongs, std::size_t at_most = 4096) {
    char chunk[4096];
    ssize_t n = ::recv(fd, chunk, std::min(sizeof chunk, at_most), MSG_DONTWAIT);
    if (n == 0) return false;
    if (n < 0) return errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR;
    in.append(chunk, static_cast<std::size_t>(n));
    for (;;) {
      if (in.size() < 2) break;
      const std::size_t length = static_cast<unsigned char>(in[1]) & 0x7f;
      if (length > 125 || (static_cast<unsigned char>(in[1]) & 0x80) == 0) return false;  // not a client's frame
      if (in.size() < 6 + length) break;
      std::string payload = in.substr(6, length);
      for (std::size_t i = 0; i < length; ++i) payload[i] = static_cast<char>(payload[i] ^ in[2 + i % 4]);
      if (static_cast<unsigned char>(in[0]) == 0x81 && payload == R"({"type":"Pong"})") ++pongs;
      in.erase(0, 6 + length);
    }
    return true;
  }

  void deaf(int fd) {
    std::size_t sent = 0;
    if (send_pings(fd, 1s, sent)) {
      stalled_ = true;
      // Stays stalled: the source reads no more until it gives the connection up.
      while (send_pings(fd, 1s, sent)) {}
    }
    gone_ = !stop_;
  }

  // slowly sends `pings_wanted_` pings, as fast as the connection takes them, and reads the
  // answers that wait only once they have not grown for 50 ms (the server's receive window is
  // full, or the source paused), until every ping has its pong. The pace of the reads follows
  // the source's: one that answers slowly (a loaded machine, a sanitizer) fills the queue as a
  // fast one does, only later.
  void slowly(int fd) {
    static const std::string ping = text_frame(R"({"type":"Ping"})");
    const std::size_t total = pings_wanted_ * kPingFrame;
    std::size_t sent = 0;
    std::string in;
    int waiting = 0;
    auto grown = std::chrono::steady_clock::now();
    while (!stop_ && (sent < total || pongs_.load() < pings_wanted_)) {
      while (sent < total) {
        const std::size_t at = sent % kPingFrame;
        ssize_t n = ::send(fd, ping.data() + at, ping.size() - at, MSG_NOSIGNAL | MSG_DONTWAIT);
        if (n <= 0) break;
        sent += static_cast<std::size_t>(n);
      }
      pings_ = sent / kPingFrame;
      int unread = 0;
      if (::ioctl(fd, FIONREAD, &unread) != 0) return;
      most_unread_ = std::max(most_unread_.load(), unread);
      const auto now = std::chrono::steady_clock::now();
      if (unread > waiting) {
        waiting = unread;
        grown = now;
      } else if (now - grown >= 50ms) {
        pollfd p{fd, POLLIN | POLLRDHUP, 0};
        ::poll(&p, 1, 0);
        if (p.revents & (POLLRDHUP | POLLHUP | POLLERR)) return;  // closed by the source
        for (int left = unread; left > 0; left -= 4096) {
          if (!read_pongs(fd, in, pongs_)) return;
        }
        waiting = 0;
        grown = now;
      }
      std::this_thread::sleep_for(5ms);  // the server's pace, not a wait for the source
    }
    one_row(fd, &in);
  }

  void one_row(int fd, std::string* in = nullptr) {
    const std::string row = text_frame(kRow);
    if (::send(fd, row.data(), row.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(row.size())) return;
    std::string own;
    std::atomic<std::size_t> ignored{0};
    std::atomic<std::size_t>& pongs = in != nullptr ? pongs_ : ignored;
    while (!stop_ && read_pongs(fd, in != nullptr ? *in : own, pongs)) {
      pollfd p{fd, POLLIN, 0};
      ::poll(&p, 1, 50);
    }
  }

  Pongs pongs_mode_;
  std::size_t pings_wanted_;
  int listener_ = -1;
  std::uint16_t port_ = 0;
  std::atomic<bool> stop_{false};
  std::atomic<bool> stalled_{false};
  std::atomic<bool> gone_{false};
  std::atomic<int> connections_{0};
  std::atomic<std::size_t> pings_{0};
  std::atomic<std::size_t> pongs_{0};
  std::atomic<int> most_unread_{0};
  std::thread thread_;
};

// A server that takes none of the pongs: once TCP holds all it can of them, the next pong
// waits for room in vain. After the bound (short here, kPongWait in the program) the source
// gives the connection up with a WARN line, reports the loss and connects again after its
// pause; the new connection works.
TEST(WebSocketSourceTest, AServerThatTakesNoPongsIsLeftAndConnectedAgain) {
  EXPECT_EQ(kPongWait, 10s);
  LogCapture log;
  DeafPingServer server;
  SourceHarness harness;
  auto done = harness.run(std::make_unique<WebSocketConsumer>(server.url(), nullptr, kWebSocketConnectTimeout, 300ms));
  ASSERT_TRUE(harness.wait_events(4, 120s)) << ::testing::PrintToString(harness.event_texts());
  EXPECT_TRUE(server.wait_gone(1s)) << "the first connection was not closed";
  harness.raise();
  ASSERT_EQ(done.wait_for(5s), std::future_status::ready);
  EXPECT_TRUE(done.get().ok());
  EXPECT_THAT(harness.event_texts(), ElementsAre("Connected", "Disconnected", "Connected", "Row NVXA"));
  EXPECT_EQ(server.connections(), 2);
  const std::string warn = "WARN WebSocket pong blocked by the server, closing the connection";
  const std::string error = "ERROR WebSocket error: WebSocket pong not taken by the server within 0.3 s";
  EXPECT_EQ(log.count(warn), 1u);
  EXPECT_EQ(log.count(error), 1u);
  EXPECT_EQ(log.count("INFO Reconnecting to WebSocket..."), 1u);
  // In this order, and nothing else but the pings' lines between the two connections.
  std::vector<std::string> lines;
  for (const auto& line : log.lines()) {
    if (line != "INFO Received app-level ping, sending text pong") lines.push_back(line);
  }
  EXPECT_THAT(lines, ElementsAre(connecting_line(server.url()), kConnectedLine, warn, error,
                                 "INFO Reconnecting to WebSocket...", connecting_line(server.url()),
                                 kConnectedLine, kClosingLine));
}

// A server that takes the pongs, but slowly: they queue up on its side and TCP pushes back on
// the source, whose pongs wait for room once it answers faster than the server reads. Every
// ping gets its pong, the connection stays up, and the row sent after the pings arrives.
TEST(WebSocketSourceTest, AServerThatTakesPongsSlowlyLosesNone) {
  LogCapture log;
  // 210 KB of pongs, more than the source's send buffer and the server's receive buffer hold.
  constexpr std::size_t kPings = 10'000;
  DeafPingServer server(DeafPingServer::Pongs::Slowly, kPings);
  SourceHarness harness;
  // Each pong waits no longer than the server's pause; the bound is far above that.
  auto consumer = std::make_shared<WebSocketConsumer>(server.url(), nullptr, kWebSocketConnectTimeout, 30s);
  auto done = harness.connect_once([consumer](EventSender& sender, ShutdownReader& signal) {
    return consumer->connect_and_consume(sender, signal);
  });
  ASSERT_TRUE(harness.wait_events(2, 120s))
      << ::testing::PrintToString(harness.event_texts()) << ", pings " << server.pings() << ", pongs " << server.pongs();
  harness.raise();
  ASSERT_EQ(done.wait_for(5s), std::future_status::ready);
  auto result = done.get();
  EXPECT_TRUE(result.ok()) << result.error();
  EXPECT_THAT(harness.event_texts(), ElementsAre("Connected", "Row NVXA"));
  EXPECT_EQ(server.pings(), kPings);
  EXPECT_EQ(server.pongs(), kPings);
  EXPECT_GE(server.most_unread(), 1024) << "the pongs never queued up at the server";
  EXPECT_EQ(server.connections(), 1);
  EXPECT_EQ(log.count_prefix("WARN"), 0u);
  EXPECT_EQ(log.count_prefix("ERROR"), 0u);
}

// A connection that ends by an exception (here the attempt is cancelled from outside) joins its
// reader before the stream, the sender and the signal the reader borrows are gone, even while
// the reader is held up in the middle of a message (a pong that the server does not take).
TEST(WebSocketSourceTest, AnAttemptEndedByAnExceptionJoinsItsReaderFirst) {
  LogCapture log;
  DeafPingServer server;
  boost::asio::thread_pool pool(2);
  auto strand = boost::asio::make_strand(pool);
  WebSocketConsumer consumer(server.url());
  std::optional<ChildTask<Result<void>>> attempt;
  std::optional<EventReceiver> receiver;
  {
    // The attempt's sender and signal live in its own frame: they go when it ends.
    auto [sender, events] = make_event_channel(pool.get_executor());
    auto [writer, reader] = make_shutdown_signal(pool.get_executor());
    receiver.emplace(std::move(events));
    auto body = [](WebSocketConsumer& consumer, EventSender sender, [[maybe_unused]] ShutdownWriter writer,
                   ShutdownReader reader) -> boost::asio::awaitable<Result<void>> {
      co_return co_await consumer.connect_and_consume(sender, reader);
    };
    attempt.emplace(ChildTask<Result<void>>::spawn(
        strand, body(consumer, std::move(sender), std::move(writer), std::move(reader))));
  }
  ASSERT_TRUE(server.wait_stalled(60s)) << "the source kept reading";
  attempt->cancel();
  auto deadline = std::chrono::steady_clock::now() + 20s;
  while (!attempt->done() && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(10ms);
  ASSERT_TRUE(attempt->done()) << "the attempt did not end";
  auto end = attempt->take();
  ASSERT_FALSE(end);
  EXPECT_THAT(end.error().full_text(), HasSubstr("Operation canceled"));
  EXPECT_TRUE(server.wait_gone(10s)) << "the connection was not closed";
  // The sender went with the attempt: the channel ends after the events sent before.
  std::vector<std::string> texts;
  while (auto event = receiver->try_receive()) texts.push_back(testing::describe(*event));
  EXPECT_TRUE(receiver->at_end());
  ASSERT_FALSE(texts.empty());
  EXPECT_EQ(texts.front(), "Connected");
  pool.join();
}

// A whole run cancelled from outside ends its life cycle's connection before it ends itself: the
// attempts borrow the run's sender and signal.
TEST(WebSocketSourceTest, ARunCancelledFromOutsideEndsItsConnectionFirst) {
  LogCapture log;
  ScriptedServer server([](FeedSession& session) -> boost::asio::awaitable<void> {
    boost::asio::steady_timer pause(co_await boost::asio::this_coro::executor);
    while (co_await session.send_text(kRow)) {
      pause.expires_after(20ms);
      co_await pause.async_wait(boost::asio::use_awaitable);
    }
  });
  boost::asio::thread_pool pool(2);
  auto strand = boost::asio::make_strand(pool);
  WebSocketConsumer consumer(server.url());
  std::optional<ChildTask<Result<void>>> run;
  std::optional<EventReceiver> receiver;
  {
    auto [sender, events] = make_event_channel(pool.get_executor());
    auto [writer, reader] = make_shutdown_signal(pool.get_executor());
    receiver.emplace(std::move(events));
    auto body = [](WebSocketConsumer& consumer, EventSender sender, [[maybe_unused]] ShutdownWriter writer,
                   ShutdownReader reader) -> boost::asio::awaitable<Result<void>> {
      co_return co_await consumer.run(std::move(sender), std::move(reader));
    };
    run.emplace(ChildTask<Result<void>>::spawn(
        strand, body(consumer, std::move(sender), std::move(writer), std::move(reader))));
  }
  std::vector<std::string> texts;
  auto deadline = std::chrono::steady_clock::now() + 30s;
  while (texts.size() < 3 && std::chrono::steady_clock::now() < deadline) {
    if (auto event = receiver->try_receive()) {
      texts.push_back(testing::describe(*event));
    } else {
      std::this_thread::sleep_for(5ms);
    }
  }
  ASSERT_EQ(texts.size(), 3u) << "no rows came";
  run->cancel();
  deadline = std::chrono::steady_clock::now() + 20s;
  while (!run->done() && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(10ms);
  ASSERT_TRUE(run->done()) << "the run did not end";
  auto end = run->take();
  ASSERT_FALSE(end);
  EXPECT_THAT(end.error().full_text(), HasSubstr("Operation canceled"));
  EXPECT_TRUE(server.wait_for(PeerEvent::Kind::Ended)) << "the connection outlived the run";
  while (auto event = receiver->try_receive()) texts.push_back(testing::describe(*event));
  EXPECT_TRUE(receiver->at_end());
  EXPECT_EQ(texts.front(), "Connected");
  EXPECT_THAT(std::vector<std::string>(texts.begin() + 1, texts.end()), ::testing::Each("Row NVXA"));
  pool.join();
}

}  // namespace
}  // namespace tallyglass
