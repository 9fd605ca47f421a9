// quic_url.h: reading quic://host:port URLs into the address to connect to and the name the
// server's certificate must carry.
//
//   auto target = tallyglass::parse_quic_url("quic://203.0.113.5:4433");
//   target->server_name;                                          // "203.0.113.5"
//   tallyglass::parse_quic_url("quic://alerts.internal").error();  // "QUIC URL must include
//                                                                 //  port: alerts.internal"
//
// An address literal (a.b.c.d:port or [v6]:port) is used as it stands and its text form is the
// server name. Anything else is split at its last ':' into a host, resolved with the system's
// resolver (the first address is used), and a decimal port from 0 to 65535 (a leading '+' is
// allowed); the server name is then the host exactly as written.
#pragma once

#include "base/error.h"

#include <boost/asio/ip/udp.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace tallyglass {

// QuicTarget is where one connection goes.
struct QuicTarget {
  boost::asio::ip::udp::endpoint address;
  std::string server_name;
};

// QuicAuthority is a URL read up to the name resolution: either an address literal, or a host
// that still has to be resolved.
struct QuicAuthority {
  std::optional<boost::asio::ip::udp::endpoint> literal;
  std::string host;  // as written, when not a literal
  std::uint16_t port = 0;
  std::string server_name;
};

// split_quic_url reads the URL without resolving anything. A bad port is an error
// "Invalid port 'P'" over the reason the number cannot be read.
[[nodiscard]] Result<QuicAuthority> split_quic_url(std::string_view url);

// parse_quic_url reads the URL and resolves its host (blocking).
[[nodiscard]] Result<QuicTarget> parse_quic_url(std::string_view url);

// resolution_failure and no_addresses are the errors of a failed resolution.
Error resolution_failure(std::string_view host, std::string_view cause);
Error no_addresses(std::string_view host);

// format_socket_address writes an address as IP:port, with brackets around an IPv6 address.
std::string format_socket_address(const boost::asio::ip::udp::endpoint& endpoint);

}  // namespace tallyglass
