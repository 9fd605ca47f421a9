// quic_client.cpp does one job: one QUIC client connection over ngtcp2 and GnuTLS, from the
// handshake to the close (its packets, timers, streams and their flow-control credit; see
// quic_client.h). What the client shares with the feed's QUIC server is in
// sources/detail/quic_glue.cpp; with it, this is the only translation unit of the sources
// layer that includes ngtcp2 and GnuTLS.
#include "sources/quic_client.h"

#include "sources/detail/quic_glue.h"
#include "sources/quic_url.h"

#include "base/doorbell.h"
#include "base/send_buffer.h"
#include "trust/gnutls_trust.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>
#include <gnutls/gnutls.h>
#include <ngtcp2/ngtcp2.h>
#include <ngtcp2/ngtcp2_crypto.h>
#include <ngtcp2/ngtcp2_crypto_gnutls.h>

#include <netinet/in.h>
#include <netinet/udp.h>
#include <sys/socket.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <deque>
#include <map>
#include <set>
#include <utility>
#include <vector>

// ngtcp2 before 0.14 never releases a stream the peer opened in one direction only: it waits
// for an acknowledgement of its own sending side, which such a stream does not have, so every
// message stream of the server stays in memory until the connection ends (about 0.5 KB each).
// No public function closes a receive-only stream (shutting down its reading side keeps it, and
// it has no writing side to shut down). These two functions of the library (linked statically
// for those versions, see CMakeLists.txt) let the connection release such a stream itself once
// everything on it has been received or it was reset: the moment a later library releases it.
#if NGTCP2_VERSION_NUM < 0x000e00
#define TALLYGLASS_RELEASE_SERVER_STREAMS 1
extern "C" {
struct ngtcp2_strm;
ngtcp2_strm* ngtcp2_conn_find_stream(ngtcp2_conn* conn, int64_t stream_id);
int ngtcp2_conn_close_stream(ngtcp2_conn* conn, ngtcp2_strm* strm);
}
#else
#define TALLYGLASS_RELEASE_SERVER_STREAMS 0
#endif

namespace tallyglass {
namespace {

namespace asio = boost::asio;
using asio::ip::udp;
using namespace asio::experimental::awaitable_operators;
using detail::quic_now;

constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);

// What a server stream's buffer first makes room for: a typical message whole.
constexpr std::size_t kFirstStreamBuffer = 2048;

// Entries of streams that are gone kept for the next streams (with their buffer when it is no
// larger than kFirstStreamBuffer): each message comes on a stream of its own, and making and
// freeing an entry and its buffer for each one was a good part of the cost of a message.
constexpr std::size_t kSpareStreams = 32;

// The first unidirectional stream a server opens; the next ones follow every 4.
constexpr std::int64_t kFirstServerUniStream = 3;
constexpr std::int64_t kStreamIdStep = 4;

// Datagrams are read in batches of up to this many before packets are written again.
constexpr int kReadBatch = 64;

// gnutls_error is the failure of a set-up step over GnuTLS's own words for `code`.
Error gnutls_error(std::string step, int code) {
  return Error::wrap(std::move(step), Error(gnutls_strerror(code)));
}

// library_error is a failure the QUIC library reported with `code`.
Error library_error(int code) { return Error(fmt::format("QUIC error: {}", ngtcp2_strerror(code))); }

std::string describe_peer_close(const ngtcp2_connection_close_error& cc) {
  std::string reason(reinterpret_cast<const char*>(cc.reason), cc.reasonlen);
  std::string suffix = reason.empty() ? std::string() : fmt::format(" ({})", reason);
  switch (cc.type) {
    case NGTCP2_CONNECTION_CLOSE_ERROR_CODE_TYPE_APPLICATION:
      return fmt::format("closed by peer: application error {}{}", cc.error_code, suffix);
    case NGTCP2_CONNECTION_CLOSE_ERROR_CODE_TYPE_TRANSPORT:
      if (cc.error_code >= 0x100 && cc.error_code <= 0x1ff) {
        auto alert = static_cast<gnutls_alert_description_t>(cc.error_code - 0x100);
        const char* name = gnutls_alert_get_name(alert);
        return fmt::format("closed by peer: TLS alert {} ({}){}", cc.error_code - 0x100,
                           name ? name : "unknown", suffix);
      }
      return fmt::format("closed by peer: transport error {:#x}{}", cc.error_code, suffix);
    default:
      return fmt::format("closed by peer{}", suffix);
  }
}

}  // namespace

struct QuicClientConnection::Impl {
  // What arrived on one stream and has not been consumed yet.
  struct InStream {
    // Bytes from `read` on are what has not been consumed; the consumed front is dropped only
    // once all of it has been (or it is most of a large buffer), not moved for every read.
    std::string data;
    std::size_t read = 0;
    std::string_view unread() const { return std::string_view(data).substr(read); }
    void append(const std::uint8_t* bytes, std::size_t size) {
      // Room for a typical message at once, instead of growing with every packet's piece.
      if (data.empty() && data.capacity() < kFirstStreamBuffer) data.reserve(kFirstStreamBuffer);
      data.append(reinterpret_cast<const char*>(bytes), size);
    }
    void drop_front(std::size_t bytes) {
      read += bytes;
      if (read == data.size()) {
        data.clear();
        read = 0;
      } else if (read > 64 * 1024 && read > data.size() / 2) {
        data.erase(0, read);
        read = 0;
      }
    }
    // release_buffer gives back a buffer larger than a typical message's; one that size is
    // kept for the next message.
    void release_buffer() {
      data.clear();
      read = 0;
      if (data.capacity() > kFirstStreamBuffer) data.shrink_to_fit();
    }
    // reset makes the entry that of a new stream, keeping what release_buffer kept.
    void reset() {
      release_buffer();
      finished = false;
      error.reset();
      discarded = false;
      ended = false;
    }
    bool finished = false;
    std::optional<Error> error;
    bool discarded = false;  // the owner has let it go: what comes is dropped
    bool ended = false;      // nothing more can come (finished or reset)
  };
  using InStreams = std::map<std::int64_t, InStream>;

