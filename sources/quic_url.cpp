#include "sources/quic_url.h"

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/address.hpp>
#include <fmt/format.h>

#include "base/url_redaction.h"

namespace tallyglass {
namespace {

namespace asio = boost::asio;
using asio::ip::udp;

constexpr std::string_view kScheme = "quic://";

// Empty text counts as not digits, so callers need no separate check before converting.
bool all_digits(std::string_view text) {
  if (text.empty()) return false;
  for (char c : text) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

// Reads a port made of digits only, as part of an address literal.
std::optional<std::uint16_t> literal_port(std::string_view text) {
  // Five digits reach at most 99999, so the sum below cannot overflow. Longer text is no literal
  // port even with leading zeros: 004433 is left to read_port, which accepts it.
  if (!all_digits(text) || text.size() > 5) return std::nullopt;
  unsigned value = 0;
  for (char c : text) value = value * 10 + static_cast<unsigned>(c - '0');
  if (value > 65535) return std::nullopt;
  return static_cast<std::uint16_t>(value);
}

// Reads an address literal with its port: a.b.c.d:port or [v6]:port.
std::optional<udp::endpoint> socket_address(std::string_view authority) {
  boost::system::error_code ec;
  if (authority.starts_with('[')) {
    std::size_t close = authority.find("]:");
    if (close == std::string_view::npos) return std::nullopt;
    // For [2001:db8::1]:4433 the closing bracket is at index 12, so 11 characters from index 1 are
    // the address and the port starts at index 14.
    auto address = asio::ip::make_address_v6(std::string(authority.substr(1, close - 1)), ec);
    auto port = literal_port(authority.substr(close + 2));
    if (ec || !port) return std::nullopt;
    return udp::endpoint(address, *port);
  }
  // An ordinary host name also gets this far; make_address_v4 rejects it through ec, and the empty
  // result sends the caller on to the host and port split.
  std::size_t colon = authority.find(':');
  if (colon == std::string_view::npos) return std::nullopt;
  auto address = asio::ip::make_address_v4(std::string(authority.substr(0, colon)), ec);
  auto port = literal_port(authority.substr(colon + 1));
  if (ec || !port) return std::nullopt;
  return udp::endpoint(address, *port);
}

// Reads a port from 0 to 65535 with an optional leading '+', or says why not.
Result<std::uint16_t> read_port(std::string_view text) {
  std::string_view digits = text;
  // Only the copy loses its sign. A lone "+" therefore leaves no digits and is reported as an
  // invalid digit, while the empty text error is kept for text that was empty from the start.
  if (digits.starts_with('+')) digits.remove_prefix(1);
  if (text.empty()) return Error("cannot parse integer from empty string");
  if (!all_digits(digits)) return Error("invalid digit found in string");
  unsigned long value = 0;
  for (char c : digits) {
    value = value * 10 + static_cast<unsigned>(c - '0');
    // Testing after each digit keeps value below 655360 before it is refused, so a port of any
    // length cannot overflow.
    if (value > 65535) return Error("number too large to fit in target type");
  }
  return static_cast<std::uint16_t>(value);
}

}  // namespace

Result<QuicAuthority> split_quic_url(std::string_view url) {
  if (!url.starts_with(kScheme)) return Error("QUIC URL must start with quic://");
  std::string_view authority = url.substr(kScheme.size());

  if (auto literal = socket_address(authority)) {
    return QuicAuthority{.literal = *literal,
                         .port = literal->port(),
                         .server_name = literal->address().to_string()};
  }
  std::size_t colon = authority.rfind(':');
  if (colon == std::string_view::npos) {
    return Error(fmt::format("QUIC URL must include port: {}", authority));
  }
  std::string_view host = authority.substr(0, colon);
  std::string_view port_text = authority.substr(colon + 1);
  auto port = read_port(port_text);
  if (!port) {
    // After the last ':' of a URL with user information may stand its password.
    if (shows_password(url, port_text)) return Error::wrap("Invalid port", port.error());
    return Error::wrap(fmt::format("Invalid port '{}'", port_text), port.error());
  }
  return QuicAuthority{.host = std::string(host), .port = *port, .server_name = std::string(host)};
}

Result<QuicTarget> parse_quic_url(std::string_view url) {
  auto split = split_quic_url(url);
  if (!split) return split.error();
  auto& authority = *split;
  // A literal returns here and never touches the resolver.
  if (authority.literal) return QuicTarget{*authority.literal, authority.server_name};

  // The context only serves to construct the resolver; the synchronous resolve needs no run().
  asio::io_context io;
  udp::resolver resolver(io);
  boost::system::error_code ec;
  // The port goes in as a decimal service string, so the endpoints returned already carry it.
  auto results = resolver.resolve(authority.host, std::to_string(authority.port),
                                  udp::resolver::flags(), ec);
  if (ec) return resolution_failure(authority.host, ec.message());
  if (results.empty()) return no_addresses(authority.host);
  return QuicTarget{results.begin()->endpoint(), authority.server_name};
}

// The host is as written: should it hold user information, its password is not shown.
Error resolution_failure(std::string_view host, std::string_view cause) {
  return Error::wrap(fmt::format("DNS resolution failed for '{}'", redact_url_password(host)),
                     Error(std::string(cause)));
}

Error no_addresses(std::string_view host) {
  return Error(fmt::format("No addresses found for '{}'", redact_url_password(host)));
}

std::string format_socket_address(const udp::endpoint& endpoint) {
  if (endpoint.address().is_v6()) {
    return fmt::format("[{}]:{}", endpoint.address().to_string(), endpoint.port());
  }
  return fmt::format("{}:{}", endpoint.address().to_string(), endpoint.port());
}

}  // namespace tallyglass
