// The only translation unit of the sources layer that includes ngtcp2 and GnuTLS.
#include "sources/quic_client.h"

#include "sources/quic_url.h"

#include "base/send_buffer.h"
#include "trust/gnutls_trust.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/experimental/channel.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>
#include <gnutls/crypto.h>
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

constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);

// The most pieces of queued stream data handed to the library in one write.
constexpr std::size_t kWriteParts = 8;

// What a server stream's buffer first makes room for: a typical message whole.
constexpr std::size_t kFirstStreamBuffer = 2048;

// Datagrams are read in batches of up to this many before packets are written again.
constexpr int kReadBatch = 64;

ngtcp2_tstamp now_ns() {
  return static_cast<ngtcp2_tstamp>(
      std::chrono::duration_cast<std::chrono::nanoseconds>(
          std::chrono::steady_clock::now().time_since_epoch())
          .count());
}

ngtcp2_duration to_ns(std::chrono::milliseconds ms) {
  return static_cast<ngtcp2_duration>(ms.count()) * NGTCP2_MILLISECONDS;
}

std::string gnutls_message(std::string_view step, int code) {
  return fmt::format("{}: {}", step, gnutls_strerror(code));
}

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
    bool finished = false;
    std::string error;
    bool discarded = false;  // the owner has let it go: what comes is dropped
    bool ended = false;      // nothing more can come (finished or reset)
  };

  Impl(asio::any_io_executor executor, QuicClientOptions opts)
      : strand(executor), socket(executor), timer(executor), changed(executor, 1),
        options(std::move(opts)) {}

  ~Impl() {
    if (conn) ngtcp2_conn_del(conn);
    if (session) gnutls_deinit(session);
  }

  std::optional<std::string> start();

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
  void fail(std::string message);
  void notify() { changed.try_send(boost::system::error_code{}); }
  ngtcp2_path path() {
    return ngtcp2_path{{reinterpret_cast<ngtcp2_sockaddr*>(local_addr.data()),
                        static_cast<ngtcp2_socklen>(local_addr.size())},
                       {reinterpret_cast<ngtcp2_sockaddr*>(remote_addr.data()),
                        static_cast<ngtcp2_socklen>(remote_addr.size())},
                       nullptr};
  }

  // streams
  void release_ended_streams();
  void forget_if_done(std::int64_t stream_id);
  // give_back hands the credit of `bytes` dropped on arrival back to the server: on the stream
  // and on the connection.
  void give_back(std::int64_t stream_id, std::size_t bytes);

  // callbacks (called through the trampolines below)
  int on_handshake_completed();
  int on_handshake_confirmed();
  int on_stream_open(std::int64_t stream_id);
  int on_recv_stream_data(std::uint32_t flags, std::int64_t stream_id, const std::uint8_t* data,
                          std::size_t size);
  int on_stream_reset(std::int64_t stream_id, std::uint64_t app_error_code);
  int on_stream_close(std::int64_t stream_id);
  int on_acked_stream_data_offset(std::int64_t stream_id, std::uint64_t offset,
                                  std::uint64_t size);

  asio::any_io_executor strand;
  udp::socket socket;
  asio::steady_timer timer;
  asio::experimental::channel<void(boost::system::error_code)> changed;
  QuicClientOptions options;

  std::vector<std::uint8_t> local_addr;
  std::vector<std::uint8_t> remote_addr;
  std::optional<trust::GnutlsCredentials> credentials;  // outlives the session
  gnutls_session_t session = nullptr;
  ngtcp2_conn* conn = nullptr;
  ngtcp2_crypto_conn_ref conn_ref{};

  bool established = false;
  bool over = false;  // closed by us or ended: nothing more is read or written
  std::optional<std::string> failure;
  std::optional<std::string> callback_failure;  // why a callback refused to go on

  std::int64_t control_id = -1;
  InStream control_in;
  bool control_reading_stopped = false;  // what comes on the control stream is dropped
  // Queued, or sent and not yet acknowledged: the library sends lost bytes again from there.
  SendBuffer control_out;

  std::map<std::int64_t, InStream> uni;
  std::deque<std::int64_t> arrivals;       // not yet taken, in order of arrival
  std::vector<std::int64_t> ended_streams; // to release once the library call returns
  std::size_t library_uni = 0;
  // Bytes held unconsumed over every InStream: exactly the connection credit in use for data
  // that has arrived, since every held byte's credit goes back when it is consumed or dropped.
  std::size_t held = 0;
  // Server stream slots handed back since packets were last written: the server learns of them
  // only with the next packet we send.
  std::uint64_t streams_returned = 0;

  std::array<std::uint8_t, 65536> rx{};
  std::array<std::uint8_t, 1500> tx{};
};

