/*
 * Table-driven checks of the URL code: what a logged URL keeps, what the parser extracts, and the
 * error text it gives for a URL it cannot use. Each test walks its own table and shares no state
 * with the others, so a new case is one more row. Expected strings are compared whole, so a change
 * to the wording of a parser error must be repeated here.
 */
#include "sources/websocket_url.h"

#include <gtest/gtest.h>

namespace tallyglass {
namespace {

TEST(WebSocketUrlTest, RedactionRemovesTheKeyAndWhatMayHideIt) {
  struct Case {
    std::string url;
    std::string logged;
  };
  // The cut runs from the api_key parameter to the end of the text, so a key holding a raw '&' or
  // '#' leaves no remainder; the price is that region=us is lost when it follows the key. The name
  // must match whole and stand in the query: my_api_key, a path segment and a fragment stay.
  const Case cases[] = {
      {"ws://alerts:8080/api/ws/alerts", "ws://alerts:8080/api/ws/alerts"},
      {"ws://alerts/api/ws/alerts?api_key=K1", "ws://alerts/api/ws/alerts"},
      {"wss://alerts/ws?region=us&api_key=K1", "wss://alerts/ws?region=us"},
      {"wss://alerts/ws?region=us&api_key=a&b=c#d", "wss://alerts/ws?region=us"},
      {"wss://alerts/ws?api_key=K1&region=us", "wss://alerts/ws"},
      {"wss://alerts/ws?my_api_key=x&api_keys=y", "wss://alerts/ws?my_api_key=x&api_keys=y"},
      {"wss://alerts/ws?api_key", "wss://alerts/ws"},
      {"wss://alerts/api_key=x/ws", "wss://alerts/api_key=x/ws"},
      {"wss://alerts/ws#frag?api_key=x", "wss://alerts/ws#frag?api_key=x"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.url);
    EXPECT_EQ(redact_api_key(c.url), c.logged);
  }
}

TEST(WebSocketUrlTest, ParsesHostPortAndTarget) {
  struct Case {
    std::string url;
    bool tls;
    std::string host;
    std::string port;
    std::string host_header;
    std::string target;
  };
  // In the WSS row the authority ends at '?', the tail "?x=1#top" loses its fragment, and the
  // missing path becomes "/", giving "/?x=1". IPv6 hosts lose their brackets in host but regain
  // them in host_header.
  const Case cases[] = {
      {"ws://alerts.internal/api/ws/alerts?api_key=K", false, "alerts.internal", "80",
       "alerts.internal", "/api/ws/alerts?api_key=K"},
      {"wss://alerts.internal", true, "alerts.internal", "443", "alerts.internal", "/"},
      {"WSS://alerts.internal:8443?x=1#top", true, "alerts.internal", "8443",
       "alerts.internal:8443", "/?x=1"},
      {"ws://127.0.0.1:9001/ws", false, "127.0.0.1", "9001", "127.0.0.1:9001", "/ws"},
      {"ws://[::1]:9001/ws", false, "::1", "9001", "[::1]:9001", "/ws"},
      {"wss://[2001:db8::1]/ws", true, "2001:db8::1", "443", "[2001:db8::1]", "/ws"},
      {"ws://user:pw@host:81/p", false, "host", "81", "host:81", "/p"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.url);
    auto parsed = parse_websocket_url(c.url);
    // Stops the test before a failed result is dereferenced; the remaining rows then do not run.
    ASSERT_TRUE(parsed) << parsed.error().message();
    const WebSocketUrl& url = *parsed;
    EXPECT_EQ(url.tls, c.tls);
    EXPECT_EQ(url.host, c.host);
    EXPECT_EQ(url.port, c.port);
    EXPECT_EQ(url.host_header, c.host_header);
    EXPECT_EQ(url.target, c.target);
  }
}

TEST(WebSocketUrlTest, RejectsUnusableUrlsWithoutShowingTheKey) {
  struct Case {
    std::string url;
    std::string error;
  };
  // For "user:hunt/er2@host" the authority ends at the first '/', leaving no '@', so "hunt" is
  // read as the port and must not be quoted.
  const Case cases[] = {
      {"alerts.internal/ws?api_key=K", "invalid WebSocket URL (no scheme): alerts.internal/ws"},
      {"https://alerts/ws", "unsupported URL scheme 'https' (expected ws or wss)"},
      {"ws://:80/ws?api_key=K", "WebSocket URL has no host: ws://:80/ws"},
      {"ws://host:http/ws", "invalid port 'http' in WebSocket URL"},
      {"ws://host:65536/ws", "invalid port '65536' in WebSocket URL"},
      {"ws://[::1/ws?api_key=K", "invalid IPv6 address in WebSocket URL: ws://[::1/ws"},
      // The password of the user information is not shown either.
      {"ws://user:hunter2@:80/ws", "WebSocket URL has no host: ws://user:***@:80/ws"},
      {"ws://user:hunter2@[::1/ws?api_key=K", "invalid IPv6 address in WebSocket URL: ws://user:***@[::1/ws"},
      {"ws://user:hunter2@[::1]x/ws", "invalid WebSocket URL: ws://user:***@[::1]x/ws"},
      {"user:hunter2@alerts/ws", "invalid WebSocket URL (no scheme): user:***@alerts/ws"},
      {"ws://user:hunt/er2@host/ws",
       "invalid port in WebSocket URL (write '/', '?' and '#' in a password as %2F, %3F and %23)"},
      // Before the first "://" stands no scheme name: it is not quoted as one, since the key
      // (joined before a '#') or a password may stand there.
      {"wss?api_key=K#live://host/ws", "invalid WebSocket URL (no scheme): wss"},
      {"w:hunter2@x://host/ws", "invalid WebSocket URL (no scheme): w:***@x"},
      {"1ws://host/ws", "invalid WebSocket URL (no scheme): 1ws"},
      {"ws+unix://host/ws", "unsupported URL scheme 'ws+unix' (expected ws or wss)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.url);
    auto parsed = parse_websocket_url(c.url);
    ASSERT_FALSE(parsed);
    EXPECT_EQ(parsed.error().message(), c.error);
    // "hunt" begins both sample passwords, so one search covers the whole and the split form, even
    // if a row's expected text were to contain it.
    EXPECT_EQ(parsed.error().message().find("hunt"), std::string::npos);
    EXPECT_EQ(parsed.error().message().find("api_key"), std::string::npos);
  }
}

}  // namespace
}  // namespace tallyglass
