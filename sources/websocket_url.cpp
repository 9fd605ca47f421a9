#include "sources/websocket_url.h"

#include <fmt/format.h>

#include <algorithm>
#include <cctype>
#include <charconv>

namespace tallyglass {
namespace {

// The cast matters: std::tolower is undefined for a negative char, which a non-ASCII byte can be.
bool iequals(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) ==
                  std::tolower(static_cast<unsigned char>(y));
         });
}

// is_scheme_name is true for a scheme's form: a letter, then letters, digits, '+', '-' and '.'.
// Only such a text is quoted as the scheme: before the first "://" of a text that is no URL may
// stand anything, a key attached after '?' or a password among it.
bool is_scheme_name(std::string_view text) {
  const auto letter = [](char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); };
  if (text.empty() || !letter(text[0])) return false;
  return std::all_of(text.begin(), text.end(), [&](char c) {
    return letter(c) || (c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.';
  });
}

}  // namespace

Result<WebSocketUrl> parse_websocket_url(std::string_view url) {
  WebSocketUrl out;
  std::size_t scheme_end = url.find("://");
  if (scheme_end == std::string_view::npos) {
    return Error(fmt::format("invalid WebSocket URL (no scheme): {}", redact_url(url)));
  }
  if (!is_scheme_name(url.substr(0, scheme_end))) {
    // What stands before "://" is quoted as a URL of its own, without its key and password.
    return Error(fmt::format("invalid WebSocket URL (no scheme): {}", redact_url(url.substr(0, scheme_end))));
  }
  std::string_view scheme = url.substr(0, scheme_end);
  if (iequals(scheme, "ws")) {
    out.tls = false;
  } else if (iequals(scheme, "wss")) {
    out.tls = true;
  } else {
    return Error(fmt::format("unsupported URL scheme '{}' (expected ws or wss)", scheme));
  }
  std::string_view rest = url.substr(scheme_end + 3);
  std::size_t authority_end = rest.find_first_of("/?#");
  std::string_view authority = rest.substr(0, authority_end);
  std::string_view tail =
      authority_end == std::string_view::npos ? std::string_view{} : rest.substr(authority_end);
  if (std::size_t at = authority.rfind('@'); at != std::string_view::npos) {
    authority.remove_prefix(at + 1);  // user information is not used
  }

  std::string_view host;
  std::string_view port;
  if (authority.starts_with('[')) {
    std::size_t close = authority.find(']');
    if (close == std::string_view::npos) {
      return Error(fmt::format("invalid IPv6 address in WebSocket URL: {}", redact_url(url)));
    }
    host = authority.substr(1, close - 1);
    std::string_view after = authority.substr(close + 1);
    if (!after.empty()) {
      if (after[0] != ':') {
        return Error(fmt::format("invalid WebSocket URL: {}", redact_url(url)));
      }
      port = after.substr(1);
    }
  } else {
    std::size_t colon = authority.rfind(':');
    host = authority.substr(0, colon);
    if (colon != std::string_view::npos) port = authority.substr(colon + 1);
  }
  if (host.empty()) return Error(fmt::format("WebSocket URL has no host: {}", redact_url(url)));

  std::string_view default_port = out.tls ? "443" : "80";
  if (port.empty()) {
    port = default_port;
  } else {
    unsigned value = 0;
    auto [end, ec] = std::from_chars(port.data(), port.data() + port.size(), value);
    if (ec != std::errc{} || end != port.data() + port.size() || value > 65535) {
      // A password with an unencoded '/', '?' or '#' ends the authority early, and its end is
      // then read as the port: that is not quoted.
      if (shows_password(url, port)) {
        return Error("invalid port in WebSocket URL (write '/', '?' and '#' in a password as %2F, %3F and %23)");
      }
      return Error(fmt::format("invalid port '{}' in WebSocket URL", port));
    }
  }
  out.host = std::string(host);
  out.port = std::string(port);
  bool ipv6 = host.find(':') != std::string_view::npos;
  std::string bracketed = ipv6 ? fmt::format("[{}]", host) : std::string(host);
  out.host_header = port == default_port ? bracketed : fmt::format("{}:{}", bracketed, port);

  std::string_view target = tail.substr(0, tail.find('#'));
  if (target.empty() || target[0] != '/') {
    out.target = fmt::format("/{}", target);
  } else {
    out.target = std::string(target);
  }
  return out;
}

}  // namespace tallyglass
