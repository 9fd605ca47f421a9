// websocket_url.h: reading ws and wss URLs, and the form of a URL that may be logged.
//
//   auto url = tallyglass::parse_websocket_url("wss://alerts.example.com/api/ws?api_key=K");
//   url->host;     // "alerts.example.com"
//   url->port;     // "443"
//   url->target;   // "/api/ws?api_key=K"
//   tallyglass::redact_api_key("wss://alerts.example.com/api/ws?api_key=K");
//                  // "wss://alerts.example.com/api/ws"
#pragma once

#include "base/error.h"
#include "base/url_redaction.h"

#include <string>
#include <string_view>

namespace tallyglass {

// WebSocketUrl is what a connection needs from a ws or wss URL.
struct WebSocketUrl {
  bool tls = false;        // wss
  std::string host;        // without the brackets of an IPv6 address
  std::string port;        // explicit, or 80 for ws and 443 for wss
  std::string host_header; // host, with ":port" when the port is not the scheme's default
  std::string target;      // path (at least "/") and query; the fragment is dropped
};

// parse_websocket_url reads a ws or wss URL. Error texts show the URL only in its redacted form
// (redact_url: without the password of its user information and without its api_key).
[[nodiscard]] Result<WebSocketUrl> parse_websocket_url(std::string_view url);


}  // namespace tallyglass
