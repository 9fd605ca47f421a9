#include "broker/amqp_url.h"

#include <gtest/gtest.h>

namespace tallyglass::broker {
namespace {

TEST(AmqpUrl, ReadsTheParts) {
  struct Case {
    std::string url;
    bool tls;
    std::string user, password, host;
    int port;
    std::string vhost;
  };
  const Case cases[] = {
      {"amqp://h", false, "guest", "guest", "h", 5672, "/"},
      {"amqp://h/", false, "guest", "guest", "h", 5672, "/"},
      {"amqp://h:1234/%2f", false, "guest", "guest", "h", 1234, "/"},
      {"amqp://u:p@h/prod", false, "u", "p", "h", 5672, "prod"},
      {"amqps://u:p%40ss%3Aw@broker.example/v%2Fx", true, "u", "p@ss:w", "broker.example", 5671,
       "v/x"},
      {"amqp://us%65r@[::1]:5673/a?heartbeat=5", false, "user", "", "::1", 5673, "a"},
      {"amqp://:@h", false, "", "", "h", 5672, "/"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    auto url = parse_amqp_url(c.url);
    ASSERT_TRUE(url) << url.error();
    EXPECT_EQ(url->tls, c.tls);
    EXPECT_EQ(url->user, c.user);
    EXPECT_EQ(url->password, c.password);
    EXPECT_EQ(url->host, c.host);
    EXPECT_EQ(url->port, c.port);
    EXPECT_EQ(url->vhost, c.vhost);
  }
}

TEST(AmqpUrl, ReadsQueryParameters) {
  auto url = parse_amqp_url("amqp://h/v?heartbeat=7&connection_timeout=2500&other=x");
  ASSERT_TRUE(url);
  EXPECT_EQ(url->heartbeat_seconds, 7);
  EXPECT_EQ(url->connection_timeout, std::chrono::milliseconds(2500));
  auto plain = parse_amqp_url("amqp://h/v");
  ASSERT_TRUE(plain);
  EXPECT_FALSE(plain->heartbeat_seconds);
  EXPECT_FALSE(plain->connection_timeout);
}

TEST(AmqpUrl, RefusesBadUrlsWithoutShowingThePassword) {
  struct Case {
    std::string url;
    std::string error;
  };
  const Case cases[] = {
      {"http://h/", "the scheme must be amqp:// or amqps://"},
      {"amqp://u:secret@/v", "the host is missing"},
      {"amqp://u:secret@h:99999/v", "bad port '99999'"},
      {"amqp://u:secret@h:/v", "empty port"},
      {"amqp://u:secret@h/a/b", "the virtual host must be one path segment (write '/' as %2f)"},
      {"amqp://u:secret@h/%zz", "bad percent escape in the virtual host"},
      {"amqp://u:sec%2ret@h/", "bad percent escape in the password"},
      {"amqp://u:secret@h/v?heartbeat=x", "bad heartbeat 'x'"},
      {"amqp://u:secret@[::1/v", "unclosed '[' in the host"},
      // A password with an unencoded '/', '?' or '#' ends the authority early: the part that
      // would be quoted is the password's.
      {"amqp://trader:s3cr/et@host", "bad port (write '/', '?' and '#' in a password as %2F, %3F and %23)"},
      {"amqp://trader:s3cr?et@host", "bad port (write '/', '?' and '#' in a password as %2F, %3F and %23)"},
      {"amqp://trader:1234?heartbeat=x@host",
       "bad heartbeat (write '/', '?' and '#' in a password as %2F, %3F and %23)"},
      {"amqp://trader:s3cr#et@host", "a fragment (#) is not allowed"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    auto url = parse_amqp_url(c.url);
    ASSERT_FALSE(url);
    EXPECT_EQ(url.error(), c.error);
  }
}

TEST(AmqpUrl, RedactsThePassword) {
  struct Case {
    std::string url, redacted;
  };
  const Case cases[] = {
      {"amqp://user:secret@host:5672/vhost", "amqp://user@host:5672/vhost"},
      {"amqps://user:s%40cret@host/", "amqps://user@host/"},
      {"amqp://user@host/", "amqp://user@host/"},
      {"amqp://host:5672/", "amqp://host:5672/"},
      {"amqp://u:p@h?heartbeat=1", "amqp://u@h?heartbeat=1"},
      // A ':' and an '@' after the authority: a user name with an unencoded '/' or '?' may
      // stand before them, so what lies between them is hidden.
      {"amqp://h/v?x=a:b@c", "amqp://h/v?x=a@c"},
      {"amqp://desk/ops:s3cret@host", "amqp://desk/ops@host"},
      {"amqp://trader:s3cr/et@host", "amqp://trader@host"},
      {"amqp://trader:s3cr?et@host/v", "amqp://trader@host/v"},
      {"amqps://trader:s3cr#et@host:5671", "amqps://trader@host:5671"},
      {"amqp://trader:1234/et@host", "amqp://trader@host"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    EXPECT_EQ(redact_amqp_url(c.url), c.redacted);
  }
}

}  // namespace
}  // namespace tallyglass::broker