  Impl(asio::any_io_executor executor, QuicClientOptions opts)
      : strand(executor), socket(executor), timer(executor), changed(executor, 1),
        options(std::move(opts)) {}

  Result<void> start();

  // I/O
  asio::awaitable<void> receive_loop();
  asio::awaitable<void> timer_loop();
  void read_datagrams();
  void write_packets();
  void arm_timer();
  void handle_expiry();
  void handle_read_error(int rv);
  void send_datagram(const std::uint8_t* data, std::size_t size);
  void send_close(const ngtcp2_connection_close_error& cc);
  void fail(Error error);
  // fail_library closes the connection for a library error and fails with it.
  void fail_library(int rv);
  void notify() { changed.try_send(boost::system::error_code{}); }
  ngtcp2_path path() { return detail::quic_path(local_addr, remote_addr); }

  // streams
  void release_ended_streams();
  void stop_passed_over_streams();
  // next_awaited is the id take_uni_stream hands over next, streams reset ahead passed over.
  std::int64_t next_awaited() const;
  void forget_if_done(std::int64_t stream_id);
  // give_back hands the credit of `bytes` dropped on arrival back to the server: on the stream
  // and on the connection.
  void give_back(std::int64_t stream_id, std::size_t bytes);

  // callbacks (called through detail::QuicTrampolines)
  int on_handshake_completed();
  int on_handshake_confirmed();
  int on_stream_open(std::int64_t stream_id);
  int on_recv_stream_data(std::uint32_t flags, std::int64_t stream_id, const std::uint8_t* data,
                          std::size_t size);
  int on_stream_reset(std::int64_t stream_id, std::uint64_t app_error_code);
  int on_stream_close(std::int64_t stream_id);
  int on_acked_stream_data_offset(std::int64_t stream_id, std::uint64_t offset,
                                  std::uint64_t size);
  int on_get_new_connection_id(ngtcp2_cid* cid, std::uint8_t* token, std::size_t cidlen);
  int on_recv_stateless_reset();

  asio::any_io_executor strand;
  udp::socket socket;
  asio::steady_timer timer;
  // Rung on every change; a wait for it may be cancelled without losing the next ring.
  Doorbell changed;
  QuicClientOptions options;

  udp::endpoint local_addr;
  udp::endpoint remote_addr;
  // Declared in the order they are made, so that each goes before what it uses: the
  // connection, then the session, then its credentials.
  std::shared_ptr<const trust::GnutlsCredentials> credentials;
  ngtcp2_crypto_conn_ref conn_ref{};
  detail::GnutlsSessionHandle session;
  detail::QuicConnHandle conn;

  bool established = false;
  bool over = false;  // closed by us or ended: nothing more is read or written
  // The server answered with a stateless reset: it no longer knows the connection.
  bool reset_by_server = false;
  // A send found that nothing listens at the server's address (an ICMP error the system
  // reported on the socket): the connection fails once the packets of this round are written.
  bool refused = false;
  std::optional<Error> failure;
  // Why a callback refused to go on. Set only by a callback that then fails the library call
  // that ran it, and taken by that call's error handling: never left for a later error.
  std::optional<Error> callback_failure;

  std::int64_t control_id = -1;
  InStream control_in;
  bool control_reading_stopped = false;  // what comes on the control stream is dropped
  // Queued, or sent and not yet acknowledged: the library sends lost bytes again from there.
  SendBuffer control_out;

  InStreams uni;
  std::vector<InStreams::node_type> spare;  // at most kSpareStreams, for the next streams
  // The server's streams are handed over in the order of their ids, which is the order the
  // server opened them: after a loss a later stream may arrive, and even complete, first, and
  // waits until every one before it has been taken. next_uni is the next id to hand over.
  std::int64_t next_uni = kFirstServerUniStream;
  // Ids from next_uni on whose stream was reset before any of its bytes arrived: the library
  // keeps no stream for them (and has already handed their slot back), so they are passed over
  // when their turn comes. At most max_streams_reset_ahead.
  std::set<std::int64_t> reset_ahead;
  // Streams that came after they had been passed over: the server is asked to stop sending on
  // them once the library call returns, with passed_over_code.
  std::vector<std::int64_t> to_stop;
  std::uint64_t passed_over_code = 0;
  std::vector<std::int64_t> ended_streams; // to release once the library call returns
  std::vector<std::int64_t> releasing;     // those being released (kept for its room)
  std::size_t library_uni = 0;
  std::uint64_t arrived_uni = 0;
  // Bytes held unconsumed over every InStream: exactly the connection credit in use for data
  // that has arrived, since every held byte's credit goes back when it is consumed or dropped.
  std::size_t held = 0;
  // Server stream slots handed back since packets were last written: the server learns of them
  // only with the next packet we send.
  std::uint64_t streams_returned = 0;

