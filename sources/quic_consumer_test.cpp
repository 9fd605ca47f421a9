/*
 * Checks two pure pieces of the QUIC source without opening a connection: how a URL becomes a
 * target, and the exact bytes written on the control stream. Both tests walk a table of cases,
 * with the input as the trace label so that a failure names its row. The URL test goes through the
 * blocking parse, so its name rows do a real lookup with the system's resolver.
 */
#include "sources/quic_consumer.h"
#include "sources/quic_url.h"

#include <gtest/gtest.h>

#include <string>

namespace tallyglass {
namespace {

TEST(QuicUrl, ReadsAddressesAndNamesOrSaysWhatIsWrong) {
  struct Case {
    std::string url;
    // Left empty for a name whose resolved address depends on the machine; the loop then checks
    // only loopback and port.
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
    // A non-empty error marks a row that must fail, so the address and name of such a row are not
    // looked at.
    if (!c.error.empty()) {
      // The assertion leaves the test at once, so error() is never asked of a successful result.
      ASSERT_FALSE(result);
      const std::string message = result.error().full_text();
      // An expected text ending in ": " is a prefix, because what follows comes from the system
      // and differs between platforms.
      if (c.error.ends_with(": ")) {
        EXPECT_TRUE(message.starts_with(c.error)) << message;  // the resolver's own words follow
      } else {
        EXPECT_EQ(message, c.error);
      }
      continue;
    }
    ASSERT_TRUE(result) << result.error().full_text();
    const QuicTarget& target = *result;
    EXPECT_EQ(target.server_name, c.server_name);
    if (!c.address.empty()) {
      EXPECT_EQ(format_socket_address(target.address), c.address);
    } else {
      EXPECT_TRUE(target.address.address().is_loopback());
      EXPECT_EQ(target.address.port(), 4433);
    }
  }
  // A port that cannot be read is named over the reason.
  EXPECT_EQ(parse_quic_url("quic://alerts.internal:x1").error(),
            Error::wrap("Invalid port 'x1'", Error("invalid digit found in string")));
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
  // The 18 bytes are 17 of JSON and the line feed that ends the line.
  EXPECT_EQ(kQuicPongLine.size(), 18u);
}

}  // namespace
}  // namespace tallyglass
