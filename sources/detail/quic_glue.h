// quic_glue.h: what the QUIC client (sources/quic_client.cpp) and the feed's QUIC server
// (tools/feed/quic_server.cpp) share in driving ngtcp2 with GnuTLS from Asio: owners of the C
// handles, the trampolines that turn the library's C callbacks into member calls, the random
// and crypto callbacks, the clock, and the loop that writes packets. Only those two
// translation units and quic_glue.cpp include it: it names both libraries.
//
//   struct Peer {   // a connection's own state; the library calls it through the trampolines
//     int on_stream_open(std::int64_t stream_id);
//     ...
//     tallyglass::detail::QuicConnHandle conn;
//   };
//   ngtcp2_callbacks callbacks = tallyglass::detail::quic_crypto_callbacks(
//       tallyglass::detail::QuicSide::Client);
//   tallyglass::detail::QuicTrampolines<Peer>::install(callbacks);   // the on_* members it has
//   ngtcp2_conn_client_new(..., &callbacks, ..., &peer);              // user_data: the peer
//
// No exception crosses into C: a member that throws makes its callback report
// NGTCP2_ERR_CALLBACK_FAILURE, and the library call that ran it fails.
#pragma once

#include "base/send_buffer.h"

#include <boost/asio/ip/udp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <gnutls/gnutls.h>
#include <ngtcp2/ngtcp2.h>
#include <ngtcp2/ngtcp2_crypto.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>

namespace tallyglass::detail {

// The TLS priorities for QUIC: TLS 1.3 only, without the middlebox compatibility mode QUIC
// forbids.
inline constexpr const char* kQuicTlsPriority =
    "NORMAL:-VERS-ALL:+VERS-TLS1.3:%DISABLE_TLS13_COMPAT_MODE";

// The largest packet written before the path's size is known, and the receive buffer that
// holds any datagram.
inline constexpr std::size_t kQuicPacketSize = 1500;
inline constexpr std::size_t kQuicDatagramSize = 65536;

// Owners of the C handles. A connection's members are declared session first, then
// connection, so that the connection (which uses the session) goes first.
struct QuicConnDeleter {
  void operator()(ngtcp2_conn* conn) const { ngtcp2_conn_del(conn); }
};
using QuicConnHandle = std::unique_ptr<ngtcp2_conn, QuicConnDeleter>;

struct GnutlsSessionDeleter {
  void operator()(gnutls_session_t session) const { gnutls_deinit(session); }
};
using GnutlsSessionHandle = std::unique_ptr<gnutls_session_int, GnutlsSessionDeleter>;

struct GnutlsCertificateDeleter {
  void operator()(gnutls_certificate_credentials_t credentials) const {
    gnutls_certificate_free_credentials(credentials);
  }
};
using GnutlsCertificateHandle =
    std::unique_ptr<gnutls_certificate_credentials_st, GnutlsCertificateDeleter>;

// GnutlsText owns text GnuTLS allocated for the caller (a datum's data).
struct GnutlsFree {
  void operator()(unsigned char* data) const { gnutls_free(data); }
};
using GnutlsText = std::unique_ptr<unsigned char, GnutlsFree>;

// quic_now is the library's clock: steady_clock in nanoseconds.
ngtcp2_tstamp quic_now();
// quic_duration converts to the library's nanoseconds.
ngtcp2_duration quic_duration(std::chrono::milliseconds duration);
// quic_expiry is when the library next wants its timer handled; time_point::max() for never.
boost::asio::steady_timer::time_point quic_expiry(ngtcp2_conn* conn);

// quic_path is the path from `local` to `remote`; it points into both, which must outlive it.
ngtcp2_path quic_path(boost::asio::ip::udp::endpoint& local,
                      boost::asio::ip::udp::endpoint& remote);

// quic_random fills `dest` with random bytes; false when the generator failed.
[[nodiscard]] bool quic_random(std::uint8_t* dest, std::size_t size);

// quic_transport_close is a connection close for a library error code (its transport error).
ngtcp2_connection_close_error quic_transport_close(int library_error);
// quic_application_close is a connection close with an application error code and reason;
// the reason's bytes are not copied and must outlive the close's writing.
ngtcp2_connection_close_error quic_application_close(std::uint64_t code, std::string_view reason);

// write_quic_close writes the packet that closes the connection into `buffer`; its size, or 0
// when the library wrote none.
std::size_t write_quic_close(ngtcp2_conn* conn, ngtcp2_path path, std::span<std::uint8_t> buffer,
                             const ngtcp2_connection_close_error& close);

enum class QuicSide { Client, Server };

// quic_crypto_callbacks is a set of callbacks with the library's crypto helpers for one side
// and the random generator filled in; the rest is left unset for the caller.
ngtcp2_callbacks quic_crypto_callbacks(QuicSide side);

// QuicTrampolines<Peer> holds the C callbacks that forward to a Peer's members of the same
// name (on_...), each guarded so that no exception crosses into C; user_data is the Peer.
// install() sets the callbacks of the members Peer has and leaves the others alone.
template <class Peer>
struct QuicTrampolines {
  static Peer& peer(void* user_data) { return *static_cast<Peer*>(user_data); }