  std::array<std::uint8_t, detail::kQuicDatagramSize> rx{};
  std::array<std::uint8_t, detail::kQuicPacketSize> tx{};
};

using Impl = QuicClientConnection::Impl;
using Trampolines = detail::QuicTrampolines<Impl>;

Result<void> Impl::start() {
  boost::system::error_code ec;
  socket.open(udp::v4(), ec);
  if (!ec) socket.bind(udp::endpoint(asio::ip::address_v4::any(), 0), ec);
  if (ec) return Error(fmt::format("cannot bind the UDP socket to 0.0.0.0:0: {}", ec.message()));
  socket.connect(options.remote, ec);
  if (ec) {
    return Error(fmt::format("cannot start a connection to {}: {}",
                             format_socket_address(options.remote), ec.message()));
  }
  socket.non_blocking(true, ec);
  // Room for a burst while the connection's strand is busy with the messages of the last one: a
  // datagram the socket has no room for is lost, and a loss halves the server's sending rate.
  // The system may grant less (net.core.rmem_max); that is not an error.
  boost::system::error_code ignored;
  socket.set_option(asio::socket_base::receive_buffer_size(
                        static_cast<int>(options.transport.socket_receive_buffer)),
                    ignored);
  // A server that sends a burst of equal datagrams in one call (segmentation offload) may have
  // them handed over in one piece too: one receive for the burst, split again here. Where the
  // system cannot, every datagram comes on its own as before.
  int gro = 1;
  ::setsockopt(socket.native_handle(), IPPROTO_UDP, UDP_GRO, &gro, sizeof(gro));
  local_addr = socket.local_endpoint(ec);
  if (ec) return Error(fmt::format("cannot read the UDP socket's address: {}", ec.message()));
  remote_addr = options.remote;

  // TLS 1.3 only, without the middlebox compatibility mode QUIC forbids; no early data, so the
  // key is never sent before the handshake is done.
  auto loaded = trust::GnutlsCredentials::shared();
  if (!loaded) return Error::wrap("TLS set-up failed", loaded.error());
  credentials = std::move(*loaded);
  gnutls_session_t raw_session = nullptr;
  if (int rv = gnutls_init(&raw_session, GNUTLS_CLIENT); rv != 0) {
    return gnutls_error("TLS set-up failed", rv);
  }
  session.reset(raw_session);
  if (int rv = ngtcp2_crypto_gnutls_configure_client_session(session.get()); rv != 0) {
    return Error("TLS set-up failed: cannot prepare the TLS session for QUIC");
  }
  if (int rv = gnutls_priority_set_direct(session.get(), detail::kQuicTlsPriority, nullptr);
      rv != 0) {
    return gnutls_error("TLS set-up failed", rv);
  }
  Trampolines::bind_session(*this, conn_ref, session.get());
  if (int rv = gnutls_credentials_set(session.get(), GNUTLS_CRD_CERTIFICATE, credentials->get());
      rv != 0) {
    return gnutls_error("TLS set-up failed", rv);
  }
  gnutls_datum_t alpn{reinterpret_cast<unsigned char*>(options.alpn.data()),
                      static_cast<unsigned>(options.alpn.size())};
  if (int rv = gnutls_alpn_set_protocols(session.get(), &alpn, 1, GNUTLS_ALPN_MANDATORY);
      rv != 0) {
    return gnutls_error("TLS set-up failed", rv);
  }
  // The chain against the trusted roots and the name (DNS or IP entries) of the certificate;
  // server name indication for host names only, never for an address.
  if (auto checked = trust::expect_gnutls_peer(session.get(), options.server_name); !checked) {
    return Error::wrap("TLS set-up failed", checked.error());
  }

  ngtcp2_callbacks callbacks = detail::quic_crypto_callbacks(detail::QuicSide::Client);
  Trampolines::install(callbacks);

  ngtcp2_cid dcid{};
  ngtcp2_cid scid{};
  dcid.datalen = 18;
  scid.datalen = 17;
  if (!detail::quic_random(dcid.data, dcid.datalen) ||
      !detail::quic_random(scid.data, scid.datalen)) {
    return Error("QUIC set-up failed: no random bytes for the connection IDs");
  }

  const QuicTransport& t = options.transport;
  ngtcp2_settings settings;
  ngtcp2_settings_default(&settings);
  settings.initial_ts = quic_now();
  settings.handshake_timeout = detail::quic_duration(t.handshake_timeout);

  ngtcp2_transport_params params;
  ngtcp2_transport_params_default(&params);
  params.initial_max_streams_uni = t.max_streams_uni;
  params.initial_max_streams_bidi = 0;
  params.initial_max_stream_data_uni = std::min(t.stream_window_uni_waiting, t.stream_window_uni);
  params.initial_max_stream_data_bidi_local = t.stream_window_bidi;
  params.initial_max_data = t.connection_window;
  params.max_idle_timeout = detail::quic_duration(t.idle_timeout);

  ngtcp2_path initial_path = path();
  ngtcp2_conn* raw_conn = nullptr;
  int rv = ngtcp2_conn_client_new(&raw_conn, &dcid, &scid, &initial_path, NGTCP2_PROTO_VER_V1,
                                  &callbacks, &settings, &params, nullptr, this);
  if (rv != 0) return Error(fmt::format("QUIC set-up failed: {}", ngtcp2_strerror(rv)));
  conn.reset(raw_conn);
  ngtcp2_conn_set_tls_native_handle(conn.get(), session.get());
  ngtcp2_conn_set_keep_alive_timeout(conn.get(), detail::quic_duration(t.keep_alive));
  return {};
}

