#include "sources/quic_consumer.h"
#include "sources/quic_url.h"

#include <gtest/gtest.h>

#include <string>
#include <variant>

namespace tallyglass {
namespace {

TEST(QuicUrl, ReadsAddressesAndNamesOrSaysWhatIsWrong) {
  struct Case {
    std::string url;
    std::string address;      // IP:port expected, when it parses
    std::string server_name;
    std::string error;        // expected message, when it fails
  };
  const Case cases[] = {
      {.url = "quic://203.0.113.5:4433", .address = "203.0.113.5:4433", .server_name = "203.0.113.5"},
      {.url = "quic://[2001:db8::1]:4433", .address = "[2001:db8::1]:4433", .server_name = "2001:db8::1"},
      {.url = "quic://[::1]:0", .address = "[::1]:0", .server_name = "::1"},
      {.url = "quic://localhost:4433", .address = "", .server_name = "localhost"},
      {.url = "quic://127.0.0.1:+4433", .address = "127.0.0.1:4433", .server_name = "127.0.0.1"},
      {.url = "quic://alerts.internal", .error = "QUIC URL must include port: alerts.internal"},
      {.url = "quic://alerts.internal:x1",
       .error = "Invalid port 'x1': invalid digit found in string"},
      {.url = "quic://alerts.internal:",
       .error = "Invalid port '': cannot parse integer from empty string"},
      {.url = "quic://alerts.internal:65536",
       .error = "Invalid port '65536': number too large to fit in target type"},
      {.url = "quic://alerts.internal:4433/alerts",
       .error = "Invalid port '4433/alerts': invalid digit found in string"},
      {.url = "QUIC://alerts.internal:4433", .error = "QUIC URL must start with quic://"},
      {.url = "https://alerts.internal:4433", .error = "QUIC URL must start with quic://"},
      {.url = "quic://no-such-host.invalid:4433", .error = "DNS resolution failed for 'no-such-host.invalid': "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    auto result = parse_quic_url(c.url);
    if (!c.error.empty()) {
      ASSERT_TRUE(std::holds_alternative<std::string>(result));
      const auto& message = std::get<std::string>(result);
      if (c.error.ends_with(": ")) {
        EXPECT_TRUE(message.starts_with(c.error)) << message;  // the resolver's own words follow
      } else {
        EXPECT_EQ(message, c.error);
      }
      continue;
    }
    ASSERT_TRUE(std::holds_alternative<QuicTarget>(result)) << std::get<std::string>(result);
    const auto& target = std::get<QuicTarget>(result);
    EXPECT_EQ(target.server_name, c.server_name);
    if (!c.address.empty()) {
      EXPECT_EQ(format_socket_address(target.address), c.address);
    } else {
      EXPECT_TRUE(target.address.address().is_loopback());
      EXPECT_EQ(target.address.port(), 4433);
    }
  }
}

TEST(QuicAuthLine, PlainKeysGiveTheExactLineAndOthersAreEscaped) {
  struct Case {
    std::string key;
    std::string line;
  };
  const Case cases[] = {
      {"", "{\"action\":\"auth\",\"api_key\":\"\"}\n"},
      {"s3cret-KEY_1", "{\"action\":\"auth\",\"api_key\":\"s3cret-KEY_1\"}\n"},
      {"a\"b", "{\"action\":\"auth\",\"api_key\":\"a\\\"b\"}\n"},
      {"x\",\"admin\":true,\"y\":\"", "{\"action\":\"auth\",\"api_key\":\"x\\\",\\\"admin\\\":true,\\\"y\\\":\\\"\"}\n"},
      {"back\\slash", "{\"action\":\"auth\",\"api_key\":\"back\\\\slash\"}\n"},
      {"line\nfeed\x01", "{\"action\":\"auth\",\"api_key\":\"line\\nfeed\\u0001\"}\n"},
      {"caf\xc3\xa9", "{\"action\":\"auth\",\"api_key\":\"caf\xc3\xa9\"}\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.key);
    EXPECT_EQ(quic_auth_line(c.key), c.line);
  }
  EXPECT_EQ(kQuicPongLine, "{\"action\":\"pong\"}\n");
  EXPECT_EQ(kQuicPongLine.size(), 18u);
}

TEST(QuicLineReader, StopsAtTheLineFeedAndAtTheLimit) {
  struct Case {
    std::string name;
    std::vector<std::string> chunks;
    LineReader::Status status;
    std::string line;
    std::size_t last_used;
  };
  const std::string max(kMaxQuicLine, 'a');
  const Case cases[] = {
      {"one chunk", {"{\"status\":\"ok\"}\nrest"}, LineReader::Status::Line, "{\"status\":\"ok\"}", 16},
      {"split", {"{\"sta", "tus\"", ":\"ok\"}\n"}, LineReader::Status::Line, "{\"status\":\"ok\"}", 7},
      {"carriage return stays", {"ok\r\n"}, LineReader::Status::Line, "ok\r", 4},
      {"empty line", {"\n"}, LineReader::Status::Line, "", 1},
      {"exactly the limit", {max + "\n"}, LineReader::Status::Line, max, kMaxQuicLine + 1},
      {"one byte more", {max + "b\n"}, LineReader::Status::TooLarge, max + "b", kMaxQuicLine + 1},
      {"no line feed yet", {"abc"}, LineReader::Status::NeedMore, "abc", 3},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    LineReader reader;
    LineReader::Status status = LineReader::Status::NeedMore;
    std::size_t used = 0;
    for (const auto& chunk : c.chunks) status = reader.feed(chunk, used);
    EXPECT_EQ(status, c.status);
    EXPECT_EQ(reader.line(), c.line);
    EXPECT_EQ(used, c.last_used);
  }
}

TEST(QuicUtf8, AcceptsWellFormedTextOnly) {
  struct Case {
    std::string text;
    bool valid;
  };
  const Case cases[] = {
      {"", true},
      {"plain", true},
      {"caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x93\x88", true},
      {"\xff", false},
      {"\xc3", false},            // cut short
      {"\xc0\xaf", false},        // overlong
      {"\xed\xa0\x80", false},    // surrogate
      {"\xf4\x90\x80\x80", false},// above U+10FFFF
      {"ok\x80", false},
      // Long runs of ASCII are checked by the word: what follows them still counts.
      {"0123456789abcdef\xc3\xa9 and more ASCII after it", true},
      {"0123456789abcdefg\xff", false},
      {std::string(16, 'a') + "\xe2\x82", false},
      {std::string(15, 'a') + "\x80" + std::string(16, 'b'), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(!utf8_error(c.text).has_value(), c.valid);
  }
  EXPECT_EQ(utf8_error("0123456789abcdefg\xff"), "invalid UTF-8 byte 0xff at index 17");
}

}  // namespace
}  // namespace tallyglass