  template <class F>
  static int guarded(F&& f) noexcept {
    try {
      return f();
    } catch (...) {
      return NGTCP2_ERR_CALLBACK_FAILURE;
    }
  }

  static int handshake_completed(ngtcp2_conn*, void* user_data) {
    return guarded([&] { return peer(user_data).on_handshake_completed(); });
  }
  static int handshake_confirmed(ngtcp2_conn*, void* user_data) {
    return guarded([&] { return peer(user_data).on_handshake_confirmed(); });
  }
  static int stream_open(ngtcp2_conn*, std::int64_t stream_id, void* user_data) {
    return guarded([&] { return peer(user_data).on_stream_open(stream_id); });
  }
  static int recv_stream_data(ngtcp2_conn*, std::uint32_t flags, std::int64_t stream_id,
                              std::uint64_t, const std::uint8_t* data, std::size_t size,
                              void* user_data, void*) {
    return guarded([&] { return peer(user_data).on_recv_stream_data(flags, stream_id, data, size); });
  }
  static int stream_reset(ngtcp2_conn*, std::int64_t stream_id, std::uint64_t,
                          std::uint64_t app_error_code, void* user_data, void*) {
    return guarded([&] { return peer(user_data).on_stream_reset(stream_id, app_error_code); });
  }
  static int stream_close(ngtcp2_conn*, std::uint32_t, std::int64_t stream_id, std::uint64_t,
                          void* user_data, void*) {
    return guarded([&] { return peer(user_data).on_stream_close(stream_id); });
  }
  static int acked_stream_data_offset(ngtcp2_conn*, std::int64_t stream_id, std::uint64_t offset,
                                      std::uint64_t size, void* user_data, void*) {
    return guarded(
        [&] { return peer(user_data).on_acked_stream_data_offset(stream_id, offset, size); });
  }
  static int extend_max_local_streams_uni(ngtcp2_conn*, std::uint64_t, void* user_data) {
    return guarded([&] { return peer(user_data).on_extend_max_local_streams_uni(); });
  }
  static int get_new_connection_id(ngtcp2_conn*, ngtcp2_cid* cid, std::uint8_t* token,
                                   std::size_t cidlen, void* user_data) {
    return guarded([&] { return peer(user_data).on_get_new_connection_id(cid, token, cidlen); });
  }
  static int remove_connection_id(ngtcp2_conn*, const ngtcp2_cid* cid, void* user_data) {
    return guarded([&] { return peer(user_data).on_remove_connection_id(cid); });
  }
  static int recv_stateless_reset(ngtcp2_conn*, const ngtcp2_pkt_stateless_reset*,
                                  void* user_data) {
    return guarded([&] { return peer(user_data).on_recv_stateless_reset(); });
  }
  // The TLS glue asks for the connection of a session through this.
  static ngtcp2_conn* get_conn(ngtcp2_crypto_conn_ref* ref) {
    return static_cast<Peer*>(ref->user_data)->conn.get();
  }