void Impl::fail(Error error) {
  if (!failure) failure = std::move(error);
  over = true;
  notify();
}

void Impl::fail_library(int rv) {
  send_close(detail::quic_transport_close(rv));
  fail(library_error(rv));
}

void Impl::send_datagram(const std::uint8_t* data, std::size_t size) {
  boost::system::error_code ec;
  // A datagram the socket cannot take now counts as lost; the library sends it again. But the
  // system reports an ICMP "port unreachable" of an earlier datagram on whichever call comes
  // next, and clears it: when that is a send, the receive never sees it, so it is kept here.
  socket.send(asio::buffer(data, size), 0, ec);
  if (ec == asio::error::connection_refused) refused = true;
}

void Impl::send_close(const ngtcp2_connection_close_error& cc) {
  if (auto n = detail::write_quic_close(conn.get(), path(), tx, cc)) send_datagram(tx.data(), n);
}

void Impl::write_packets() {
  if (over || !conn) return;
  streams_returned = 0;
  // The control stream is the only one this side writes on; each packet goes out on its own.
  struct Sink final : detail::QuicPacketSink {
    explicit Sink(Impl& s) : s(s) {}
    detail::QuicStreamData next_stream(std::span<const std::int64_t> blocked) override {
      if (s.control_id < 0 || !blocked.empty() || s.control_out.all_sent()) return {};
      return {.id = s.control_id, .data = &s.control_out};
    }
    std::span<std::uint8_t> packet_room() override { return s.tx; }
    void stream_written(const detail::QuicStreamData&, std::size_t bytes, bool) override {
      if (bytes > 0) s.control_out.mark_sent(bytes);
    }
    void packet(std::size_t size) override { s.send_datagram(s.tx.data(), size); }
    Impl& s;
  } sink(*this);
  if (int rv = detail::write_quic_packets(conn.get(), sink); rv != 0) {
    fail_library(rv);
    return;
  }
  if (refused) {
    fail(Error(fmt::format("UDP send failed: {}",
                           boost::system::error_code(asio::error::connection_refused).message())));
    return;
  }
  arm_timer();
}

void Impl::arm_timer() {
  auto at = detail::quic_expiry(conn.get());
  // The timer is only ever brought forward. Moving it costs a system call and a wake-up, and
  // most packets push the expiry later (acknowledgement delay, idle and keep-alive times): a
  // timer left earlier fires, finds nothing due (the library goes by the clock) and is set
  // again from the library's expiry then.
  if (at < timer.expiry()) timer.expires_at(at);
}

void Impl::handle_expiry() {
  if (over) return;
  int rv = ngtcp2_conn_handle_expiry(conn.get(), quic_now());
  if (rv == NGTCP2_ERR_IDLE_CLOSE) {
    fail(Error("timed out: no answer from the server within the idle timeout"));
    return;
  }
  if (rv == NGTCP2_ERR_HANDSHAKE_TIMEOUT) {
    fail(Error("timed out: the handshake did not complete"));
    return;
  }
  if (rv != 0) {
    fail_library(rv);
    return;
  }
  write_packets();
}

void Impl::handle_read_error(int rv) {
  // A callback that refused to go on failed this very read: its reason is the failure.
  if (auto refused = std::exchange(callback_failure, std::nullopt)) {
    send_close(detail::quic_transport_close(rv));
    fail(std::move(*refused));
    return;
  }
  switch (rv) {
    case NGTCP2_ERR_DRAINING: {
      if (reset_by_server) {
        // A restarted server, or one that dropped the connection, answers what it does not
        // know with a reset: the connection is over at once, without the idle timeout.
        fail(Error("reset by the server (stateless reset): it no longer knows this connection"));
        return;
      }
      ngtcp2_connection_close_error cc;
      ngtcp2_conn_get_connection_close_error(conn.get(), &cc);
      fail(Error(describe_peer_close(cc)));
      return;
    }
    case NGTCP2_ERR_CLOSING:
      fail(Error("connection closed"));
      return;
    case NGTCP2_ERR_RECV_VERSION_NEGOTIATION:
      fail(Error("the server does not speak QUIC version 1 (version negotiation)"));
      return;
    case NGTCP2_ERR_DROP_CONN:
      fail(Error("connection dropped by the QUIC layer"));
      return;
    case NGTCP2_ERR_CRYPTO: {
      std::string message;
      unsigned status = gnutls_session_get_verify_cert_status(session.get());
      if (status != 0) {
        gnutls_datum_t text{};
        if (gnutls_certificate_verification_status_print(status, GNUTLS_CRT_X509, &text, 0) == 0) {
          const detail::GnutlsText owned(text.data);
          message = fmt::format("TLS handshake failed: certificate not accepted for {}: {}",
                                options.server_name,
                                std::string_view(reinterpret_cast<char*>(text.data), text.size));
        }
      }
      auto alert = ngtcp2_conn_get_tls_alert(conn.get());
      if (message.empty()) {
        const char* name = gnutls_alert_get_name(static_cast<gnutls_alert_description_t>(alert));
        message = fmt::format("TLS handshake failed: alert {} ({})", alert, name ? name : "unknown");
      }
      ngtcp2_connection_close_error cc;
      ngtcp2_connection_close_error_set_transport_error_tls_alert(&cc, alert, nullptr, 0);
      send_close(cc);
      fail(Error(std::move(message)));
      return;
    }
    default:
      fail_library(rv);
      return;
  }
}