namespace {

using Impl = QuicClientConnection::Impl;

Impl* self(void* user_data) { return static_cast<Impl*>(user_data); }

// Trampolines: each forwards to the member of the same name; no exception crosses into C.
template <class F>
int guarded(F&& f) {
  try {
    return f();
  } catch (...) {
    return NGTCP2_ERR_CALLBACK_FAILURE;
  }
}

int handshake_completed(ngtcp2_conn*, void* user_data) {
  return guarded([&] { return self(user_data)->on_handshake_completed(); });
}
int handshake_confirmed(ngtcp2_conn*, void* user_data) {
  return guarded([&] { return self(user_data)->on_handshake_confirmed(); });
}
int stream_open(ngtcp2_conn*, int64_t stream_id, void* user_data) {
  return guarded([&] { return self(user_data)->on_stream_open(stream_id); });
}
int recv_stream_data(ngtcp2_conn*, uint32_t flags, int64_t stream_id, uint64_t, const uint8_t* data,
                     size_t datalen, void* user_data, void*) {
  return guarded(
      [&] { return self(user_data)->on_recv_stream_data(flags, stream_id, data, datalen); });
}
int stream_reset(ngtcp2_conn*, int64_t stream_id, uint64_t, uint64_t app_error_code,
                 void* user_data, void*) {
  return guarded([&] { return self(user_data)->on_stream_reset(stream_id, app_error_code); });
}
int stream_close(ngtcp2_conn*, uint32_t, int64_t stream_id, uint64_t, void* user_data, void*) {
  return guarded([&] { return self(user_data)->on_stream_close(stream_id); });
}
int acked_stream_data_offset(ngtcp2_conn*, int64_t stream_id, uint64_t offset, uint64_t datalen,
                             void* user_data, void*) {
  return guarded([&] {
    return self(user_data)->on_acked_stream_data_offset(stream_id, offset, datalen);
  });
}
void random_bytes(uint8_t* dest, size_t destlen, const ngtcp2_rand_ctx*) {
  gnutls_rnd(GNUTLS_RND_RANDOM, dest, destlen);
}
int get_new_connection_id(ngtcp2_conn*, ngtcp2_cid* cid, uint8_t* token, size_t cidlen, void*) {
  if (gnutls_rnd(GNUTLS_RND_RANDOM, cid->data, cidlen) != 0 ||
      gnutls_rnd(GNUTLS_RND_RANDOM, token, NGTCP2_STATELESS_RESET_TOKENLEN) != 0) {
    return NGTCP2_ERR_CALLBACK_FAILURE;
  }
  cid->datalen = cidlen;
  return 0;
}
ngtcp2_conn* get_conn(ngtcp2_crypto_conn_ref* ref) {
  return static_cast<Impl*>(ref->user_data)->conn;
}

}  // namespace

