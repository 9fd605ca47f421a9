#include "sources/detail/quic_glue.h"

#include <gnutls/crypto.h>
#include <ngtcp2/ngtcp2_crypto_gnutls.h>

#include <algorithm>
#include <array>
#include <string_view>
#include <vector>

namespace tallyglass::detail {
namespace {

// The most pieces of queued stream data handed to the library in one write.
constexpr std::size_t kWriteParts = 8;

void rand_cb(std::uint8_t* dest, std::size_t size, const ngtcp2_rand_ctx*) {
  gnutls_rnd(GNUTLS_RND_RANDOM, dest, size);
}

}  // namespace

ngtcp2_tstamp quic_now() {
  return static_cast<ngtcp2_tstamp>(std::chrono::duration_cast<std::chrono::nanoseconds>(
                                        std::chrono::steady_clock::now().time_since_epoch())
                                        .count());
}

ngtcp2_duration quic_duration(std::chrono::milliseconds duration) {
  // The cast to unsigned would turn a negative duration into a huge one; 25 ms becomes 25,000,000.
  return static_cast<ngtcp2_duration>(duration.count()) * NGTCP2_MILLISECONDS;
}

boost::asio::steady_timer::time_point quic_expiry(ngtcp2_conn* conn) {
  using time_point = boost::asio::steady_timer::time_point;
  const auto expiry = ngtcp2_conn_get_expiry(conn);
  // UINT64_MAX means no timer is pending. Converted to signed nanoseconds it would become -1, a
  // moment long past, and the timer would fire at once.
  if (expiry == UINT64_MAX) return time_point::max();
  return time_point(std::chrono::duration_cast<boost::asio::steady_timer::duration>(
      std::chrono::nanoseconds(expiry)));
}

ngtcp2_path quic_path(boost::asio::ip::udp::endpoint& local,
                      boost::asio::ip::udp::endpoint& remote) {
  // The address lengths are copied here, so an endpoint that changes later needs a new path.
  return ngtcp2_path{{reinterpret_cast<ngtcp2_sockaddr*>(local.data()),
                      static_cast<ngtcp2_socklen>(local.size())},
                     {reinterpret_cast<ngtcp2_sockaddr*>(remote.data()),
                      static_cast<ngtcp2_socklen>(remote.size())},
                     nullptr};
}

bool quic_random(std::uint8_t* dest, std::size_t size) {
  return gnutls_rnd(GNUTLS_RND_RANDOM, dest, size) == 0;
}

ngtcp2_connection_close_error quic_transport_close(int library_error) {
  ngtcp2_connection_close_error close;
  ngtcp2_connection_close_error_set_transport_error_liberr(&close, library_error, nullptr, 0);
  return close;
}

ngtcp2_connection_close_error quic_application_close(std::uint64_t code, std::string_view reason) {
  ngtcp2_connection_close_error close;
  ngtcp2_connection_close_error_default(&close);
  ngtcp2_connection_close_error_set_application_error(
      &close, code, reinterpret_cast<const std::uint8_t*>(reason.data()), reason.size());
  return close;
}

std::size_t write_quic_close(ngtcp2_conn* conn, ngtcp2_path path, std::span<std::uint8_t> buffer,
                             const ngtcp2_connection_close_error& close) {
  ngtcp2_pkt_info pi{};
  const auto n = ngtcp2_conn_write_connection_close(conn, &path, &pi, buffer.data(), buffer.size(),
                                                    &close, quic_now());
  // An error code is negative and also becomes 0, so a caller sees only that there is nothing to
  // send.
  return n > 0 ? static_cast<std::size_t>(n) : 0;
}

ngtcp2_callbacks quic_crypto_callbacks(QuicSide side) {
  ngtcp2_callbacks callbacks{};
  // The client derives its first keys when it starts and may be answered with a Retry; the server
  // can derive them only from the client's first packet.
  if (side == QuicSide::Client) {
    callbacks.client_initial = ngtcp2_crypto_client_initial_cb;
    callbacks.recv_retry = ngtcp2_crypto_recv_retry_cb;
  } else {
    callbacks.recv_client_initial = ngtcp2_crypto_recv_client_initial_cb;
  }
  callbacks.recv_crypto_data = ngtcp2_crypto_recv_crypto_data_cb;
  callbacks.encrypt = ngtcp2_crypto_encrypt_cb;
  callbacks.decrypt = ngtcp2_crypto_decrypt_cb;
  callbacks.hp_mask = ngtcp2_crypto_hp_mask_cb;
  callbacks.update_key = ngtcp2_crypto_update_key_cb;
  callbacks.delete_crypto_aead_ctx = ngtcp2_crypto_delete_crypto_aead_ctx_cb;
  callbacks.delete_crypto_cipher_ctx = ngtcp2_crypto_delete_crypto_cipher_ctx_cb;
  callbacks.get_path_challenge_data = ngtcp2_crypto_get_path_challenge_data_cb;
  callbacks.version_negotiation = ngtcp2_crypto_version_negotiation_cb;
  callbacks.rand = rand_cb;
  return callbacks;
}

int write_quic_packets(ngtcp2_conn* conn, QuicPacketSink& sink) {
  ngtcp2_path_storage ps;
  ngtcp2_path_storage_zero(&ps);
  ngtcp2_pkt_info pi{};
  const auto ts = quic_now();
  // Streams the library took no more of in this round (no credit, or shut).
  std::vector<std::int64_t> blocked;
  for (;;) {
    const QuicStreamData stream = sink.next_stream(blocked);
    std::array<ngtcp2_vec, kWriteParts> vecs{};
    std::size_t veccnt = 0;
    std::uint32_t flags = NGTCP2_WRITE_STREAM_FLAG_MORE;
    if (stream.id >= 0) {
      std::array<std::string_view, kWriteParts> parts;
      veccnt = stream.data->unsent(parts);
      for (std::size_t i = 0; i < veccnt; ++i) {
        vecs[i].base = reinterpret_cast<std::uint8_t*>(const_cast<char*>(parts[i].data()));
        vecs[i].len = parts[i].size();
      }
      if (stream.fin) flags |= NGTCP2_WRITE_STREAM_FLAG_FIN;
    }
    const std::span<std::uint8_t> room = sink.packet_room();
    ngtcp2_ssize written = -1;
    const auto n = ngtcp2_conn_writev_stream(conn, &ps.path, &pi, room.data(), room.size(),
                                             &written, flags, stream.id,
                                             veccnt ? vecs.data() : nullptr, veccnt, ts);
    if (stream.id >= 0 && written >= 0) {
      sink.stream_written(stream, static_cast<std::size_t>(written),
                          n >= 0 || n == NGTCP2_ERR_WRITE_MORE);
    }
    if (n < 0) {
      if (n == NGTCP2_ERR_WRITE_MORE) continue;
      if (n == NGTCP2_ERR_STREAM_DATA_BLOCKED || n == NGTCP2_ERR_STREAM_SHUT_WR ||
          n == NGTCP2_ERR_STREAM_NOT_FOUND) {
        blocked.push_back(stream.id);
        continue;
      }
      return static_cast<int>(n);
    }
    if (n == 0) break;
    sink.packet(static_cast<std::size_t>(n));
  }
  sink.packets_done();
  // Pacing spaces the next packets by what was just written over the path's rate: its
  // congestion window over its round-trip time. Before the first round trip has been measured
  // that time is the library's initial guess of 333 ms, and the 1,200 bytes of a client's
  // Initial then hold every later packet back some 20 ms, however short the real path: on
  // loopback the client's Finished would leave only then, long after the handshake completed
  // (the library lets acknowledgements alone through meanwhile). So nothing is paced until
  // there is a measured round trip; the bytes written until then are counted into the first
  // interval paced by it.
  ngtcp2_conn_stat stat;
  ngtcp2_conn_get_conn_stat(conn, &stat);
  if (stat.first_rtt_sample_ts != UINT64_MAX) ngtcp2_conn_update_pkt_tx_time(conn, ts);
  return 0;
}

}  // namespace tallyglass::detail