asio::awaitable<void> Impl::receive_loop() {
  while (!over) {
    auto [ec] = co_await socket.async_wait(udp::socket::wait_read, kTuple);
    if ((co_await asio::this_coro::cancellation_state).cancelled() != asio::cancellation_type::none) {
      co_return;
    }
    if (over) break;
    if (ec) {
      fail(Error(fmt::format("UDP receive failed: {}", ec.message())));
      break;
    }
    read_datagrams();
    notify();
  }
}

asio::awaitable<void> Impl::timer_loop() {
  for (;;) {
    auto [ec] = co_await timer.async_wait(kTuple);
    if ((co_await asio::this_coro::cancellation_state).cancelled() != asio::cancellation_type::none) {
      co_return;
    }
    if (ec) continue;  // brought forward
    if (asio::steady_timer::clock_type::now() < timer.expiry()) continue;
    // Fired: unset until the library's next expiry is taken. Once the connection is over the
    // timer stays unset and this loop waits until it is cancelled.
    timer.expires_at(asio::steady_timer::time_point::max());
    if (over) continue;
    handle_expiry();
    notify();
  }
}

void Impl::read_datagrams() {
  // The system reports an ICMP "port unreachable" of an earlier datagram ahead of the
  // datagrams already queued, and clears it. Those may end the connection with the server's
  // own word (the CONNECTION_CLOSE of a server that then closed its port): they are read
  // first, and the refusal fails the connection only when they did not end it.
  bool receive_refused = false;
  for (int i = 0; i < kReadBatch && !over; ++i) {
    iovec iov{rx.data(), rx.size()};
    alignas(cmsghdr) std::array<char, CMSG_SPACE(sizeof(int))> control{};
    msghdr msg{};
    msg.msg_iov = &iov;
    msg.msg_iovlen = 1;
    msg.msg_control = control.data();
    msg.msg_controllen = control.size();
    ssize_t got = ::recvmsg(socket.native_handle(), &msg, MSG_DONTWAIT);
    if (got < 0) {
      if (errno == EINTR) continue;
      if (errno == EAGAIN || errno == EWOULDBLOCK) break;
      if (errno == ECONNREFUSED && !receive_refused) {
        receive_refused = true;
        continue;
      }
      fail(Error(fmt::format(
          "UDP receive failed: {}",
          boost::system::error_code(errno, boost::system::system_category()).message())));
      return;
    }
    // The size of each datagram when several came in one piece; the last may be shorter.
    auto n = static_cast<std::size_t>(got);
    std::size_t segment = n;
    for (cmsghdr* c = CMSG_FIRSTHDR(&msg); c != nullptr; c = CMSG_NXTHDR(&msg, c)) {
      if (c->cmsg_level == IPPROTO_UDP && c->cmsg_type == UDP_GRO) {
        int size = 0;
        std::memcpy(&size, CMSG_DATA(c), sizeof(size));
        if (size > 0) segment = static_cast<std::size_t>(size);
      }
    }
    for (std::size_t at = 0; at < n && !over; at += segment) {
      ngtcp2_path p = path();
      ngtcp2_pkt_info pi{};
      int rv = ngtcp2_conn_read_pkt(conn.get(), &p, &pi, rx.data() + at,
                                    std::min(segment, n - at), quic_now());
      release_ended_streams();
      if (over) return;  // a stream could not be released
      if (rv == 0) stop_passed_over_streams();
      if (over) return;
      if (rv != 0) {
        handle_read_error(rv);
        return;
      }
    }
  }
  if (over) return;
  if (receive_refused) {
    fail(Error(fmt::format("UDP receive failed: {}",
                           boost::system::error_code(ECONNREFUSED, boost::system::system_category()).message())));
    return;
  }
  write_packets();
}

// A stream the library fails to release fails the connection at once, with the library's
// reason: the connection is in a state of the library's it cannot vouch for.
void Impl::release_ended_streams() {
  if (ended_streams.empty()) return;
  releasing.swap(ended_streams);
  for (std::int64_t id : releasing) {
#if TALLYGLASS_RELEASE_SERVER_STREAMS
    if (ngtcp2_strm* strm = ngtcp2_conn_find_stream(conn.get(), id)) {
      if (int rv = ngtcp2_conn_close_stream(conn.get(), strm); rv != 0) {
        releasing.clear();
        fail_library(rv);
        return;
      }
    }
#endif
    forget_if_done(id);
  }
  releasing.clear();
}

void Impl::stop_passed_over_streams() {
  if (to_stop.empty()) return;
  std::vector<std::int64_t> stopping;
  stopping.swap(to_stop);
  for (std::int64_t id : stopping) {
    auto it = uni.find(id);
    if (it == uni.end() || it->second.ended) continue;
    if (int rv = ngtcp2_conn_shutdown_stream_read(conn.get(), id, passed_over_code); rv != 0) {
      fail_library(rv);
      return;
    }
  }
}