std::optional<std::string> Impl::start() {
  boost::system::error_code ec;
  socket.open(udp::v4(), ec);
  if (!ec) socket.bind(udp::endpoint(asio::ip::address_v4::any(), 0), ec);
  if (ec) return fmt::format("cannot bind the UDP socket to 0.0.0.0:0: {}", ec.message());
  socket.connect(options.remote, ec);
  if (ec) {
    return fmt::format("cannot start a connection to {}: {}", format_socket_address(options.remote),
                       ec.message());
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
  auto local = socket.local_endpoint(ec);
  if (ec) return fmt::format("cannot read the UDP socket's address: {}", ec.message());
  local_addr.assign(reinterpret_cast<const std::uint8_t*>(local.data()),
                    reinterpret_cast<const std::uint8_t*>(local.data()) + local.size());
  remote_addr.assign(reinterpret_cast<const std::uint8_t*>(options.remote.data()),
                     reinterpret_cast<const std::uint8_t*>(options.remote.data()) +
                         options.remote.size());

  // TLS 1.3 only, without the middlebox compatibility mode QUIC forbids; no early data, so the
  // key is never sent before the handshake is done.
  auto loaded = trust::GnutlsCredentials::create();
  if (!loaded) return fmt::format("TLS set-up failed: {}", loaded.error().full_text());
  credentials.emplace(std::move(*loaded));
  if (int rv = gnutls_init(&session, GNUTLS_CLIENT); rv != 0) {
    session = nullptr;
    return gnutls_message("TLS set-up failed", rv);
  }
  if (int rv = ngtcp2_crypto_gnutls_configure_client_session(session); rv != 0) {
    return "TLS set-up failed: cannot prepare the TLS session for QUIC";
  }
  if (int rv = gnutls_priority_set_direct(
          session, "NORMAL:-VERS-ALL:+VERS-TLS1.3:%DISABLE_TLS13_COMPAT_MODE", nullptr);
      rv != 0) {
    return gnutls_message("TLS set-up failed", rv);
  }
  conn_ref.get_conn = get_conn;
  conn_ref.user_data = this;
  gnutls_session_set_ptr(session, &conn_ref);
  if (int rv = gnutls_credentials_set(session, GNUTLS_CRD_CERTIFICATE, credentials->get()); rv != 0) {
    return gnutls_message("TLS set-up failed", rv);
  }
  gnutls_datum_t alpn{reinterpret_cast<unsigned char*>(options.alpn.data()),
                      static_cast<unsigned>(options.alpn.size())};
  if (int rv = gnutls_alpn_set_protocols(session, &alpn, 1, GNUTLS_ALPN_MANDATORY); rv != 0) {
    return gnutls_message("TLS set-up failed", rv);
  }
  // The chain against the trusted roots and the name (DNS or IP entries) of the certificate;
  // server name indication for host names only, never for an address.
  if (auto checked = trust::expect_gnutls_peer(session, options.server_name); !checked) {
    return fmt::format("TLS set-up failed: {}", checked.error().full_text());
  }

  ngtcp2_callbacks callbacks{};
  callbacks.client_initial = ngtcp2_crypto_client_initial_cb;
  callbacks.recv_crypto_data = ngtcp2_crypto_recv_crypto_data_cb;
  callbacks.encrypt = ngtcp2_crypto_encrypt_cb;
  callbacks.decrypt = ngtcp2_crypto_decrypt_cb;
  callbacks.hp_mask = ngtcp2_crypto_hp_mask_cb;
  callbacks.recv_retry = ngtcp2_crypto_recv_retry_cb;
  callbacks.update_key = ngtcp2_crypto_update_key_cb;
  callbacks.delete_crypto_aead_ctx = ngtcp2_crypto_delete_crypto_aead_ctx_cb;
  callbacks.delete_crypto_cipher_ctx = ngtcp2_crypto_delete_crypto_cipher_ctx_cb;
  callbacks.get_path_challenge_data = ngtcp2_crypto_get_path_challenge_data_cb;
  callbacks.version_negotiation = ngtcp2_crypto_version_negotiation_cb;
  callbacks.rand = random_bytes;
  callbacks.get_new_connection_id = get_new_connection_id;
  callbacks.handshake_completed = handshake_completed;
  callbacks.handshake_confirmed = handshake_confirmed;
  callbacks.stream_open = stream_open;
  callbacks.recv_stream_data = recv_stream_data;
  callbacks.stream_reset = stream_reset;
  callbacks.stream_close = stream_close;
  callbacks.acked_stream_data_offset = acked_stream_data_offset;

  ngtcp2_cid dcid{};
  ngtcp2_cid scid{};
  dcid.datalen = 18;
  scid.datalen = 17;
  if (gnutls_rnd(GNUTLS_RND_RANDOM, dcid.data, dcid.datalen) != 0 ||
      gnutls_rnd(GNUTLS_RND_RANDOM, scid.data, scid.datalen) != 0) {
    return "QUIC set-up failed: no random bytes for the connection IDs";
  }

  const QuicTransport& t = options.transport;
  ngtcp2_settings settings;
  ngtcp2_settings_default(&settings);
  settings.initial_ts = now_ns();
  settings.handshake_timeout = to_ns(t.handshake_timeout);

  ngtcp2_transport_params params;
  ngtcp2_transport_params_default(&params);
  params.initial_max_streams_uni = t.max_streams_uni;
  params.initial_max_streams_bidi = 0;
  params.initial_max_stream_data_uni = std::min(t.stream_window_uni_waiting, t.stream_window_uni);
  params.initial_max_stream_data_bidi_local = t.stream_window_bidi;
  params.initial_max_data = t.connection_window;
  params.max_idle_timeout = to_ns(t.idle_timeout);

  ngtcp2_path initial_path = path();
  int rv = ngtcp2_conn_client_new(&conn, &dcid, &scid, &initial_path, NGTCP2_PROTO_VER_V1,
                                  &callbacks, &settings, &params, nullptr, this);
  if (rv != 0) {
    conn = nullptr;
    return fmt::format("QUIC set-up failed: {}", ngtcp2_strerror(rv));
  }
  ngtcp2_conn_set_tls_native_handle(conn, session);
  ngtcp2_conn_set_keep_alive_timeout(conn, to_ns(t.keep_alive));
  return std::nullopt;
}

void Impl::fail(std::string message) {
  if (!failure) failure = std::move(message);
  over = true;
  notify();
}

void Impl::send_datagram(const std::uint8_t* data, std::size_t size) {
  boost::system::error_code ignored;
  // A datagram the socket cannot take now counts as lost; the library sends it again.
  socket.send(asio::buffer(data, size), 0, ignored);
}

void Impl::send_close(const ngtcp2_connection_close_error& cc) {
  ngtcp2_path p = path();
  ngtcp2_pkt_info pi{};
  auto n = ngtcp2_conn_write_connection_close(conn, &p, &pi, tx.data(), tx.size(), &cc, now_ns());
  if (n > 0) send_datagram(tx.data(), static_cast<std::size_t>(n));
}

void Impl::write_packets() {
  if (over || !conn) return;
  streams_returned = 0;
  ngtcp2_path_storage ps;
  ngtcp2_path_storage_zero(&ps);
  ngtcp2_pkt_info pi{};
  const auto ts = now_ns();
  bool control_blocked = false;
  for (;;) {
    std::int64_t stream_id = -1;
    std::array<ngtcp2_vec, kWriteParts> vecs{};
    std::size_t veccnt = 0;
    if (control_id >= 0 && !control_blocked && !control_out.all_sent()) {
      stream_id = control_id;
      std::array<std::string_view, kWriteParts> parts;
      veccnt = control_out.unsent(parts);
      for (std::size_t i = 0; i < veccnt; ++i) {
        vecs[i].base = reinterpret_cast<std::uint8_t*>(const_cast<char*>(parts[i].data()));
        vecs[i].len = parts[i].size();
      }
    }
    ngtcp2_ssize written = -1;
    auto n = ngtcp2_conn_writev_stream(conn, &ps.path, &pi, tx.data(), tx.size(), &written,
                                       NGTCP2_WRITE_STREAM_FLAG_MORE, stream_id,
                                       veccnt ? vecs.data() : nullptr, veccnt, ts);
    if (n < 0) {
      if (n == NGTCP2_ERR_WRITE_MORE) {
        if (written > 0) control_out.mark_sent(static_cast<std::uint64_t>(written));
        continue;
      }
      if (n == NGTCP2_ERR_STREAM_DATA_BLOCKED || n == NGTCP2_ERR_STREAM_SHUT_WR ||
          n == NGTCP2_ERR_STREAM_NOT_FOUND) {
        control_blocked = true;
        continue;
      }
      ngtcp2_connection_close_error cc;
      ngtcp2_connection_close_error_set_transport_error_liberr(&cc, static_cast<int>(n), nullptr,
                                                               0);
      send_close(cc);
      fail(fmt::format("QUIC error: {}", ngtcp2_strerror(static_cast<int>(n))));
      return;
    }
    if (written > 0) control_out.mark_sent(static_cast<std::uint64_t>(written));
    if (n == 0) break;
    send_datagram(tx.data(), static_cast<std::size_t>(n));
  }
  ngtcp2_conn_update_pkt_tx_time(conn, ts);
  arm_timer();
}

void Impl::arm_timer() {
  auto expiry = ngtcp2_conn_get_expiry(conn);
  auto at = expiry == UINT64_MAX
                ? asio::steady_timer::time_point::max()
                : asio::steady_timer::time_point(std::chrono::duration_cast<asio::steady_timer::duration>(
                      std::chrono::nanoseconds(expiry)));
  // The timer is only ever brought forward. Moving it costs a system call and a wake-up, and
  // most packets push the expiry later (acknowledgement delay, idle and keep-alive times): a
  // timer left earlier fires, finds nothing due (the library goes by the clock) and is set
  // again from the library's expiry then.
  if (at < timer.expiry()) timer.expires_at(at);
}

void Impl::handle_expiry() {
  if (over) return;
  int rv = ngtcp2_conn_handle_expiry(conn, now_ns());
  if (rv == NGTCP2_ERR_IDLE_CLOSE) {
    fail("timed out: no answer from the server within the idle timeout");
    return;
  }
  if (rv == NGTCP2_ERR_HANDSHAKE_TIMEOUT) {
    fail("timed out: the handshake did not complete");
    return;
  }
  if (rv != 0) {
    ngtcp2_connection_close_error cc;
    ngtcp2_connection_close_error_set_transport_error_liberr(&cc, rv, nullptr, 0);
    send_close(cc);
    fail(fmt::format("QUIC error: {}", ngtcp2_strerror(rv)));
    return;
  }
  write_packets();
}

void Impl::handle_read_error(int rv) {
  if (callback_failure) {
    ngtcp2_connection_close_error cc;
    ngtcp2_connection_close_error_set_transport_error_liberr(&cc, rv, nullptr, 0);
    send_close(cc);
    fail(*callback_failure);
    return;
  }
  switch (rv) {
    case NGTCP2_ERR_DRAINING: {
      ngtcp2_connection_close_error cc;
      ngtcp2_conn_get_connection_close_error(conn, &cc);
      fail(describe_peer_close(cc));
      return;
    }
    case NGTCP2_ERR_CLOSING:
      fail("connection closed");
      return;
    case NGTCP2_ERR_RECV_VERSION_NEGOTIATION:
      fail("the server does not speak QUIC version 1 (version negotiation)");
      return;
    case NGTCP2_ERR_DROP_CONN:
      fail("connection dropped by the QUIC layer");
      return;
    case NGTCP2_ERR_CRYPTO: {
      std::string message;
      unsigned status = gnutls_session_get_verify_cert_status(session);
      if (status != 0) {
        gnutls_datum_t text{};
        if (gnutls_certificate_verification_status_print(status, GNUTLS_CRT_X509, &text, 0) == 0) {
          message = fmt::format("TLS handshake failed: certificate not accepted for {}: {}",
                                options.server_name,
                                std::string_view(reinterpret_cast<char*>(text.data), text.size));
          gnutls_free(text.data);
        }
      }
      auto alert = ngtcp2_conn_get_tls_alert(conn);
      if (message.empty()) {
        const char* name = gnutls_alert_get_name(static_cast<gnutls_alert_description_t>(alert));
        message = fmt::format("TLS handshake failed: alert {} ({})", alert, name ? name : "unknown");
      }
      ngtcp2_connection_close_error cc;
      ngtcp2_connection_close_error_set_transport_error_tls_alert(&cc, alert, nullptr, 0);
      send_close(cc);
      fail(std::move(message));
      return;
    }
    default: {
      ngtcp2_connection_close_error cc;
      ngtcp2_connection_close_error_set_transport_error_liberr(&cc, rv, nullptr, 0);
      send_close(cc);
      fail(fmt::format("QUIC error: {}", ngtcp2_strerror(rv)));
      return;
    }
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
      fail(fmt::format("UDP receive failed: {}", ec.message()));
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
      fail(fmt::format("UDP receive failed: {}",
                       boost::system::error_code(errno, boost::system::system_category()).message()));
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
      int rv = ngtcp2_conn_read_pkt(conn, &p, &pi, rx.data() + at, std::min(segment, n - at),
                                    now_ns());
      release_ended_streams();
      if (rv != 0) {
        handle_read_error(rv);
        return;
      }
    }
  }
  write_packets();
}

