// amqp_url.h: reading amqp:// and amqps:// URLs, and the form of a URL that is safe to log.
//
//   amqp://user:pass@host:5672/vhost?heartbeat=10&connection_timeout=5000
//
// User, password, host and virtual host are percent-decoded ("%2f" is "/"). Without user
// information the login is guest/guest. The virtual host is the one path segment: no path and
// an empty path ("amqp://h/") both mean "/"; a second "/" is refused (write it as %2f). The
// port defaults to 5672 (amqp) or 5671 (amqps). Query parameters understood: heartbeat (seconds;
// without it the broker's proposed interval is used), connection_timeout (milliseconds, for
// opening the socket). Other parameters are ignored.
//
//   auto url = tallyglass::broker::parse_amqp_url("amqps://u:p%40ss@broker/prod");
//   url->password == "p@ss";  url->vhost == "prod";  url->port == 5671
//   redact_amqp_url("amqp://u:secret@h/") == "amqp://u@h/"
#pragma once

#include <boost/system/result.hpp>
#include <chrono>
#include <optional>
#include <string>
#include <string_view>

namespace tallyglass::broker {

struct AmqpUrl {
  bool tls = false;  // amqps
  std::string user = "guest";
  std::string password = "guest";
  std::string host;
  int port = 5672;
  std::string vhost = "/";
  std::optional<int> heartbeat_seconds;                         // from ?heartbeat=
  std::optional<std::chrono::milliseconds> connection_timeout;  // from ?connection_timeout=
};

// parse_amqp_url reads the URL; the error text says what is wrong and never holds the password.
boost::system::result<AmqpUrl, std::string> parse_amqp_url(std::string_view url);

// redact_amqp_url returns the URL with the password of its user information removed
// ("amqp://user:secret@host/" gives "amqp://user@host/"); any other URL unchanged.
std::string redact_amqp_url(std::string_view url);

}  // namespace tallyglass::broker