std::int64_t Impl::next_awaited() const {
  std::int64_t id = next_uni;
  for (auto it = reset_ahead.begin(); it != reset_ahead.end() && *it == id; ++it) {
    id += kStreamIdStep;
  }
  return id;
}

void Impl::give_back(std::int64_t stream_id, std::size_t bytes) {
  if (over || bytes == 0) return;
  ngtcp2_conn_extend_max_offset(conn.get(), bytes);
  // The stream may be gone from the library already; then there is nothing to extend.
  (void)ngtcp2_conn_extend_max_stream_offset(conn.get(), stream_id, bytes);
}

// A server stream is forgotten once it has ended and its owner has let it go; its slot is
// then handed back to the server.
void Impl::forget_if_done(std::int64_t stream_id) {
  auto it = uni.find(stream_id);
  if (it == uni.end() || !it->second.ended || !it->second.discarded) return;
  InStreams::node_type node = uni.extract(it);
  if (spare.size() < kSpareStreams) {
    node.mapped().reset();
    spare.push_back(std::move(node));
  }
  if (over) return;
  ngtcp2_conn_extend_max_streams_uni(conn.get(), 1);
  ++streams_returned;
}

int Impl::on_handshake_completed() {
  // The one protocol was offered as mandatory, so a completed handshake has agreed on it; this
  // only checks that one was agreed at all. (The selected name's bytes are not read: GnuTLS may
  // already have released them at this point.)
  gnutls_datum_t selected{};
  if (gnutls_alpn_get_selected_protocol(session.get(), &selected) != 0 ||
      selected.size != options.alpn.size()) {
    callback_failure = Error(fmt::format(
        "TLS handshake failed: the server did not accept the application protocol {}",
        options.alpn));
    return NGTCP2_ERR_CALLBACK_FAILURE;
  }
  return 0;
}

int Impl::on_handshake_confirmed() {
  established = true;
  // The idle timeout in force is the smaller of the two sides' (0: none); against a server
  // whose timeout is shorter than ours, the keep-alive comes at a quarter of it, so that a
  // quiet connection is still answered several times within it.
  if (const ngtcp2_transport_params* remote = ngtcp2_conn_get_remote_transport_params(conn.get());
      remote != nullptr && remote->max_idle_timeout != 0) {
    const ngtcp2_duration ours = detail::quic_duration(options.transport.idle_timeout);
    const ngtcp2_duration idle = ours == 0 ? remote->max_idle_timeout
                                           : std::min(ours, remote->max_idle_timeout);
    const ngtcp2_duration keep_alive = detail::quic_duration(options.transport.keep_alive);
    if (keep_alive == 0 || 4 * keep_alive > idle) {
      ngtcp2_conn_set_keep_alive_timeout(conn.get(), idle / 4);
    }
  }
  return 0;
}

int Impl::on_stream_open(std::int64_t stream_id) {
  if (ngtcp2_is_bidi_stream(stream_id)) return 0;  // none are allowed
  InStreams::iterator it;
  if (spare.empty()) {
    it = uni.emplace(stream_id, InStream{}).first;
  } else {
    InStreams::node_type node = std::move(spare.back());
    spare.pop_back();
    node.key() = stream_id;
    it = uni.insert(std::move(node)).position;
  }
  ++library_uni;
  ++arrived_uni;
  // Only a stream that was passed over arrives after its turn: nothing of it is kept.
  if (stream_id < next_uni) {
    it->second.discarded = true;
    to_stop.push_back(stream_id);
  }
  return 0;
}

// Credit for what is kept comes back only as the caller consumes it (consume, discard), so the
// connection window bounds what all streams hold together. What is dropped here gives its credit
// back at once.
int Impl::on_recv_stream_data(std::uint32_t flags, std::int64_t stream_id,
                              const std::uint8_t* data, std::size_t size) {
  const bool fin = (flags & NGTCP2_STREAM_DATA_FLAG_FIN) != 0;
  if (stream_id == control_id) {
    if (control_reading_stopped) {
      give_back(stream_id, size);
    } else {
      control_in.append(data, size);
      held += size;
    }
    if (fin) control_in.finished = true;
    return 0;
  }
  auto it = uni.find(stream_id);
  if (it == uni.end()) {
    give_back(stream_id, size);
    return 0;
  }
  InStream& in = it->second;
  if (in.discarded) {
    give_back(stream_id, size);
  } else {
    in.append(data, size);
    held += size;
  }
  if (fin) {
    in.finished = true;
    in.ended = true;
    ended_streams.push_back(stream_id);
  }
  return 0;
}

int Impl::on_stream_reset(std::int64_t stream_id, std::uint64_t app_error_code) {
  Error error(fmt::format("stream reset by the server (error code {})", app_error_code));
  if (stream_id == control_id) {
    control_in.error = std::move(error);
    return 0;
  }
  auto it = uni.find(stream_id);
  if (it == uni.end()) {
    // Reset before any byte of it arrived: no message will come on it, and the streams after
    // it must not wait for it. The library has handed its id back to the server already, so a
    // server that goes on resetting streams while the one awaited does not come could make
    // this record grow without end: it is bounded.
    if (ngtcp2_is_bidi_stream(stream_id) || stream_id < next_uni) return 0;
    if (reset_ahead.size() >= options.transport.max_streams_reset_ahead) {
      callback_failure = Error(fmt::format(
          "QUIC error: the server reset more than {} streams ahead of stream {}, which it has "
          "not sent",
          options.transport.max_streams_reset_ahead, next_uni));
      return NGTCP2_ERR_CALLBACK_FAILURE;
    }
    reset_ahead.insert(stream_id);
    return 0;
  }
  it->second.error = std::move(error);
  if (!it->second.ended) {
    it->second.ended = true;
    ended_streams.push_back(stream_id);
  }
  return 0;
}