void Impl::release_ended_streams() {
  for (std::int64_t id : ended_streams) {
#if TALLYGLASS_RELEASE_SERVER_STREAMS
    if (ngtcp2_strm* strm = ngtcp2_conn_find_stream(conn, id)) {
      int rv = ngtcp2_conn_close_stream(conn, strm);
      if (rv != 0 && !failure) {
        callback_failure = fmt::format("QUIC error: {}", ngtcp2_strerror(rv));
      }
    }
#endif
    forget_if_done(id);
  }
  ended_streams.clear();
}

void Impl::give_back(std::int64_t stream_id, std::size_t bytes) {
  if (over || bytes == 0) return;
  ngtcp2_conn_extend_max_offset(conn, bytes);
  // The stream may be gone from the library already; then there is nothing to extend.
  (void)ngtcp2_conn_extend_max_stream_offset(conn, stream_id, bytes);
}

// A server stream is forgotten once it has ended and its owner has let it go; its slot is
// then handed back to the server.
void Impl::forget_if_done(std::int64_t stream_id) {
  auto it = uni.find(stream_id);
  if (it == uni.end() || !it->second.ended || !it->second.discarded) return;
  uni.erase(it);
  if (over) return;
  ngtcp2_conn_extend_max_streams_uni(conn, 1);
  ++streams_returned;
}

