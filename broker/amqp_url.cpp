#include "broker/amqp_url.h"

#include <fmt/format.h>

#include <charconv>

#include "base/url_redaction.h"

namespace tallyglass::broker {
namespace {

using Parsed = boost::system::result<AmqpUrl, std::string>;

// kEncodeHint stands where an error would quote a part of the URL that may be a password.
constexpr std::string_view kEncodeHint = "(write '/', '?' and '#' in a password as %2F, %3F and %23)";

// bad_value is the error "bad NAME 'VALUE'", without the value when it may be a password.
Parsed bad_value(std::string_view url, std::string_view name, std::string_view value) {
  if (shows_password(url, value)) {
    return Parsed(boost::system::in_place_error, fmt::format("bad {} {}", name, kEncodeHint));
  }
  return Parsed(boost::system::in_place_error, fmt::format("bad {} '{}'", name, value));
}

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// percent_decode decodes %XX escapes; nullopt when an escape is malformed.
std::optional<std::string> percent_decode(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '%') {
      out.push_back(text[i]);
      continue;
    }
    if (i + 2 >= text.size()) return std::nullopt;
    int hi = hex_value(text[i + 1]);
    int lo = hex_value(text[i + 2]);
    if (hi < 0 || lo < 0) return std::nullopt;
    out.push_back(static_cast<char>(hi * 16 + lo));
    i += 2;
  }
  return out;
}

std::optional<long> parse_number(std::string_view text, long max) {
  long value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || end != text.data() + text.size() || value < 0 || value > max) {
    return std::nullopt;
  }
  return value;
}

// Where the parts of the URL after the scheme lie.
struct Split {
  std::string_view userinfo;  // without '@'
  bool has_userinfo = false;
  std::string_view hostport;
  std::string_view path;  // after the authority, with its leading '/', or empty
  bool has_path = false;
  std::string_view query;
};

Split split_rest(std::string_view rest) {
  Split s;
  std::size_t q = rest.find('?');
  if (q != std::string_view::npos) {
    s.query = rest.substr(q + 1);
    rest = rest.substr(0, q);
  }
  std::size_t slash = rest.find('/');
  std::string_view authority = rest.substr(0, slash);
  if (slash != std::string_view::npos) {
    s.path = rest.substr(slash);
    s.has_path = true;
  }
  std::size_t at = authority.rfind('@');
  if (at != std::string_view::npos) {
    s.userinfo = authority.substr(0, at);
    s.has_userinfo = true;
    s.hostport = authority.substr(at + 1);
  } else {
    s.hostport = authority;
  }
  return s;
}

}  // namespace

Parsed parse_amqp_url(std::string_view url) {
  AmqpUrl out;
  std::string_view rest;
  if (url.starts_with("amqp://")) {
    rest = url.substr(7);
  } else if (url.starts_with("amqps://")) {
    rest = url.substr(8);
    out.tls = true;
    out.port = 5671;
  } else {
    return Parsed(boost::system::in_place_error, "the scheme must be amqp:// or amqps://");
  }
  if (rest.find('#') != std::string_view::npos) {
    return Parsed(boost::system::in_place_error, "a fragment (#) is not allowed");
  }
  Split s = split_rest(rest);

  if (s.has_userinfo) {
    std::size_t colon = s.userinfo.find(':');
    auto user = percent_decode(s.userinfo.substr(0, colon));
    if (!user) return Parsed(boost::system::in_place_error, "bad percent escape in the user name");
    out.user = *user;
    if (colon != std::string_view::npos) {
      auto password = percent_decode(s.userinfo.substr(colon + 1));
      if (!password) {
        return Parsed(boost::system::in_place_error, "bad percent escape in the password");
      }
      out.password = *password;
    } else {
      out.password.clear();
    }
  }

  std::string_view host = s.hostport;
  std::string_view port;
  if (host.starts_with('[')) {
    std::size_t close = host.find(']');
    if (close == std::string_view::npos) {
      return Parsed(boost::system::in_place_error, "unclosed '[' in the host");
    }
    std::string_view after = host.substr(close + 1);
    if (!after.empty()) {
      if (after[0] != ':') return Parsed(boost::system::in_place_error, "bad text after the host");
      port = after.substr(1);
      if (port.empty()) return Parsed(boost::system::in_place_error, "empty port");
    }
    host = host.substr(1, close - 1);
  } else {
    std::size_t colon = host.rfind(':');
    if (colon != std::string_view::npos) {
      port = host.substr(colon + 1);
      if (port.empty()) return Parsed(boost::system::in_place_error, "empty port");
      host = host.substr(0, colon);
    }
  }
  auto decoded_host = percent_decode(host);
  if (!decoded_host) return Parsed(boost::system::in_place_error, "bad percent escape in the host");
  if (decoded_host->empty()) return Parsed(boost::system::in_place_error, "the host is missing");
  out.host = *decoded_host;
  if (!port.empty()) {
    auto number = parse_number(port, 65535);
    if (!number || *number == 0) {
      return bad_value(url, "port", port);
    }
    out.port = static_cast<int>(*number);
  }

  if (s.has_path) {
    std::string_view segment = s.path.substr(1);
    if (segment.find('/') != std::string_view::npos) {
      return Parsed(boost::system::in_place_error,
                    "the virtual host must be one path segment (write '/' as %2f)");
    }
    auto vhost = percent_decode(segment);
    if (!vhost) {
      return Parsed(boost::system::in_place_error, "bad percent escape in the virtual host");
    }
    out.vhost = vhost->empty() ? "/" : *vhost;
  }

  std::string_view query = s.query;
  while (!query.empty()) {
    std::size_t amp = query.find('&');
    std::string_view pair = query.substr(0, amp);
    query = amp == std::string_view::npos ? std::string_view{} : query.substr(amp + 1);
    std::size_t eq = pair.find('=');
    std::string_view key = pair.substr(0, eq);
    std::string_view value =
        eq == std::string_view::npos ? std::string_view{} : pair.substr(eq + 1);
    if (key == "heartbeat") {
      auto number = parse_number(value, 65535);
      if (!number) {
        return bad_value(url, "heartbeat", value);
      }
      out.heartbeat_seconds = static_cast<int>(*number);
    } else if (key == "connection_timeout") {
      auto number = parse_number(value, 24L * 3600 * 1000);
      if (!number) {
        return bad_value(url, "connection_timeout", value);
      }
      out.connection_timeout = std::chrono::milliseconds(*number);
    }
  }
  return out;
}

std::string redact_amqp_url(std::string_view url) {
  const auto password = find_url_password(url);
  if (!password) return std::string(url);
  // Without the ':' before the password either.
  std::string out(url.substr(0, password->begin - 1));
  out.append(url.substr(password->end));
  return out;
}

}  // namespace tallyglass::broker