int Impl::on_stream_close(std::int64_t stream_id) {
  if (stream_id == control_id) {
    if (!control_in.finished && !control_in.error) control_in.error = Error("stream closed");
    return 0;
  }
  if (!ngtcp2_is_bidi_stream(stream_id) && library_uni > 0) --library_uni;
  return 0;
}

int Impl::on_acked_stream_data_offset(std::int64_t stream_id, std::uint64_t offset,
                                      std::uint64_t size) {
  // The library reports the acknowledged prefix of the stream as it grows.
  if (stream_id == control_id) control_out.acknowledge(offset + size);
  return 0;
}

int Impl::on_recv_stateless_reset() {
  reset_by_server = true;
  return 0;
}

int Impl::on_get_new_connection_id(ngtcp2_cid* cid, std::uint8_t* token, std::size_t cidlen) {
  if (!detail::quic_random(cid->data, cidlen) ||
      !detail::quic_random(token, NGTCP2_STATELESS_RESET_TOKENLEN)) {
    return NGTCP2_ERR_CALLBACK_FAILURE;
  }
  cid->datalen = cidlen;
  return 0;
}

// ---------------------------------------------------------------------------------------------

QuicClientConnection::QuicClientConnection(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
QuicClientConnection::~QuicClientConnection() = default;

Result<std::unique_ptr<QuicClientConnection>> QuicClientConnection::create(
    asio::any_io_executor strand, QuicClientOptions options) {
  auto impl = std::make_unique<Impl>(strand, std::move(options));
  if (auto started = impl->start(); !started) return started.error();
  return std::unique_ptr<QuicClientConnection>(new QuicClientConnection(std::move(impl)));
}

asio::awaitable<void> QuicClientConnection::drive() {
  Impl& s = *impl_;
  s.write_packets();  // the first Initial
  // Two waits of their own, so that moving the timer never cancels the socket's wait. The
  // receiving one ends when the connection is over; the timer's only when cancelled.
  co_await (s.receive_loop() && s.timer_loop());
}

asio::awaitable<void> QuicClientConnection::wait_change() {
  co_await wait_for_ring(impl_->changed);
}

bool QuicClientConnection::established() const { return impl_->established; }
const std::optional<Error>& QuicClientConnection::failure() const { return impl_->failure; }
const udp::endpoint& QuicClientConnection::remote() const { return impl_->options.remote; }

Result<void> QuicClientConnection::open_control_stream() {
  Impl& s = *impl_;
  if (s.failure) return *s.failure;
  if (s.over) return Error("connection closed");
  std::int64_t id = -1;
  int rv = ngtcp2_conn_open_bidi_stream(s.conn.get(), &id, nullptr);
  if (rv != 0) return Error(fmt::format("cannot open the control stream: {}", ngtcp2_strerror(rv)));
  s.control_id = id;
  return {};
}

Result<void> QuicClientConnection::write_control(std::string_view bytes) {
  Impl& s = *impl_;
  if (s.failure) return *s.failure;
  if (s.over || s.control_id < 0) return Error("connection closed");
  if (!control_room(bytes.size())) {
    return Error(fmt::format("control stream blocked by the server: {} bytes not taken",
                             s.control_out.held()));
  }
  s.control_out.append(bytes);
  s.write_packets();
  if (s.failure) return *s.failure;
  return {};
}

std::size_t QuicClientConnection::control_backlog() const { return impl_->control_out.held(); }

bool QuicClientConnection::control_room(std::size_t bytes) const {
  const std::size_t backlog = impl_->control_out.held();
  return backlog == 0 || backlog + bytes <= impl_->options.transport.max_control_backlog;
}

void QuicClientConnection::stop_reading_control() {
  Impl& s = *impl_;
  if (s.control_reading_stopped) return;
  s.control_reading_stopped = true;
  Impl::InStream& in = s.control_in;
  const std::size_t dropped = in.data.size() - in.read;
  in.data.clear();
  in.data.shrink_to_fit();
  in.read = 0;
  s.held -= dropped;
  if (s.control_id >= 0) s.give_back(s.control_id, dropped);
}

std::int64_t QuicClientConnection::control_stream_id() const { return impl_->control_id; }

std::optional<std::int64_t> QuicClientConnection::awaited_uni_stream() const {
  const Impl& s = *impl_;
  const std::int64_t id = s.next_awaited();
  if (s.uni.contains(id) || s.uni.upper_bound(id) == s.uni.end()) return std::nullopt;
  return id;
}

void QuicClientConnection::pass_over_uni_stream(std::uint64_t app_error_code) {
  Impl& s = *impl_;
  s.passed_over_code = app_error_code;
  const std::int64_t id = s.next_awaited();
  s.reset_ahead.erase(s.reset_ahead.begin(), s.reset_ahead.lower_bound(id));
  if (s.uni.contains(id)) return;  // it has come: take_uni_stream hands it over
  s.next_uni = id + kStreamIdStep;
}

std::optional<std::int64_t> QuicClientConnection::take_uni_stream() {
  Impl& s = *impl_;
  while (!s.reset_ahead.empty() && *s.reset_ahead.begin() == s.next_uni) {
    s.reset_ahead.erase(s.reset_ahead.begin());
    s.next_uni += kStreamIdStep;
  }
  auto it = s.uni.find(s.next_uni);
  if (it == s.uni.end()) return std::nullopt;  // not arrived yet, whatever came after it
  const std::int64_t id = s.next_uni;
  s.next_uni += kStreamIdStep;
  // The stream to be read now: the rest of its window, which waiting streams do not get.
  const QuicTransport& t = s.options.transport;
  if (!s.over && !it->second.ended &&
      t.stream_window_uni > t.stream_window_uni_waiting) {
    (void)ngtcp2_conn_extend_max_stream_offset(s.conn.get(), id,
                                               t.stream_window_uni - t.stream_window_uni_waiting);
  }
  return id;
}

QuicStreamView QuicClientConnection::peek(std::int64_t stream_id) const {
  const Impl& s = *impl_;
  const Impl::InStream* in = nullptr;
  if (stream_id == s.control_id) {
    in = &s.control_in;
  } else if (auto it = s.uni.find(stream_id); it != s.uni.end()) {
    in = &it->second;
  }
  if (in == nullptr) return QuicStreamView{.error = Error("no such stream")};
  QuicStreamView view{.data = in->unread(), .finished = in->finished, .error = in->error};
  if (!view.finished && !view.error && s.failure) view.error = *s.failure;
  if (!view.finished && !view.error && s.over) view.error = Error("connection closed");
  return view;
}

void QuicClientConnection::consume(std::int64_t stream_id, std::size_t bytes) {
  Impl& s = *impl_;
  Impl::InStream* in = nullptr;
  if (stream_id == s.control_id) {
    in = &s.control_in;
  } else if (auto it = s.uni.find(stream_id); it != s.uni.end()) {
    in = &it->second;
  }
  if (in == nullptr) return;
  bytes = std::min(bytes, in->data.size() - in->read);
  in->drop_front(bytes);
  s.held -= bytes;
  if (!s.over && bytes > 0) {
    ngtcp2_conn_extend_max_offset(s.conn.get(), bytes);
    (void)ngtcp2_conn_extend_max_stream_offset(s.conn.get(), stream_id, bytes);
  }
}

void QuicClientConnection::flush() { impl_->write_packets(); }

void QuicClientConnection::discard(std::int64_t stream_id) {
  Impl& s = *impl_;
  auto it = s.uni.find(stream_id);
  if (it == s.uni.end()) return;
  Impl::InStream& in = it->second;
  in.discarded = true;
  std::size_t dropped = in.data.size() - in.read;
  in.release_buffer();
  s.held -= dropped;
  if (!s.over && dropped > 0) {
    ngtcp2_conn_extend_max_offset(s.conn.get(), dropped);
    // Stream credit matters only while more can come on it.
    if (!in.ended) (void)ngtcp2_conn_extend_max_stream_offset(s.conn.get(), stream_id, dropped);
  }
  s.forget_if_done(stream_id);
  // A server sending as fast as it can has the whole stream limit in flight and waits for
  // slots. Handing them back only once the application has worked through everything that
  // arrived would leave the server idle meanwhile; an eighth of the limit at a time keeps it
  // sending while the rest is read. What has arrived meanwhile is taken in first, so that the
  // same packet acknowledges it: packets left waiting in the socket look to the server like a
  // slow path, and its congestion window shrinks to match.
  if (s.streams_returned >= std::max<std::uint64_t>(1, s.options.transport.max_streams_uni / 8)) {
    s.read_datagrams();
  }
}

void QuicClientConnection::reset_stream(std::int64_t stream_id, std::uint64_t app_error_code) {
  Impl& s = *impl_;
  auto it = s.uni.find(stream_id);
  if (it == s.uni.end()) return;
  if (!s.over && !it->second.ended) {
    // The library hands back the connection credit of what it holds and has not passed on, and
    // of whatever still arrives on the stream; discard() that of what was passed on. Nothing
    // more of the stream is passed on, so no byte's credit is counted twice.
    if (int rv = ngtcp2_conn_shutdown_stream_read(s.conn.get(), stream_id, app_error_code);
        rv != 0) {
      s.fail_library(rv);
      return;
    }
  }
  discard(stream_id);
  s.write_packets();
}

void QuicClientConnection::close(std::uint64_t app_error_code, std::string_view reason) {
  Impl& s = *impl_;
  if (s.over || !s.conn) return;
  s.send_close(detail::quic_application_close(app_error_code, reason));
  s.over = true;
  s.notify();
}

std::size_t QuicClientConnection::open_uni_streams() const { return impl_->uni.size(); }
std::uint64_t QuicClientConnection::arrived_uni_streams() const { return impl_->arrived_uni; }
std::size_t QuicClientConnection::library_streams() const { return impl_->library_uni; }
std::size_t QuicClientConnection::buffered_bytes() const { return impl_->held; }

}  // namespace tallyglass