int Impl::on_handshake_completed() {
  // The one protocol was offered as mandatory, so a completed handshake has agreed on it; this
  // only checks that one was agreed at all. (The selected name's bytes are not read: GnuTLS may
  // already have released them at this point.)
  gnutls_datum_t selected{};
  if (gnutls_alpn_get_selected_protocol(session, &selected) != 0 ||
      selected.size != options.alpn.size()) {
    callback_failure =
        fmt::format("TLS handshake failed: the server did not accept the application protocol {}",
                    options.alpn);
    return NGTCP2_ERR_CALLBACK_FAILURE;
  }
  return 0;
}

int Impl::on_handshake_confirmed() {
  established = true;
  return 0;
}

int Impl::on_stream_open(std::int64_t stream_id) {
  if (ngtcp2_is_bidi_stream(stream_id)) return 0;  // none are allowed
  uni.emplace(stream_id, InStream{});
  arrivals.push_back(stream_id);
  ++library_uni;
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
  std::string error = fmt::format("stream reset by the server (error code {})", app_error_code);
  if (stream_id == control_id) {
    control_in.error = std::move(error);
    return 0;
  }
  auto it = uni.find(stream_id);
  if (it == uni.end()) return 0;
  it->second.error = std::move(error);
  if (!it->second.ended) {
    it->second.ended = true;
    ended_streams.push_back(stream_id);
  }
  return 0;
}