  static void install(ngtcp2_callbacks& callbacks) {
    if constexpr (requires(Peer& p) { p.on_handshake_completed(); }) {
      callbacks.handshake_completed = handshake_completed;
    }
    if constexpr (requires(Peer& p) { p.on_handshake_confirmed(); }) {
      callbacks.handshake_confirmed = handshake_confirmed;
    }
    if constexpr (requires(Peer& p, std::int64_t id) { p.on_stream_open(id); }) {
      callbacks.stream_open = stream_open;
    }
    if constexpr (requires(Peer& p, std::uint32_t f, std::int64_t id, const std::uint8_t* d,
                           std::size_t n) { p.on_recv_stream_data(f, id, d, n); }) {
      callbacks.recv_stream_data = recv_stream_data;
    }
    if constexpr (requires(Peer& p, std::int64_t id, std::uint64_t code) {
                    p.on_stream_reset(id, code);
                  }) {
      callbacks.stream_reset = stream_reset;
    }
    if constexpr (requires(Peer& p, std::int64_t id) { p.on_stream_close(id); }) {
      callbacks.stream_close = stream_close;
    }
    if constexpr (requires(Peer& p, std::int64_t id, std::uint64_t n) {
                    p.on_acked_stream_data_offset(id, n, n);
                  }) {
      callbacks.acked_stream_data_offset = acked_stream_data_offset;
    }
    if constexpr (requires(Peer& p) { p.on_extend_max_local_streams_uni(); }) {
      callbacks.extend_max_local_streams_uni = extend_max_local_streams_uni;
    }
    if constexpr (requires(Peer& p, ngtcp2_cid* cid, std::uint8_t* token, std::size_t n) {
                    p.on_get_new_connection_id(cid, token, n);
                  }) {
      callbacks.get_new_connection_id = get_new_connection_id;
    }
    if constexpr (requires(Peer& p, const ngtcp2_cid* cid) { p.on_remove_connection_id(cid); }) {
      callbacks.remove_connection_id = remove_connection_id;
    }
    if constexpr (requires(Peer& p) { p.on_recv_stateless_reset(); }) {
      callbacks.recv_stateless_reset = recv_stateless_reset;
    }
  }

  // bind_session lets the TLS glue of `session` find `peer`'s connection through `ref` (which
  // must live as long as the session).
  static void bind_session(Peer& p, ngtcp2_crypto_conn_ref& ref, gnutls_session_t session) {
    ref.get_conn = get_conn;
    ref.user_data = &p;
    gnutls_session_set_ptr(session, &ref);
  }
};

// QuicStreamData is a stream with bytes for the library to send: `data` from its first unsent
// byte on, and whether the stream ends after them.
struct QuicStreamData {
  std::int64_t id = -1;  // -1: none, a packet without stream data
  const SendBuffer* data = nullptr;
  bool fin = false;
};

// QuicPacketSink is what write_quic_packets writes for: it names the stream data to send,
// gives the room for each packet and takes the packets written.
class QuicPacketSink {
 public:
  // next_stream is the stream whose data goes into the next packet, skipping those in
  // `blocked` (the library refused more of them in this round); none when nothing is waiting.
  virtual QuicStreamData next_stream(std::span<const std::int64_t> blocked) = 0;
  // packet_room is where the next packet is written: its whole span is usable.
  virtual std::span<std::uint8_t> packet_room() = 0;
  // stream_written says that `bytes` of the stream's unsent data went into the packet being
  // written (0 is possible: its end alone); `taken` is false when the library then failed
  // the write.
  virtual void stream_written(const QuicStreamData& stream, std::size_t bytes, bool taken) = 0;
  // packet takes the packet of `size` bytes written at the start of the last packet_room().
  virtual void packet(std::size_t size) = 0;
  // packets_done is called once the library has nothing more to write this time.
  virtual void packets_done() {}

 protected:
  ~QuicPacketSink() = default;
};

// write_quic_packets writes packets with what is due (stream data, acknowledgements, credit,
// retransmissions) until the library has nothing more, then tells the library the time of
// sending (its pacing, once the path's round trip has been measured). Returns 0, or the library's error code that ends the connection.
[[nodiscard]] int write_quic_packets(ngtcp2_conn* conn, QuicPacketSink& sink);

}  // namespace tallyglass::detail