int Impl::on_stream_close(std::int64_t stream_id) {
  if (stream_id == control_id) {
    if (!control_in.finished && control_in.error.empty()) control_in.error = "stream closed";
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

// ---------------------------------------------------------------------------------------------

QuicClientConnection::QuicClientConnection(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
QuicClientConnection::~QuicClientConnection() = default;

std::variant<std::unique_ptr<QuicClientConnection>, std::string> QuicClientConnection::create(
    asio::any_io_executor strand, QuicClientOptions options) {
  auto impl = std::make_unique<Impl>(strand, std::move(options));
  if (auto error = impl->start()) return std::move(*error);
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
  co_await impl_->changed.async_receive(kTuple);
}

bool QuicClientConnection::established() const { return impl_->established; }
const std::optional<std::string>& QuicClientConnection::failure() const { return impl_->failure; }
const udp::endpoint& QuicClientConnection::remote() const { return impl_->options.remote; }

std::optional<std::string> QuicClientConnection::open_control_stream() {
  Impl& s = *impl_;
  if (s.failure) return *s.failure;
  if (s.over) return std::string("connection closed");
  std::int64_t id = -1;
  int rv = ngtcp2_conn_open_bidi_stream(s.conn, &id, nullptr);
  if (rv != 0) return fmt::format("cannot open the control stream: {}", ngtcp2_strerror(rv));
  s.control_id = id;
  return std::nullopt;
}

std::optional<std::string> QuicClientConnection::write_control(std::string_view bytes) {
  Impl& s = *impl_;
  if (s.failure) return *s.failure;
  if (s.over || s.control_id < 0) return std::string("connection closed");
  const std::size_t backlog = s.control_out.held();
  if (backlog > 0 && backlog + bytes.size() > s.options.transport.max_control_backlog) {
    return fmt::format("control stream blocked by the server: {} bytes not taken", backlog);
  }
  s.control_out.append(bytes);
  s.write_packets();
  if (s.failure) return *s.failure;
  return std::nullopt;
}

std::size_t QuicClientConnection::control_backlog() const { return impl_->control_out.held(); }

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

std::optional<std::int64_t> QuicClientConnection::take_uni_stream() {
  Impl& s = *impl_;
  if (s.arrivals.empty()) return std::nullopt;
  std::int64_t id = s.arrivals.front();
  s.arrivals.pop_front();
  // The stream to be read now: the rest of its window, which waiting streams do not get.
  const QuicTransport& t = s.options.transport;
  auto it = s.uni.find(id);
  if (!s.over && it != s.uni.end() && !it->second.ended &&
      t.stream_window_uni > t.stream_window_uni_waiting) {
    (void)ngtcp2_conn_extend_max_stream_offset(s.conn, id,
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
  if (in == nullptr) return QuicStreamView{.error = "no such stream"};
  QuicStreamView view{.data = in->unread(), .finished = in->finished, .error = in->error};
  if (!view.finished && view.error.empty() && s.failure) view.error = *s.failure;
  if (!view.finished && view.error.empty() && s.over) view.error = "connection closed";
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
    ngtcp2_conn_extend_max_offset(s.conn, bytes);
    (void)ngtcp2_conn_extend_max_stream_offset(s.conn, stream_id, bytes);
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
  in.data.clear();
  in.read = 0;
  in.data.shrink_to_fit();
  s.held -= dropped;
  if (!s.over && dropped > 0) {
    ngtcp2_conn_extend_max_offset(s.conn, dropped);
    // Stream credit matters only while more can come on it.
    if (!in.ended) (void)ngtcp2_conn_extend_max_stream_offset(s.conn, stream_id, dropped);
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

void QuicClientConnection::close(std::uint64_t app_error_code, std::string_view reason) {
  Impl& s = *impl_;
  if (s.over || !s.conn) return;
  ngtcp2_connection_close_error cc;
  ngtcp2_connection_close_error_default(&cc);
  ngtcp2_connection_close_error_set_application_error(
      &cc, app_error_code, reinterpret_cast<const std::uint8_t*>(reason.data()), reason.size());
  s.send_close(cc);
  s.over = true;
  s.notify();
}

std::size_t QuicClientConnection::open_uni_streams() const { return impl_->uni.size(); }
std::size_t QuicClientConnection::library_streams() const { return impl_->library_uni; }
std::size_t QuicClientConnection::buffered_bytes() const { return impl_->held; }

}  // namespace tallyglass
